#include "foundation/json_member_text.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The offset just after the string's closing quote, or the end of the text; `index` is the
// offset after the opening quote.
std::size_t string_end(std::string_view text, std::size_t index) {
  return std::min(json_value_end(text, index - 1), text.size());
}

// The body between the quotes of a string that runs from `start` (its opening quote) to `end`.
std::string_view string_body(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t body_end =
      (end > start + 1 && end <= text.size() && text[end - 1] == '"') ? end - 1 : end;
  return text.substr(start + 1, body_end - (start + 1));
}

[[noreturn]] void fail(const char* message) {
  throw std::runtime_error(message);
}

}  // namespace

std::size_t skip_json_whitespace(std::string_view text, std::size_t index) {
  while (index < text.size()) {
    if (is_ascii_space(text[index])) {
      ++index;
    } else if (text.substr(index).starts_with(kByteOrderMark)) {
      index += kByteOrderMark.size();
    } else {
      break;
    }
  }
  return index;
}

std::size_t skip_json_value(std::string_view text, std::size_t index) {
  index = skip_json_whitespace(text, index);
  if (index >= text.size()) return text.size();
  const std::size_t end = json_value_end(text, index);
  if (end != std::string_view::npos) return end;
  // A string or container that never ends runs to the end of the text; a byte that opens no
  // value (a comma, a closer) is an empty value.
  const char first = text[index];
  return first == '"' || first == '{' || first == '[' ? text.size() : index;
}

std::vector<JsonMemberText> parse_json_object_text(std::string_view text) {
  std::size_t i = skip_json_whitespace(text, 0);
  if (i >= text.size() || text[i] != '{') fail("JSON root is not an object");
  ++i;
  if (i >= text.size()) fail("JSON object did not terminate");
  std::vector<JsonMemberText> members;
  while (true) {
    i = skip_json_whitespace(text, i);
    if (i >= text.size()) fail("JSON object key expected");
    if (text[i] == '}') return members;
    if (text[i] != '"') fail("JSON object key expected");
    const std::size_t key_start = i;
    i = string_end(text, i + 1);
    JsonMemberText member;
    member.key = json_unescape_string(string_body(text, key_start, i));
    i = skip_json_whitespace(text, i);
    if (i >= text.size() || text[i] != ':') fail("JSON object colon expected");
    i = skip_json_whitespace(text, i + 1);
    const std::size_t value_end = skip_json_value(text, i);
    member.value = std::string(text.substr(i, value_end - i));
    members.push_back(std::move(member));
    i = skip_json_whitespace(text, value_end);
    if (i >= text.size()) fail("JSON object did not terminate");
    if (text[i] == ',') {
      ++i;
      if (i >= text.size()) fail("JSON object did not terminate");
    } else if (text[i] == '}') {
      return members;
    }
  }
}

std::string format_json_object_members(const std::vector<JsonMemberText>& members,
                                       std::int32_t indent) {
  const std::string outer(indent > 0 ? static_cast<std::size_t>(indent) : 0, ' ');
  const std::string inner = outer + "  ";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += inner;
    out += quote_json_string(members[i].key);
    out += ": ";
    out += members[i].value;
    if (i + 1 < members.size()) out.push_back(',');
    out.push_back('\n');
  }
  out += outer;
  out.push_back('}');
  return out;
}

std::string json_member_string(const std::vector<JsonMemberText>& members, std::string_view name) {
  for (const auto& member : members) {
    if (member.key != name) continue;
    const std::string_view value = trimmed_view(member.value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      return json_unescape_string(value.substr(1, value.size() - 2));
    }
    return std::string(value);
  }
  return {};
}

std::vector<std::string> json_member_string_array(const std::vector<JsonMemberText>& members,
                                                  std::string_view name) {
  for (const auto& member : members) {
    if (member.key == name) return parse_json_string_array(member.value);
  }
  return {};
}

std::vector<std::string> parse_json_string_array(std::string_view text) {
  std::vector<std::string> strings;
  std::size_t i = skip_json_whitespace(text, 0);
  if (i >= text.size() || text[i] != '[') return strings;
  ++i;
  while (i < text.size()) {
    i = skip_json_whitespace(text, i);
    if (i >= text.size() || text[i] == ']') break;
    if (text[i] == '"') {
      const std::size_t start = i;
      i = string_end(text, i + 1);
      strings.push_back(json_unescape_string(string_body(text, start, i)));
    } else {
      const std::size_t next = skip_json_value(text, i);
      // A stray "}" stops no rule: step over it so the scan always moves on.
      i = next > i ? next : i + 1;
    }
    i = skip_json_whitespace(text, i);
    if (i >= text.size()) break;
    if (text[i] == ',') ++i;
  }
  return strings;
}

std::string escape_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
        break;
    }
  }
  return out;
}

std::string quote_json_string(std::string_view text) {
  return "\"" + escape_json_string(text) + "\"";
}

JsonElementSpans json_container_element_spans(std::string_view text, char open, char close) {
  JsonElementSpans spans;
  const std::size_t opened = text.find(open);
  if (opened == std::string_view::npos) return spans;
  // An element is everything between top-level commas: a member's key, colon and value alike.
  std::size_t start = std::string_view::npos;
  std::size_t last = 0;
  for (std::size_t i = opened + 1; i < text.size();) {
    const char c = text[i];
    if (c == ',' || c == close) {
      if (start != std::string_view::npos) spans.emplace_back(start, last);
      start = std::string_view::npos;
      if (c == close) return spans;
      ++i;
      continue;
    }
    if (is_ascii_space(c)) {
      ++i;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    std::size_t end = json_value_end(text, i);
    if (end == std::string_view::npos) {
      // A colon or a stray closer of the other kind is stepped over; a value that never ends
      // ends the scan, and its element with it.
      if (c == '"' || c == '[' || c == '{') return spans;
      end = i + 1;
    }
    last = end;
    i = end;
  }
  return spans;
}

}  // namespace tamrel

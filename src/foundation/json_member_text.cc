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

[[noreturn]] void fail(const char* message, std::size_t offset) {
  throw JsonTextError(message, offset);
}

// The offset after a "//" comment (its line break stays) or a "/* */" comment (an unclosed one
// runs to the end); `index` itself when no comment starts there.
std::size_t comment_end(std::string_view text, std::size_t index) {
  if (index + 1 >= text.size() || text[index] != '/') return index;
  if (text[index + 1] == '/') {
    const std::size_t feed = text.find('\n', index);
    return feed == std::string_view::npos ? text.size() : feed;
  }
  if (text[index + 1] == '*') {
    const std::size_t close = text.find("*/", index + 2);
    return close == std::string_view::npos ? text.size() : close + 2;
  }
  return index;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::size_t line_start(std::string_view text, std::size_t index) {
  const std::size_t feed = text.rfind('\n', index == 0 ? 0 : index - 1);
  return index == 0 || feed == std::string_view::npos ? 0 : feed + 1;
}

bool only_blanks(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!is_blank(text[i])) return false;
  }
  return true;
}

// The offset after the line break that ends the line at `index`, when only blanks come before
// it; npos otherwise.
std::size_t blank_line_rest(std::string_view text, std::size_t index) {
  while (index < text.size() && is_blank(text[index])) ++index;
  if (index < text.size() && text[index] == '\r') ++index;
  return index < text.size() && text[index] == '\n' ? index + 1 : std::string_view::npos;
}

std::string_view line_break_of(std::string_view text) {
  const std::size_t feed = text.find('\n');
  return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

std::string with_line_breaks(std::string_view text, std::string_view line_break) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out += line_break;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::size_t skip_json_whitespace(std::string_view text, std::size_t index) {
  while (index < text.size()) {
    if (is_ascii_space(text[index])) {
      ++index;
    } else if (text.substr(index).starts_with(kByteOrderMark)) {
      index += kByteOrderMark.size();
    } else if (const std::size_t end = comment_end(text, index); end != index) {
      index = end;
    } else {
      break;
    }
  }
  return index;
}

std::size_t skip_json_value(std::string_view text, std::size_t index) {
  index = skip_json_whitespace(text, index);
  if (index >= text.size()) return text.size();
  const std::size_t end = json_value_end(text, index, /*comments=*/true);
  if (end != std::string_view::npos) return end;
  // A string or container that never ends runs to the end of the text; a byte that opens no
  // value (a comma, a closer) is an empty value.
  const char first = text[index];
  return first == '"' || first == '{' || first == '[' ? text.size() : index;
}

JsonObjectSpans parse_json_object_spans(std::string_view text, std::size_t start) {
  std::size_t i = skip_json_whitespace(text, start);
  if (i >= text.size() || text[i] != '{') fail("JSON root is not an object", i);
  JsonObjectSpans object;
  object.open = i;
  ++i;
  if (i >= text.size()) fail("JSON object did not terminate", i);
  while (true) {
    i = skip_json_whitespace(text, i);
    if (i >= text.size()) fail("JSON object key expected", i);
    if (text[i] == '}') break;
    if (text[i] != '"') fail("JSON object key expected", i);
    JsonMemberSpan member;
    member.key_start = i;
    i = string_end(text, i + 1);
    member.key = json_unescape_string(string_body(text, member.key_start, i));
    i = skip_json_whitespace(text, i);
    if (i >= text.size() || text[i] != ':') fail("JSON object colon expected", i);
    member.value_start = skip_json_whitespace(text, i + 1);
    member.value_end = skip_json_value(text, member.value_start);
    i = skip_json_whitespace(text, member.value_end);
    if (i >= text.size()) fail("JSON object did not terminate", i);
    const bool comma = text[i] == ',';
    if (comma) member.comma = i;
    object.members.push_back(std::move(member));
    if (comma) {
      ++i;
      if (i >= text.size()) fail("JSON object did not terminate", i);
    } else if (text[i] == '}') {
      break;
    }
  }
  object.close = i;
  return object;
}

std::vector<JsonMemberText> parse_json_object_text(std::string_view text) {
  JsonObjectSpans object = parse_json_object_spans(text, 0);
  std::vector<JsonMemberText> members;
  members.reserve(object.members.size());
  for (auto& member : object.members) {
    members.push_back(
        {std::move(member.key),
         std::string(text.substr(member.value_start, member.value_end - member.value_start))});
  }
  return members;
}

std::string remove_json_member(std::string_view text, const JsonObjectSpans& object,
                               std::size_t index) {
  const auto& members = object.members;
  const JsonMemberSpan& member = members.at(index);
  const bool last = index + 1 == members.size();
  const JsonMemberSpan* previous = index > 0 ? &members[index - 1] : nullptr;
  const std::size_t previous_end =
      previous == nullptr
          ? object.open + 1
          : (previous->comma != std::string_view::npos ? previous->comma : previous->value_end) + 1;
  std::string out(text);
  // A member on lines of its own goes with those lines; when it was the last one without a
  // comma of its own, the comma before it goes too, so no trailing comma is left.
  const std::size_t first = line_start(text, member.key_start);
  const std::size_t after =
      member.comma != std::string_view::npos ? member.comma + 1 : member.value_end;
  const std::size_t rest = blank_line_rest(text, after);
  if (first >= previous_end && only_blanks(text, first, member.key_start) &&
      rest != std::string_view::npos) {
    out.erase(first, rest - first);
    if (last && member.comma == std::string_view::npos && previous != nullptr &&
        previous->comma != std::string_view::npos) {
      out.erase(previous->comma, 1);
    }
    return out;
  }
  // Otherwise the member goes with the separator before it, or, for the first member, with
  // the one after it.
  if (previous != nullptr) {
    const std::size_t from =
        previous->comma != std::string_view::npos ? previous->comma : previous->value_end;
    out.erase(from, member.value_end - from);
  } else if (member.comma != std::string_view::npos) {
    std::size_t to = member.comma + 1;
    while (to < text.size() && is_ascii_space(text[to])) ++to;
    out.erase(member.key_start, to - member.key_start);
  } else {
    out.erase(member.key_start, member.value_end - member.key_start);
  }
  return out;
}

std::string append_json_member(std::string_view text, const JsonObjectSpans& object,
                               std::string_view key, std::string_view raw_value,
                               std::int32_t indent) {
  const std::string_view line_break = line_break_of(text);
  const std::string pad(indent > 0 ? static_cast<std::size_t>(indent) : 0, ' ');
  const std::string member =
      quote_json_string(key) + ": " + with_line_breaks(raw_value, line_break);
  std::string out(text);
  const std::size_t close_line = line_start(text, object.close);
  if (object.members.empty()) {
    // A closing brace on a line of its own gets the member on the line before it; "{}" and
    // "{ }" get it between the braces, so removing it gives back the same bytes.
    if (close_line > object.open && only_blanks(text, close_line, object.close)) {
      out.insert(close_line, pad + member + std::string(line_break));
    } else {
      out.insert(object.close, member);
    }
    return out;
  }
  const JsonMemberSpan& last = object.members.back();
  const bool trailing = last.comma != std::string_view::npos;
  const std::size_t last_end = trailing ? last.comma + 1 : last.value_end;
  if (close_line > last_end && only_blanks(text, close_line, object.close)) {
    out.insert(close_line, pad + member + (trailing ? "," : "") + std::string(line_break));
    if (!trailing) out.insert(last.value_end, ",");
  } else if (trailing) {
    out.insert(last_end, std::string(line_break) + pad + member + ",");
  } else {
    out.insert(last.value_end, "," + std::string(line_break) + pad + member);
  }
  return out;
}

JsonTextPosition json_text_position(std::string_view text, std::size_t offset) {
  JsonTextPosition position;
  const std::size_t end = offset < text.size() ? offset : text.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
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

std::string quote_json_string(std::string_view text) {
  return "\"" + json_escape(text) + "\"";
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

#include "a2a/server/protocol_text.h"

#include <limits>

#include "foundation/json_text.h"
#include "foundation/jsonrpc_id.h"
#include "foundation/text.h"
#include "registry/text_view.h"

namespace tamrel {
namespace {

bool trimmed_is_wrapped_in(std::string_view text, char open, char close) {
  const std::string_view trimmed = trimmed_view(text);
  return trimmed.size() >= 2 && trimmed.front() == open && trimmed.back() == close;
}

}  // namespace

std::optional<int32_t> json_non_negative_int_field(std::string_view json_text,
                                                   std::string_view first_key,
                                                   std::string_view second_key) {
  std::optional<std::string> member = json_field_dump(json_text, first_key);
  if (!member) member = json_field_dump(json_text, second_key);
  if (!member) return std::nullopt;
  return non_negative_int_text(*member);
}

std::optional<int32_t> non_negative_int_text(std::string_view compact_json) {
  const std::string_view digits = trimmed_view(compact_json);
  if (digits.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kMax) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::optional<std::vector<std::string>> split_json_array_elements(std::string_view text) {
  const std::string trimmed = trim_ascii(std::string(text));
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  std::vector<std::string> elements;
  size_t position = 1;
  while (true) {
    while (position < trimmed.size() && is_ascii_space(trimmed[position])) ++position;
    if (position >= trimmed.size()) return std::nullopt;
    if (trimmed[position] == ']') return elements;
    const size_t start = position;
    bool in_string = false;
    bool escaped = false;
    size_t depth = 0;
    for (;; ++position) {
      if (position >= trimmed.size()) return std::nullopt;
      const char c = trimmed[position];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (depth > 0 && (c == ']' || c == '}')) {
        --depth;
      } else if (depth == 0 && c == '}') {
        return std::nullopt;
      } else if (depth == 0 && (c == ',' || c == ']')) {
        std::string element = trim_ascii(std::string(trimmed, start, position - start));
        if (c == ']') {
          // "[1,]" is accepted: the element after the last comma may be empty only here.
          if (!element.empty()) elements.push_back(std::move(element));
          return elements;
        }
        if (element.empty()) return std::nullopt;
        elements.push_back(std::move(element));
        ++position;
        break;
      }
    }
  }
}

std::string jsonrpc_id_text(std::string_view json_text) {
  const std::optional<nlohmann::json> document = parse_untrusted_json(json_text);
  if (!document || !document->is_object()) return "null";
  auto id = document->find("id");
  return id == document->end() ? "null" : jsonrpc_exact_id_json(&*id, json_text);
}

bool http_request_has_header(const HttpRequest& request, std::string_view name) {
  const std::string wanted = to_lower_ascii(trim_ascii(std::string(name)));
  for (const auto& [header, value] : request.headers) {
    if (to_lower_ascii(trim_ascii(header)) == wanted) return true;
  }
  return false;
}

std::string strip_query_string(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

bool looks_like_json_object(std::string_view text) {
  return trimmed_is_wrapped_in(text, '{', '}');
}

bool looks_like_json_string(std::string_view text) {
  return trimmed_is_wrapped_in(text, '"', '"');
}

}  // namespace tamrel

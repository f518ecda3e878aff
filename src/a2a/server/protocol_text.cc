/*
 * Reads single facts out of request text: an integer member, the elements of an array, a request
 * id, whether a header is present. Input that does not fit yields nullopt, "null" or false. The
 * digit test and the array splitter work on characters, so the array elements reach the caller
 * exactly as they were written.
 */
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
  // The size test keeps a lone quote from counting as both ends. What lies between is not checked,
  // so "{not really}" passes as an object.
  return trimmed.size() >= 2 && trimmed.front() == open && trimmed.back() == close;
}

}  // namespace

std::optional<int32_t> json_non_negative_int_field(std::string_view json_text,
                                                   std::string_view first_key,
                                                   std::string_view second_key) {
  // A present first key decides alone: {"a":null,"b":4} gives nullopt and does not fall back to 4.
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
    // Checking after each digit keeps the value far inside 64 bits, however long the run:
    // 18446744073709551616 stops at its eleventh digit, with 18446744073.
    if (value > kMax) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

std::optional<std::vector<std::string>> split_json_array_elements(std::string_view text) {
  const std::string_view trimmed = trimmed_view(text);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  const auto skip_space = [trimmed](size_t at) {
    while (at < trimmed.size() && is_ascii_space(trimmed[at])) ++at;
    return at;
  };
  std::vector<std::string> elements;
  size_t position = skip_space(1);
  if (position < trimmed.size() && trimmed[position] == ']') return elements;
  while (true) {
    // Each round starts at the first byte of an element, past any space. For "[1, 2]" position is
    // 1 and end is 2; the comma then moves position to 4.
    const size_t end = json_value_end(trimmed, position);
    if (end == std::string_view::npos) return std::nullopt;
    elements.emplace_back(trimmed.substr(position, end - position));
    position = skip_space(end);
    if (position >= trimmed.size()) return std::nullopt;
    if (trimmed[position] == ']') return elements;
    if (trimmed[position] != ',') return std::nullopt;
    position = skip_space(position + 1);
    // "[1,]" is accepted: the element after the last comma may be empty only here.
    if (position < trimmed.size() && trimmed[position] == ']') return elements;
  }
}

std::string jsonrpc_id_text(std::string_view json_text) {
  const std::optional<nlohmann::json> document = parse_untrusted_json(json_text);
  if (!document || !document->is_object()) return "null";
  auto id = document->find("id");
  return id == document->end() ? "null" : jsonrpc_exact_id_json(&*id, json_text);
}

bool http_request_has_header(const HttpRequest& request, std::string_view name) {
  // Header keys may hold spaces and capitals, so a direct lookup could miss one; the scan
  // normalizes each key until one matches.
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

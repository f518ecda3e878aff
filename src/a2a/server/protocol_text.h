// Small readers of request and JSON texts shared by the A2A router, the JSON-RPC layer and the
// task model. They scan or parse outside text and never throw for what they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/http/http_message.h"

namespace tamrel {

// The member `first_key`, else `second_key`, when its compact JSON is a plain run of decimal
// digits at most 2147483647 (leading zeros allowed). A sign, point, exponent or a JSON string
// of digits gives nullopt.
std::optional<int32_t> json_non_negative_int_field(std::string_view json_text,
                                                   std::string_view first_key,
                                                   std::string_view second_key);
// The same test on one member's compact JSON text.
std::optional<int32_t> non_negative_int_text(std::string_view compact_json);
// The texts of the top-level elements of a text that begins with "["; nullopt when the array is
// not closed, an element is empty before a comma or is not one value, or a closer does not match
// its opener. Elements are not parsed, only scanned, so nesting depth costs no recursion; bytes
// after the closing "]" are ignored.
std::optional<std::vector<std::string>> split_json_array_elements(std::string_view text);
// The compact JSON of the "id" member; "null" when absent or the text is not an object.
std::string jsonrpc_id_text(std::string_view json_text);

// Header names are compared trimmed and ASCII lower-cased.
bool http_request_has_header(const HttpRequest& request, std::string_view name);
// The text before the first "?".
std::string strip_query_string(std::string_view target);
// Trimmed, at least two bytes, "{" ... "}".
bool looks_like_json_object(std::string_view text);
// Trimmed, at least two bytes, a double quote at both ends.
bool looks_like_json_string(std::string_view text);

}  // namespace tamrel

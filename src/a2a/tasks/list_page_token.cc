/*
 * Turns the end of a list page into a text token and back. Encoding writes the cursor as a JSON
 * array, base64url encodes it and appends a short hash over the filters and that array; decoding
 * undoes the steps in reverse and gives nothing at the first mismatch. The ordering test then
 * picks the tasks that follow the decoded cursor.
 */
#include "a2a/tasks/list_page_token.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "foundation/digest.h"
#include "foundation/json_text.h"

namespace tamrel {

namespace {

constexpr std::string_view kTokenPrefix = "lt1.";
constexpr std::size_t kCheckDigits = 16;

// A check against altered or foreign tokens, not a secret: the token only names a place.
std::string token_check(std::string_view filters, std::string_view payload) {
  // The filters are hashed but not carried in the token, so the decoder's caller must supply the
  // very text used for encoding.
  std::string material = "tamrel list page\n";
  material += filters;
  material += '\n';
  material += payload;
  return sha256_hex(material).substr(0, kCheckDigits);
}

// base64url without padding, so the token goes into a query string as it stands.
std::string url_base64(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// Takes only the URL alphabet: "+", "/" and "=" are refused, and the padding is not put back
// before decoding.
std::optional<std::string> from_url_base64(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return std::nullopt;
    }
  }
  try {
    return base64_decode_string(standard);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace

bool comes_after_cursor(std::string_view timestamp, std::uint64_t position,
                        const A2aListCursor& cursor) {
  // Time stamps compare as text, so they need a form that sorts by time. For a cursor at ("T2",
  // 5), ("T2", 4) and ("T1", 9) come after it, while ("T2", 5) itself does not.
  if (timestamp != cursor.timestamp) return timestamp < cursor.timestamp;
  return position < cursor.position;
}

std::string encode_list_page_token(const A2aListCursor& cursor, std::string_view filters) {
  // Invalid UTF-8 is replaced here, because a strict dump would throw.
  const std::string payload = nlohmann::json::array({cursor.timestamp, cursor.position, cursor.id})
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string(kTokenPrefix) + url_base64(payload) + "." + token_check(filters, payload);
}

std::optional<A2aListCursor> decode_list_page_token(std::string_view token,
                                                    std::string_view filters) {
  if (!token.starts_with(kTokenPrefix)) return std::nullopt;
  token.remove_prefix(kTokenPrefix.size());
  // The base64url alphabet has no ".", so the first one after the prefix ends the payload.
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::optional<std::string> payload = from_url_base64(token.substr(0, dot));
  if (!payload || token.substr(dot + 1) != token_check(filters, *payload)) return std::nullopt;
  const std::optional<nlohmann::json> fields = parse_untrusted_json(*payload);
  // A negative or fractional position is not an unsigned number and is refused here, before the
  // typed reads below.
  if (!fields || !fields->is_array() || fields->size() != 3 || !(*fields)[0].is_string() ||
      !(*fields)[1].is_number_unsigned() || !(*fields)[2].is_string()) {
    return std::nullopt;
  }
  return A2aListCursor{(*fields)[0].get<std::string>(), (*fields)[1].get<std::uint64_t>(),
                       (*fields)[2].get<std::string>()};
}

}  // namespace tamrel

/*
 * Answers questions about JSON text in two ways: byte scanners find where a value ends without
 * building a document, and lookups parse the text with nlohmann::json and read members from it.
 * The text lookups go through with_document, where parse_untrusted_json refuses deep or invalid
 * text and the caller's fallback is returned instead. The scanners check just enough structure to
 * find an end, so an offset from them does not prove that the value is valid JSON.
 */
#include "foundation/json_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/text.h"

namespace tamrel {
namespace {

using nlohmann::json;

// Parses and hands the document to `read`; a refused text or any JSON library error gives
// `fallback`.
template <typename Result, typename Read>
Result with_document(std::string_view text, Result fallback, Read read) {
  // The parse is told not to throw, so the catch serves errors raised inside `read`. The document
  // ends with this call, so `read` must return copies, not pointers into it.
  try {
    std::optional<json> document = parse_untrusted_json(text);
    if (!document) return fallback;
    return read(*document);
  } catch (const json::exception&) {
    return fallback;
  }
}

const json* top_level_member(const json& document, std::string_view name) {
  if (!document.is_object()) return nullptr;
  auto found = document.find(name);
  return found == document.end() ? nullptr : &*found;
}

// A string comes out decoded and without quotes, other values as compact JSON: "a" gives a, 30
// gives 30 and null gives the word null.
std::string value_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

// Counts brackets outside strings without checking that they match; a closer at depth 0 is
// ignored. The scan stops once the limit is passed, so the result is at most stop_above + 1: with
// a limit of 2, "[[[[" gives 3.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > stop_above) break;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

bool ends_bare_word(char c) {
  return is_ascii_space(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '"' || c == '/';
}

// The offset just past the closing quote of the string whose opening quote is at `open`. Most
// strings are short (keys, ids, time stamps) and a call to memchr costs more than they do, so
// quotes and backslashes are looked for sixteen bytes at a time, inline; a backslash escapes
// the byte after it.
std::size_t string_end(std::string_view text, std::size_t open) {
  const char* const begin = text.data();
  const char* at = begin + open + 1;
  const char* const stop = begin + text.size();
  while (at < stop) {
#if defined(__SSE2__)
    // A block is loaded just when sixteen bytes are left, so the load stays inside the text; a
    // shorter tail is searched byte by byte below.
    if (stop - at >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                       _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
      if (found == 0) {
        at += 16;
        continue;
      }
      // The mask has one bit per byte, lowest first, so its trailing zeros count the distance to
      // the first quote or backslash. The mask is not zero here, which __builtin_ctz requires.
      at += __builtin_ctz(static_cast<unsigned>(found));
    }
#endif
    while (at < stop && *at != '"' && *at != '\\') ++at;
    if (at >= stop) break;
    if (*at == '"') return static_cast<std::size_t>(at - begin) + 1;
    // For "a\"b" with the opening quote at 0, the backslash at 2 moves the scan to 4, and the
    // quote at 5 gives the result 6.
    at += 2;
  }
  return std::string_view::npos;
}

// Bytes a container scan must stop at; every other byte is stepped over in a tight loop.
constexpr auto kStructuralBytes = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : std::string_view("\"{}[]/")) table[c] = true;
  return table;
}();

}  // namespace

// Strings, containers and bare words each have their own scan. The result is npos when no value
// opens at `start`, a closer does not match, or the value does not end within the text or the
// depth limit. A bare word is not checked: true and oops count alike.
std::size_t json_value_end(std::string_view text, std::size_t start, bool comments,
                           std::size_t max_depth) {
  constexpr std::size_t npos = std::string_view::npos;
  if (start >= text.size()) return npos;
  const char first = text[start];
  if (first == '"') return string_end(text, start);
  if (first == '{' || first == '[') {
    // The closer each open container waits for, innermost last.
    std::string closers;
    for (std::size_t i = start; i < text.size(); ++i) {
      while (i < text.size() && !kStructuralBytes[static_cast<unsigned char>(text[i])]) ++i;
      if (i >= text.size()) break;
      const char c = text[i];
      if (c == '"') {
        const std::size_t end = string_end(text, i);
        if (end == npos) return npos;
        // The loop's ++i follows, so i is left on the closing quote and not after it; otherwise
        // the byte behind the string would be skipped.
        i = end - 1;
      } else if (comments && c == '/' && i + 1 < text.size() &&
                 (text[i + 1] == '/' || text[i + 1] == '*')) {
        const std::size_t end = text[i + 1] == '/' ? text.find('\n', i) : text.find("*/", i + 2);
        if (end == npos) return npos;
        i = text[i + 1] == '/' ? end : end + 1;
      } else if (c == '{' || c == '[') {
        // Tested before the push, so `closers` holds at most max_depth entries: with a limit of 2,
        // the third opener gives npos.
        if (closers.size() >= max_depth) return npos;
        closers.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        // `closers` is not empty here: the first byte pushed an entry, and the scan returns as
        // soon as the last one is popped. In {"b": [}]} the brace meets a waiting ']' and the scan
        // gives up.
        if (c != closers.back()) return npos;
        closers.pop_back();
        if (closers.empty()) return i + 1;
      }
    }
    return npos;
  }
  if (ends_bare_word(first)) return npos;
  std::size_t end = start + 1;
  while (end < text.size() && !ends_bare_word(text[end])) ++end;
  return end;
}

// True when the bytes can be used as they stand: printable ASCII without quote or backslash, so
// nothing needs decoding. An empty body is true. `readable_end` says how far memory may be read
// past the body, which lets a short tail be tested as one block.
bool plain_json_string_body(std::string_view body, const char* readable_end) {
  const char* at = body.data();
  const char* const stop = at + body.size();
#if defined(__SSE2__)
  if (readable_end == nullptr || readable_end < stop) readable_end = stop;
  // Bytes below a space or above the ASCII range are all below a space as signed bytes.
  const auto odd_bytes = [](const char* block_at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_at));
    const __m128i odd =
        _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                     _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(0x7f)),
                                  _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\\')),
                                               _mm_cmpeq_epi8(block, _mm_set1_epi8('"')))));
    return static_cast<unsigned>(_mm_movemask_epi8(odd));
  };
  for (; stop - at >= 16; at += 16)
    if (odd_bytes(at) != 0) return false;
  if (at < stop && readable_end - at >= 16) {
    // One to fifteen bytes are left; for 5 the mask is 31, which keeps the five low bits and drops
    // what was read past the body.
    const unsigned kept = (1u << static_cast<unsigned>(stop - at)) - 1;
    return (odd_bytes(at) & kept) == 0;
  }
#else
  (void)readable_end;
#endif
  for (; at < stop; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') return false;
  }
  return true;
}

// The view points into `scratch` and holds until that string changes. json_unescape_string gives
// an empty string for a failed decode, so any empty result, also from an empty body, becomes
// nullopt.
std::optional<std::string_view> decode_json_key(std::string_view body, std::string& scratch) {
  scratch = json_unescape_string(body);
  if (scratch.empty()) return std::nullopt;
  return std::string_view(scratch);
}

// Copies the raw text of the array's object elements and skips the others; commas are passed over
// like blanks. The scan ends at the first element whose end cannot be found and keeps the objects
// before it.
std::vector<std::string> json_array_object_texts(std::string_view text, std::size_t open) {
  std::vector<std::string> objects;
  if (open >= text.size() || text[open] != '[') return objects;
  std::size_t i = open + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (is_ascii_space(c) || c == ',') {
      ++i;
      continue;
    }
    if (c == ']') break;
    const std::size_t end = json_value_end(text, i);
    if (end == std::string_view::npos) break;
    if (c == '{') objects.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return objects;
}

std::optional<json> parse_untrusted_json(std::string_view text) {
  // Depth is counted on the raw text first, so a text nested too deep is refused before any
  // document is built from it.
  if (json_nesting_depth(text, kMaxJsonDepth) > static_cast<std::size_t>(kMaxJsonDepth))
    return std::nullopt;
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// "1e307" has one digit and exponent 307, so its magnitude of 308 passes at once; "123e306" comes
// to 309 and goes to json::accept. The quick path looks at size, not at grammar.
bool json_number_in_range(std::string_view number) {
  // Below 10^308 every number is finite; the rare rest is asked of the parse itself, so that
  // the last digit before DBL_MAX rounds as the parse rounds it.
  constexpr long kSurelyFinite = 308;
  std::size_t at = !number.empty() && number.front() == '-' ? 1 : 0;
  // The count of integer digits plus the exponent: |value| < 10^magnitude.
  long magnitude = 0;
  for (; at < number.size() && number[at] >= '0' && number[at] <= '9'; ++at) ++magnitude;
  while (at < number.size() && number[at] != 'e' && number[at] != 'E') ++at;
  if (at < number.size()) {
    ++at;
    const bool negative = at < number.size() && number[at] == '-';
    if (at < number.size() && (number[at] == '-' || number[at] == '+')) ++at;
    long exponent = 0;  // stops growing far past any bound: a cut one only errs to the parse
    for (; at < number.size() && exponent <= 10 * kSurelyFinite; ++at)
      exponent = exponent * 10 + (number[at] - '0');
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude <= kSurelyFinite || json::accept(number);
}

// A refused text comes back as null, just like the text null; parse_untrusted_json tells the two
// apart.
json parse_untrusted_json_or_null(std::string_view text) {
  return parse_untrusted_json(text).value_or(json());
}

bool is_json_object_text(std::string_view text) {
  return with_document(text, false, [](const json& document) { return document.is_object(); });
}

bool is_valid_json_text(std::string_view text) {
  return json_nesting_depth(text, kMaxJsonDepth) <= static_cast<std::size_t>(kMaxJsonDepth) &&
         json::accept(text);
}

std::string json_member_text(const json& document, std::string_view name) {
  const json* member = top_level_member(document, name);
  return member ? value_text(*member) : std::string();
}

bool json_member_bool(const json& document, std::string_view name, bool default_value) {
  const json* member = top_level_member(document, name);
  if (!member) return default_value;
  if (member->is_boolean()) return member->get<bool>();
  // is_number_integer is also true for unsigned values, so unsigned is asked first and each kind
  // is read in its own type.
  if (member->is_number_unsigned()) return member->get<std::uint64_t>() != 0;
  if (member->is_number_integer()) return member->get<std::int64_t>() != 0;
  if (member->is_string()) {
    std::string word = to_lower_ascii(trim_ascii(member->get<std::string>()));
    if (word == "true" || word == "1" || word == "yes") return true;
    if (word == "false" || word == "0" || word == "no") return false;
  }
  // Fractional numbers, null, containers and other words end up here, so 1.0 gives the default.
  return default_value;
}

std::string json_string_field(std::string_view text, std::string_view name) {
  return with_document(text, std::string(),
                       [&](const json& document) { return json_member_text(document, name); });
}

bool json_bool_field(std::string_view text, std::string_view name, bool default_value) {
  return with_document(text, default_value, [&](const json& document) {
    return json_member_bool(document, name, default_value);
  });
}

int32_t json_int_member_or(std::string_view json_text, std::string_view name,
                           int32_t default_value) {
  // Goes through the member's text, so 30 and "30" are read alike.
  return leading_decimal_or<int32_t>(json_string_field(json_text, name), default_value);
}

int64_t json_int64_member_or(std::string_view json_text, std::string_view name,
                             int64_t default_value) {
  return leading_decimal_or<int64_t>(json_string_field(json_text, name), default_value);
}

std::optional<std::string> json_field_dump(std::string_view text, std::string_view name) {
  return with_document(text, std::optional<std::string>(),
                       [&](const json& document) -> std::optional<std::string> {
                         const json* member = top_level_member(document, name);
                         if (!member) return std::nullopt;
                         return member->dump();
                       });
}

std::map<std::string, std::string> json_object_to_string_map(std::string_view text) {
  return with_document(text, std::map<std::string, std::string>(), [](const json& document) {
    std::map<std::string, std::string> values;
    if (!document.is_object()) return values;
    for (const auto& [name, value] : document.items()) values.emplace(name, value_text(value));
    return values;
  });
}

std::string json_unescape_string(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted.append(text);
  quoted += '"';
  return with_document(quoted, std::string(), [](const json& document) {
    return document.is_string() ? document.get<std::string>() : std::string();
  });
}

std::string find_json_string_deep(std::string_view text, std::string_view name) {
  return find_json_string_member_deep_in_text(text, name);
}

std::string json_string_at(const json& document, std::initializer_list<std::string_view> path) {
  const json* value = &document;
  for (const std::string_view name : path) {
    if (!value->is_object()) return "";
    const auto found = value->find(name);
    if (found == value->end()) return "";
    value = &*found;
  }
  return value->is_string() ? value->get<std::string>() : "";
}

// Gives the member's JSON text, so a string keeps its quotes; a missing member gives an empty
// string.
std::string json_string_member_or_empty(std::string_view text, std::string_view key) {
  return json_field_dump(text, key).value_or(std::string());
}

std::string find_json_string_member_deep(const json& value, std::string_view key) {
  // Depth-first in document order with an explicit stack, so deeply nested input from a peer
  // cannot exhaust the call stack.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* node = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      auto own = node->find(key);
      // An object's own member comes before nested ones: {"a": {"id": "x"}, "id": "y"} gives y for
      // id. An own member that is no string does not count, and the search goes on into the
      // children.
      if (own != node->end() && own->is_string()) {
        const std::string& found = own->get_ref<const std::string&>();
        if (!found.empty()) return found;
        continue;  // an empty own string ends the search of this object
      }
      // Pushed in reverse, so the first child is on top of the stack and is visited first.
      for (auto child = node->crbegin(); child != node->crend(); ++child)
        pending.push_back(&*child);
    } else if (node->is_array()) {
      for (auto child = node->crbegin(); child != node->crend(); ++child)
        pending.push_back(&*child);
    }
  }
  return {};
}

std::string find_json_string_member_deep_in_text(std::string_view text, std::string_view key) {
  return with_document(text, std::string(), [&](const json& document) {
    return find_json_string_member_deep(document, key);
  });
}

std::vector<std::string> json_array_item_texts(std::string_view text) {
  return with_document(text, std::vector<std::string>(), [](const json& document) {
    std::vector<std::string> items;
    if (!document.is_array()) return items;
    for (const json& item : document) items.push_back(item.dump());
    return items;
  });
}

std::vector<std::string> json_object_keys(std::string_view text) {
  return with_document(text, std::vector<std::string>(), [](const json& document) {
    std::vector<std::string> keys;
    if (!document.is_object()) return keys;
    // nlohmann::json stores members sorted by name and once per name, so the text's order and
    // duplicates do not show here.
    for (const auto& item : document.items()) keys.push_back(item.key());
    return keys;
  });
}

std::vector<std::string> json_string_array_items(std::string_view text) {
  return with_document(text, std::vector<std::string>(), [](const json& document) {
    std::vector<std::string> items;
    if (!document.is_array()) return items;
    for (const json& item : document) {
      // One item that is no string discards the whole list: ["a", 1] gives the same empty result
      // as an empty array.
      if (!item.is_string()) return std::vector<std::string>();
      items.push_back(item.get<std::string>());
    }
    return items;
  });
}

std::string find_manifest_artifact_sha256(const std::string& manifest_text,
                                          const std::string& logical_name) {
  const std::string needle = "\"" + logical_name + "\"";
  size_t from = 0;
  while (from < manifest_text.size()) {
    const size_t at = manifest_text.find(needle, from);
    if (at == std::string::npos) return "";
    // The nearest braces around the hit are taken as its object, which fits entries without nested
    // objects.
    const size_t open = manifest_text.rfind('{', at);
    const size_t close = manifest_text.find('}', at);
    if (open != std::string::npos && close != std::string::npos && close > open) {
      const std::string object = manifest_text.substr(open, close - open + 1);
      // The name may also stand in another field, so the cut is parsed and its logical_name
      // compared; otherwise the search goes on after the hit. A matching entry without sha256
      // gives an empty string.
      if (json_string_field(object, "logical_name") == logical_name)
        return json_string_field(object, "sha256");
    }
    from = at + needle.size();
  }
  return "";
}

}  // namespace tamrel

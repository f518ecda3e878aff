#include "foundation/strict_json_scan.h"

#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {
namespace {

constexpr std::size_t npos = std::string_view::npos;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" whose backslash is at `at`, or -1.
long escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int digit = hex_value(text[at + k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Past the closing quote of the string whose opening quote is at `open`. Runs of plain ASCII are
// stepped over sixteen bytes at a time, as the index's other scans do.
std::size_t strict_string_end(std::string_view text, std::size_t open) {
  std::size_t at = open + 1;
  while (at < text.size()) {
#if defined(__SSE2__)
    while (text.size() - at >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      // Control bytes and every byte of a multi-byte sequence are below a space as signed bytes.
      const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                       _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
      const int found = _mm_movemask_epi8(odd);
      if (found == 0) {
        at += 16;
        continue;
      }
      at += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
      break;
    }
#endif
    if (at >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') return at + 1;
    if (c < 0x20) return npos;
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, at);
      if (length == 0) return npos;
      at += length;
      continue;
    }
    if (c != '\\') {
      ++at;
      continue;
    }
    if (at + 1 >= text.size()) return npos;
    const char escaped = text[at + 1];
    if (escaped != 'u') {
      if (std::string_view("\"\\/bfnrt").find(escaped) == npos) return npos;
      at += 2;
      continue;
    }
    const long unit = escaped_unit(text, at);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return npos;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escaped_unit(text, at + 6);
      if (low < 0xDC00 || low > 0xDFFF) return npos;
      at += 12;
    } else {
      at += 6;
    }
  }
  return npos;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::size_t digits_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// Past the number at `at` when its grammar holds and the parse takes its value.
std::size_t number_end(std::string_view text, std::size_t at) {
  const std::size_t start = at;
  if (at < text.size() && text[at] == '-') ++at;
  if (at >= text.size() || !is_digit(text[at])) return npos;
  at = text[at] == '0' ? at + 1 : digits_end(text, at);
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = digits_end(text, at + 1);
    if (fraction == at + 1) return npos;
    at = fraction;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent = digits_end(text, at);
    if (exponent == at) return npos;
    at = exponent;
  }
  return json_number_in_range(text.substr(start, at - start)) ? at : npos;
}

std::size_t literal_end(std::string_view text, std::size_t at) {
  for (const std::string_view word : {"true", "false", "null"}) {
    if (text.substr(at, word.size()) == word) return at + word.size();
  }
  return npos;
}

// Where the value of the object member whose key starts at `at` begins: past the key, the colon
// and the space around it.
std::size_t member_value_start(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return npos;
  at = strict_string_end(text, at);
  if (at == npos) return npos;
  at = skip_json_space(text, at);
  if (at >= text.size() || text[at] != ':') return npos;
  return skip_json_space(text, at + 1);
}

}  // namespace

std::size_t strict_json_value_end(std::string_view text, std::size_t start, std::size_t max_depth) {
  // The closer each open container waits for, innermost last.
  std::string closers;
  std::size_t at = start;
  for (;;) {
    // A value starts at `at`.
    if (at >= text.size()) return npos;
    const char first = text[at];
    if (first == '{' || first == '[') {
      if (closers.size() >= max_depth) return npos;
      closers.push_back(first == '{' ? '}' : ']');
      at = skip_json_space(text, at + 1);
      if (at < text.size() && text[at] == closers.back()) {
        closers.pop_back();
        ++at;
      } else {
        if (first == '{') at = member_value_start(text, at);
        if (at == npos) return npos;
        continue;
      }
    } else if (first == '"') {
      at = strict_string_end(text, at);
    } else if (first == '-' || is_digit(first)) {
      at = number_end(text, at);
    } else {
      at = literal_end(text, at);
    }
    if (at == npos) return npos;
    // After a value: close containers, or go on to the next member or element.
    for (;;) {
      if (closers.empty()) return at;
      at = skip_json_space(text, at);
      if (at >= text.size()) return npos;
      if (text[at] == closers.back()) {
        closers.pop_back();
        ++at;
        continue;
      }
      if (text[at] != ',') return npos;
      at = skip_json_space(text, at + 1);
      if (closers.back() == '}') at = member_value_start(text, at);
      if (at == npos) return npos;
      break;
    }
  }
}

}  // namespace tamrel

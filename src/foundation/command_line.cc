/*
 * Converts argument lists to command-line text and back, without starting a process. One quoting
 * template serves both the narrow and the UTF-16 functions, so their rules cannot drift apart. The
 * builders quote the executable, then add each argument after a single blank; the wide one first
 * passes each argument through the strict UTF-8 decoder, so bad text throws instead of yielding a
 * damaged line. The splitter undoes the quoting with a small state machine. Nothing is kept
 * between calls.
 */
#include "foundation/command_line.h"

#include <limits>
#include <stdexcept>

namespace tamrel {
namespace {

// `line_breaks` also quotes line feeds and vertical tabs, which some parsers take for blanks.
template <typename Text>
Text quote_argument(const Text& argument, bool line_breaks = false) {
  using Char = typename Text::value_type;
  // An empty argument becomes a pair of quotes; written as nothing, it would vanish between the
  // blanks.
  if (argument.empty()) return Text(2, Char('"'));
  bool needs_quotes = false;
  for (Char c : argument) {
    if (c == Char(' ') || c == Char('\t') || c == Char('"')) needs_quotes = true;
    if (line_breaks && (c == Char('\n') || c == Char('\v'))) needs_quotes = true;
  }
  if (!needs_quotes) return argument;
  Text quoted(1, Char('"'));
  size_t backslashes = 0;
  for (Char c : argument) {
    if (c == Char('\\')) {
      ++backslashes;
    } else if (c == Char('"')) {
      // Backslashes before a quote are doubled, and one more escapes the quote itself. For a\"b
      // the count is 1, so three backslashes precede the quote.
      quoted.append(2 * backslashes + 1, Char('\\'));
      quoted.push_back(c);
      backslashes = 0;
    } else {
      // Backslashes not followed by a quote are literal and keep their number.
      quoted.append(backslashes, Char('\\'));
      quoted.push_back(c);
      backslashes = 0;
    }
  }
  // Trailing backslashes end up before the closing quote, so they are doubled to keep it from
  // being read as a literal one.
  quoted.append(2 * backslashes, Char('\\'));
  quoted.push_back(Char('"'));
  return quoted;
}

// Decodes one UTF-8 sequence at `i`; false on a malformed, overlong or surrogate sequence.
bool decode_utf8(const std::string& text, size_t& i, char32_t& code) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    code = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
  // never reads past it.
  if (i + length > text.size()) return false;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence
  // must reach.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  i += length;
  return true;
}

}  // namespace

std::u16string quote_process_argument(const std::u16string& argument) {
  return quote_argument(argument);
}

std::string quote_process_argument_ansi(const std::string& argument) {
  return quote_argument(argument);
}

std::string quote_windows_argument(const std::string& argument) {
  return quote_argument(argument, true);
}

std::u16string build_process_command_line(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments) {
  std::u16string line = quote_process_argument(executable.u16string());
  for (const auto& argument : arguments) {
    line.push_back(u' ');
    line += quote_process_argument(utf8_to_wide_argument(argument));
  }
  return line;
}

std::string build_process_command_line_ansi(const std::string& executable,
                                            const std::vector<std::string>& arguments) {
  std::string line = quote_process_argument_ansi(executable);
  for (const auto& argument : arguments) {
    line.push_back(' ');
    line += quote_process_argument_ansi(argument);
  }
  return line;
}

std::u16string utf8_to_wide_argument(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("UTF-8 argument is too long");
  }
  std::u16string wide;
  // Enough for the whole result: up to three bytes become one unit, and four bytes become two.
  wide.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t code;
    if (!decode_utf8(text, i, code)) throw std::runtime_error("invalid UTF-8 process argument");
    if (code < 0x10000) {
      wide.push_back(static_cast<char16_t>(code));
    } else {
      // Code points above 0xFFFF need a surrogate pair. For 0x1F600 the remainder is 0xF600,
      // giving 0xD800 + 0x3D and 0xDC00 + 0x200, that is D83D DE00.
      code -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    }
  }
  return wide;
}

std::u16string uint_to_wstring(uint32_t value) {
  std::u16string digits;
  // The body runs at least once, so zero gives "0" rather than an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::string double_quote_argument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"')
      quoted += "\\\"";
    else
      quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::vector<std::string> split_windows_command_line(const std::string& text) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_argument) arguments.push_back(std::move(current));
      // Puts the moved-from string back into a known empty state before the next argument.
      current.clear();
      in_argument = false;
      ++i;
      continue;
    }
    // Set before the character is examined, so a bare pair of quotes still yields an empty
    // argument.
    in_argument = true;
    if (c == '\\') {
      std::size_t slashes = 0;
      while (i < text.size() && text[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        // Three backslashes and a quote give one backslash and a literal quote. With an even count
        // the quote is left unread, and the next pass treats it as a group mark.
        current.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(slashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside a group, a doubled quote is a literal quote.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace tamrel

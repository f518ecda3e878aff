/*
 * Reads options, flags, secrets, environment variables and numbers out of text. Option lookups
 * compare whole words, case included, and answer an empty string both for an absent option and for
 * an empty value; secret_option_value therefore also asks has_flag to tell the two apart. The
 * number parsers throw on bad input, whereas secret_option_value reports faults in its result, so
 * its callers have to look at the error field.
 */
#include "foundation/arguments.h"

#include <stdexcept>

#include "foundation/file_text.h"
#include "foundation/text.h"
#include "platform/env_paths.h"

namespace tamrel {

namespace {

// A token or pairing code is well under this; a larger file is not one.
constexpr std::size_t kMaxSecretFileBytes = 65536;

}  // namespace

std::string option_value(const Arguments& args, const std::string& option) {
  // Stopping one short of the end keeps args[i + 1] in range, so an option in last place reads as
  // empty.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return {};
}

SecretOption secret_option_value(const Arguments& args, const std::string& option) {
  SecretOption secret;
  const std::string file_option = option + "-file";
  const std::string file = trim_ascii(option_value(args, file_option));
  const std::string inline_value = trim_ascii(option_value(args, option));
  if (file.empty()) {
    // An empty file name means either that the option is absent, which is fine, or that it was
    // given without a usable value, which is an error.
    if (has_flag(args, file_option)) secret.error = file_option + " needs a file name or -";
    secret.value = inline_value;
    return secret;
  }
  // Decided before anything is read, so a conflict neither consumes standard input nor opens the
  // file.
  if (!inline_value.empty()) {
    secret.error = "give " + option + " or " + file_option + ", not both";
    return secret;
  }
  if (file == "-") {
    secret.value = trim_ascii(read_all_stdin());
  } else {
    std::string error;
    secret.value = trim_ascii(read_file_text(file, &error, kMaxSecretFileBytes));
    if (!error.empty()) {
      secret.error = "could not read " + file_option + " " + file + ": " + error;
      // Clears whatever the read returned, so that a failed read leaves an error and no value.
      secret.value.clear();
      return secret;
    }
  }
  if (secret.value.empty()) secret.error = file_option + " " + file + " holds no secret";
  return secret;
}

bool has_flag(const Arguments& args, const std::string& flag) {
  for (const std::string& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

std::string first_non_empty_trimmed(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::string trimmed = trim_ascii(candidate);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

std::string getenv_trimmed(const std::string& name) {
  return trim_ascii(platform::getenv_windows(name).value_or(std::string()));
}

bool is_whole_number(const std::string& text) {
  const std::string trimmed = trim_ascii(text);
  std::size_t at = trimmed.starts_with('+') || trimmed.starts_with('-') ? 1 : 0;
  // Catches empty text as well as a lone sign: for "+" both the position and the size are 1.
  if (at == trimmed.size()) return false;
  for (; at < trimmed.size(); ++at)
    if (trimmed[at] < '0' || trimmed[at] > '9') return false;
  return true;
}

int parse_int_option(const std::string& text) {
  if (!is_whole_number(text)) throw std::invalid_argument("not a whole number: " + text);
  try {
    return std::stoi(trim_ascii(text));
  } catch (const std::out_of_range&) {
    // Throws the same type again with a message that names the rejected text.
    throw std::out_of_range("number out of range: " + text);
  }
}

std::uint32_t parse_unsigned_32(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && is_ascii_space(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  constexpr std::uint64_t kLimit = 0xFFFFFFFFull;
  std::uint64_t value = 0;
  bool digits = false;
  bool too_large = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    digits = true;
    // Keep reading so that a long number is out of range, not cut short.
    if (!too_large) value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    // Once set, this stays set and the sum stops growing. The value is at most 4294967295 before a
    // step, so times ten plus nine still fits in 64 bits.
    too_large = too_large || value > kLimit;
  }
  if (!digits) throw std::invalid_argument("invalid stoul argument");
  if (too_large) throw std::out_of_range("stoul argument out of range");
  const auto magnitude = static_cast<std::uint32_t>(value);
  // Unsigned subtraction wraps modulo 2^32, so "-1" gives 4294967295. The range check applies to
  // the magnitude, so "-4294967296" has already thrown.
  return negative ? static_cast<std::uint32_t>(0u - magnitude) : magnitude;
}

}  // namespace tamrel

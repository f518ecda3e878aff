// Argument and environment readers shared by the commands and every layer above foundation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tamrel {

using Arguments = std::vector<std::string>;

// The element after the first exact `option`; empty when absent or last.
std::string option_value(const Arguments& args, const std::string& option);
bool has_flag(const Arguments& args, const std::string& flag);

// A secret option: "<option>-file F" reads it from the file F ("-": standard input), trimmed,
// so that it never shows in the process list; "<option> value" still works. Giving both, or a
// file that cannot be read, sets `error`.
struct SecretOption {
  std::string value;
  std::string error;
};
SecretOption secret_option_value(const Arguments& args, const std::string& option);
// The first candidate that is not blank, trimmed; empty when all are blank.
std::string first_non_empty_trimmed(const std::vector<std::string>& candidates);
// The variable by the platform's rule (exact name, else any case), trimmed; empty when unset.
std::string getenv_trimmed(const std::string& name);
// True when `text`, blanks around it aside, is an optional sign and decimal digits, nothing else.
bool is_whole_number(const std::string& text);
// A 32-bit decimal read whole (blanks around it aside): "3s" is no number, so that a mistyped
// value is refused rather than cut short. Throws "not a whole number: <text>" or "number out of
// range: <text>".
int parse_int_option(const std::string& text);
// An unsigned decimal with the standard unsigned conversion's leniency (leading blanks, a sign
// that negates modulo 2^32, trailing text ignored), checked against the 32-bit range whatever
// the width of `unsigned long`; throws "invalid stoul argument" or "stoul argument out of range".
std::uint32_t parse_unsigned_32(const std::string& text);

}  // namespace tamrel

/*
 * Matches the trimmed text against each served version and drops a patch number; text that fails
 * the match comes back trimmed only.
 */
#include "foundation/a2a_protocol_version.h"

#include <string_view>

#include "foundation/text.h"

namespace tamrel {

std::string canonical_a2a_protocol_version(const std::string& version) {
  std::string value = trim_ascii(version);
  // A patch release speaks the protocol of its Major.Minor.
  for (const std::string_view served : {"0.3", "1.0"}) {
    // Counts the dot as well, so "1.0." is no longer than this and stays as it is.
    const std::size_t prefix = served.size() + 1;
    if (value.size() > prefix && value.starts_with(served) && value[served.size()] == '.' &&
        value.find_first_not_of("0123456789", prefix) == std::string::npos) {
      return std::string(served);
    }
  }
  return value;
}

}  // namespace tamrel

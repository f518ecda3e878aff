// The A2A protocol versions as both ends read them: the server's version gate and the outbound
// client's reading of Agent Cards.
#pragma once

#include <string>

namespace tamrel {

// The trimmed text, except that "0.3" or "1.0" followed by "." and digits (a patch release, as
// the SDKs write it) is "0.3" or "1.0".
std::string canonical_a2a_protocol_version(const std::string& version);

}  // namespace tamrel

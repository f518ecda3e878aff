// The machine service's folders and their access rules, and its default configuration: prepared
// before the service runs and whenever the service is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "api/service_layout.h"

namespace tamrel {

struct ServiceHostContext;

// The result of machine state preparation and of every service control operation.
struct MachineStepResult {
  bool succeeded = false;
  bool service_present = false;
  std::uint32_t error_code = 0;  // an errno value, or one of the codes below
  std::string message;
};

inline constexpr std::uint32_t kErrorWriteFault = 29;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;

// Owner root and the rule's modes (private: folders 0700, files 0600; otherwise 0755 and
// 0644, programs 0755). `inherited` changes nothing here: files get their final mode when made.
MachineStepResult apply_machine_service_acl(const std::filesystem::path& path, bool private_rule,
                                            bool inherited);
// The six folders of the layout in order, then the broker program and the configuration file
// when they are regular files.
MachineStepResult prepare_machine_service_state(const ServiceLayout& layout);
// The default configuration with this protected pairing code.
std::string default_service_config_text(const std::string& protected_pairing_code);
// Prepares the state and writes the default configuration unless a configuration exists; an
// existing one is never rewritten. Of two racing writers the second keeps the first's file.
bool write_default_service_config(const ServiceLayout& layout);
// The initializer of the service host: 87 when the root is empty or the service was started
// with another configuration file than its layout's, 29 when no configuration can be made; the
// message names the file and why.
MachineStepResult initialize_service_state(const ServiceHostContext& context);

}  // namespace tamrel

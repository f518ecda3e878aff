// Changes to this process's own environment (and so to that of the children it starts later).
#pragma once

#include <string>

#include "platform/errors.h"

namespace tamrel::platform {

[[nodiscard]] SysError set_environment_variable(const std::string& name, const std::string& value);
[[nodiscard]] SysError unset_environment_variable(const std::string& name);

}  // namespace tamrel::platform

/*
 * Wraps setenv and unsetenv, turning a failure's errno into a SysError; setting a variable
 * replaces any value it already had.
 */
#include "platform/environment.h"

#include <stdlib.h>

namespace tamrel::platform {

SysError set_environment_variable(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return last_sys_error();
  return {};
}

SysError unset_environment_variable(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return last_sys_error();
  return {};
}

}  // namespace tamrel::platform

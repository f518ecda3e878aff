// Accounts: whether the caller may administer the machine (root), the stand-in for a member of
// the Administrators group running elevated.
#pragma once

namespace tamrel::platform {

// The effective uid is 0. Only the platform_testing library can replace the answer.
bool is_elevated_administrator();

}  // namespace tamrel::platform

/*
 * Sorts errno values into the kinds callers branch on, words them for messages and narrows result
 * codes to exit statuses. The raw errno stays in each SysError, so no detail is lost by the
 * sorting.
 */
#include "platform/errors.h"

#include <errno.h>
#include <string.h>

namespace tamrel::platform {

SysError sys_error_from_errno(int code) {
  switch (code) {
    case 0:
      return {};
    case ENOENT:
    case ENOTDIR:
      return {ErrorKind::not_found, code};
    case EACCES:
    case EPERM:
      return {ErrorKind::denied, code};
    case EEXIST:
    case ENOTEMPTY:
      return {ErrorKind::exists, code};
    // On Linux EAGAIN has the same value, so this label covers it too.
    case EWOULDBLOCK:
    case EBUSY:
    case ETXTBSY:
      return {ErrorKind::busy, code};
    case ETIMEDOUT:
      return {ErrorKind::timed_out, code};
    case EPIPE:
      return {ErrorKind::broken_pipe, code};
    case ECANCELED:
    case EINTR:
      return {ErrorKind::cancelled, code};
    default:
      return {ErrorKind::other, code};
  }
}

SysError last_sys_error() {
  return sys_error_from_errno(errno);
}

std::string system_message(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

// 256 has the low byte 0 and gives 1; 1460 gives 180; -1 wraps to all ones and gives 255.
int exit_status_for(long long code) {
  if (code >= 0 && code <= 255) return static_cast<int>(code);
  int low = static_cast<int>(static_cast<unsigned long long>(code) & 0xFF);
  return low == 0 ? 1 : low;
}

std::string errno_text(int code) {
  std::string message = system_message(code);
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') message[0] += 'a' - 'A';
  return message + " (errno " + std::to_string(code) + ")";
}

std::string format_system_error(const std::string& operation, int code) {
  return operation + " failed: " + errno_text(code);
}

std::string format_system_error(const std::string& operation) {
  // Saved first, because building the strings may change errno.
  const int code = errno;
  return format_system_error(operation, code);
}

}  // namespace tamrel::platform

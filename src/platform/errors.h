// Errors of the platform layer: an errno with the kind callers branch on, and exit statuses.
#pragma once

#include <string>

namespace tamrel::platform {

enum class ErrorKind {
  none,
  not_found,
  denied,
  exists,
  busy,
  timed_out,
  cancelled,
  broken_pipe,
  other
};

// The result of one platform call; `code` is the errno (0 on success).
struct SysError {
  ErrorKind kind = ErrorKind::none;
  int code = 0;

  bool ok() const { return kind == ErrorKind::none; }
  explicit operator bool() const { return !ok(); }
};

// Codes that other parts of the system carry as plain values.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorAlreadyExists = 183;
inline constexpr int kErrorPipeBusy = 231;
inline constexpr int kErrorOperationAborted = 995;
inline constexpr int kErrorCancelled = 1223;
inline constexpr int kErrorTimeout = 1460;

// Classifies an errno value.
SysError sys_error_from_errno(int code);
// The errno of the calling thread as a SysError.
SysError last_sys_error();
// The system's message for an errno value (strerror).
std::string system_message(int code);

// An 8-bit process exit status for a full result code: the code when 0..255, else its low
// byte, or 1 when that byte is 0 (so a failure never reads as success).
int exit_status_for(long long code);

// "<system message> (errno <code>)", the message starting in lower case: how a user reads an
// errno value, e.g. "connection refused (errno 111)".
std::string errno_text(int code);
// "<operation> failed: <errno_text>", the operation named in plain words.
std::string format_system_error(const std::string& operation, int code);
// The same with the calling thread's errno.
std::string format_system_error(const std::string& operation);

}  // namespace tamrel::platform

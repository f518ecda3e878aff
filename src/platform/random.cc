/*
 * Loops over getrandom until the buffer is full, because one call may deliver fewer bytes than
 * asked.
 */
#include "platform/random.h"

#include <errno.h>
#include <sys/random.h>

namespace tamrel::platform {

int os_random_bytes(void* out, size_t size) {
  auto* cursor = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t got = getrandom(cursor, size, 0);
    if (got < 0) {
      // Interrupted before any byte arrived: ask again.
      if (errno == EINTR) continue;
      return errno;
    }
    cursor += got;
    size -= static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace tamrel::platform

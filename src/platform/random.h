// The operating system's random source.
#pragma once

#include <cstddef>

namespace tamrel::platform {

// Fills `size` bytes from getrandom(2). Returns 0, or the errno of the failure.
int os_random_bytes(void* out, size_t size);

}  // namespace tamrel::platform

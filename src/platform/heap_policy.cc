#include "platform/heap_policy.h"

#include <malloc.h>

namespace tamrel::platform {

void keep_freed_memory_for_reuse() {
  // Retained at most this much above what is in use; the peak itself is unchanged.
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace tamrel::platform

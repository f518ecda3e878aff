// How the C library's allocator returns freed memory to the system.
#pragma once

namespace tamrel::platform {

// For long-running servers: freed memory stays in the process for the next request instead of
// being handed back and faulted in again, and buffers of a few megabytes come from the heap.
// Each server worker runs in an allocator arena of its own that would otherwise give back the
// buffers of every large answer (copies, TLS records) and take them again on the next one.
void keep_freed_memory_for_reuse();

}  // namespace tamrel::platform

// Which processors the calling process runs on.
#pragma once

#include <vector>

namespace tamrel::platform {

// Keeps the calling thread, and every process it starts afterwards, on `cpus` (numbered from
// 0). False when the set is empty or the system refuses it (a processor it does not have).
bool pin_to_cpus(const std::vector<int>& cpus);

// How many processors the calling thread may run on (at least 1).
int usable_processor_count();

}  // namespace tamrel::platform

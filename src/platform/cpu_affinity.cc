/*
 * Sets and counts the calling thread's allowed processors through the Linux scheduler calls, where
 * pid 0 means the caller.
 */
#include "platform/cpu_affinity.h"

#include <sched.h>

namespace tamrel::platform {

bool pin_to_cpus(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) {
    // The mask has a fixed size, so numbers outside it are refused.
    if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
    CPU_SET(cpu, &set);
  }
  return !cpus.empty() && sched_setaffinity(0, sizeof set, &set) == 0;
}

int usable_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

}  // namespace tamrel::platform

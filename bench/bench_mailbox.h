// The mailbox as the benchmarks that send to it see it: the delivery workers of earlier sends run
// on after their answers, and a figure starts once they are done.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <thread>

#include "foundation/state_paths.h"

namespace tamrel::bench {

inline constexpr auto kDeliveryDrainBound = std::chrono::seconds(60);

inline std::size_t mailbox_file_count() {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(mailbox_messages_dir(), ec), end; !ec && it != end;
       it.increment(ec))
    ++count;
  return count;
}

// Returns once the mailbox has stopped growing for a second, or at the bound.
inline void wait_for_deliveries() {
  const auto bound = std::chrono::steady_clock::now() + kDeliveryDrainBound;
  std::size_t last = mailbox_file_count();
  while (std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t now = mailbox_file_count();
    if (now == last) return;
    last = now;
  }
}

}  // namespace tamrel::bench

#include "platform/security.h"

#include <unistd.h>

#include <atomic>

#include "platform/testing_overrides.h"

namespace tamrel::platform {

namespace {
// -1: no override; 0 or 1: the answer a test asked for.
std::atomic<int> elevation_override{-1};
}  // namespace

void override_elevation(int answer) {
  elevation_override.store(answer);
}

bool is_elevated_administrator() {
  int answer = elevation_override.load();
  if (answer >= 0) return answer != 0;
  return geteuid() == 0;
}

}  // namespace tamrel::platform

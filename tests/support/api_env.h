// Every API test runs with the state root, the user config folder and the machine root in a
// temporary folder, so nothing touches the real machine key or state.
#pragma once

#include "support/temp_dir.h"

namespace tamrel::testing {

struct ApiTestEnv {
  TempDir dir;
  ScopedEnv state{"LOCALAPPDATA", (dir / "state").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv machine{"PROGRAMDATA", (dir / "machine").string()};
};

}  // namespace tamrel::testing

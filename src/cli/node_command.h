// "tamrel node": list, add and verify remote nodes.
#pragma once

#include <cstdint>

#include "cli/arguments.h"
#include "foundation/http_client.h"
#include "foundation/process_run.h"

namespace tamrel {

struct NodeVerifyOptions {
  int64_t ssh_timeout_ms = kProcessRunTimeoutMs;
  HttpTimeouts http_timeouts;
};

int run_node(const Arguments& args);
int run_node_with_options(const Arguments& args, const NodeVerifyOptions& options);

}  // namespace tamrel

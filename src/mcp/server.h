// The stdio MCP server (`tamrel mcp-server`) and its self-test (`tamrel mcp-self-test`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// Serves standard input until it ends: 0 at the end of input, 1 when the state cannot be
// prepared or the input is broken. `args` starts with the command word.
int run_mcp_server(const std::vector<std::string>& args);

// Runs the server over a fixed client conversation and judges its replies; 0 when passed.
int run_mcp_self_test(const std::vector<std::string>& args);
// The self-test's judgement of a server run: its exit code and everything it wrote.
bool mcp_self_test_passed(int exit_code, std::string_view captured);

}  // namespace tamrel

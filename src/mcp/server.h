// The stdio MCP server (`tamrel mcp-server`) and its self-test (`tamrel mcp-self-test`).
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/host_config.h"

namespace tamrel {

// Serves standard input until it ends: 0 at the end of input, 1 when the state cannot be
// prepared or the input is broken. `args` starts with the command word.
int run_mcp_server(const std::vector<std::string>& args);

// The server's loop over `in`. From the first tool call on, messages are read on a thread of
// their own, which answers a ping as soon as it is read and applies a cancellation at once (the
// running request's answer is withheld and its work stopped through
// `current_request_stop_token`); the messages before it are answered as they are read. Every
// other message is handled in order by `handle` on the calling thread. 0 at the end of input, 1
// when the input broke.
int serve_mcp_input(std::istream& in, const McpHostConfig& config,
                    const std::function<void(const std::string&)>& handle);

// Runs the server over a fixed client conversation and judges its replies; 0 when passed.
int run_mcp_self_test(const std::vector<std::string>& args);
// The self-test's judgement of a server run: its exit code and everything it wrote.
bool mcp_self_test_passed(int exit_code, std::string_view captured);

}  // namespace tamrel

/*
 * Plays a fixed conversation to the MCP server in memory and judges the run by its exit code and
 * by texts that must occur in the output. For that time the buffers of std::cin and std::cout are
 * swapped, so nothing else in the process may use them meanwhile.
 */
#include <iostream>
#include <sstream>

#include "mcp/framing.h"
#include "mcp/server.h"

namespace tamrel {
namespace {

constexpr const char* kConversation[] = {
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"tamrel-mcp-self-test","version":"1.0.0"}}})",
    R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})",
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tamrel_version","arguments":{}}})",
};

// Looked for as plain substrings, in no order: the header shows that replies were framed, and the
// three ids match the requests above.
constexpr const char* kRequiredTexts[] = {
    "Content-Length:",
    "\"id\":1",
    "\"id\":2",
    "\"id\":3",
    "tamrel_whoami",
    "tamrel_list_agents",
    "tamrel_send_message",
    "tamrel_create_agent",
    "tamrel_version",
};

}  // namespace

bool mcp_self_test_passed(int exit_code, std::string_view captured) {
  if (exit_code != 0) return false;
  for (const char* required : kRequiredTexts) {
    if (captured.find(required) == std::string_view::npos) return false;
  }
  return true;
}

int run_mcp_self_test(const std::vector<std::string>& args) {
  std::string conversation;
  for (const char* message : kConversation) conversation += frame_mcp_message(message);
  std::istringstream in(conversation);
  std::ostringstream out;
  std::streambuf* saved_in = std::cin.rdbuf(in.rdbuf());
  std::streambuf* saved_out = std::cout.rdbuf(out.rdbuf());
  std::cin.clear();
  std::cout.clear();
  int code = 1;
  try {
    code = run_mcp_server(args);
  } catch (...) {
    code = 1;
  }
  // Also reached after an exception, thanks to the catch above. The global streams must let go of
  // the local buffers before these are destroyed on return.
  std::cin.rdbuf(saved_in);
  std::cout.rdbuf(saved_out);
  std::cin.clear();
  std::cout.clear();

  const std::string captured = out.str();
  if (mcp_self_test_passed(code, captured)) {
    std::cout << "Tamrel MCP self-test passed.\n"
              << "Required tools: tamrel_whoami, tamrel_list_agents, tamrel_send_message, "
                 "tamrel_create_agent, tamrel_version\n";
    return 0;
  }
  std::cout << "Tamrel MCP self-test failed.\nOutput:\n" << captured << '\n';
  return 1;
}

}  // namespace tamrel

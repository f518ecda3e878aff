// Runs a `tamrel` command inside the MCP server process with the standard streams captured,
// and turns its outcome into an MCP tool result.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

struct CliRunResult {
  int exit_code = 0;
  std::string stdout;
  std::string stderr;
};

// `args` starts with the command word; `stdin_text` is what the command reads as input.
// Never throws for a failure of the command itself.
CliRunResult run_cli_in_process(const std::vector<std::string>& args,
                                std::string_view stdin_text = {});

// Runs `command` with standard input reading `stdin_text` and both output streams captured;
// an escaped exception is reported like the dispatcher reports one.
CliRunResult run_captured_in_process(const std::function<int()>& command,
                                     std::string_view stdin_text);

std::string format_cli_run_text(std::string_view label, const CliRunResult& result);
// {"content":[{"type":"text","text":TEXT}]}, with "isError":true after the content for a
// failed tool: hosts and models read that flag, not the text.
std::string mcp_text_tool_result(std::string_view text, bool is_error = false);
// A tool error when the command's exit code is not 0.
std::string mcp_cli_tool_result(std::string_view label, const CliRunResult& result);

// Appends the option and the trimmed value when the value is not blank.
void append_option_if_present(std::vector<std::string>& args, std::string_view option,
                              std::string_view value);

}  // namespace tamrel

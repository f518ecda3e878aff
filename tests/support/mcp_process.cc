/*
 * Runs the built program through the shell with its standard streams redirected to files, then
 * collects the exit code and both outputs. The run blocks until the shell returns, so the output
 * files are read only afterwards. Log helpers read the state root's JSON lines once, while mailbox
 * files are polled for.
 */
#include "support/mcp_process.h"

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace tamrel::testing {

namespace {

// Single quotes keep the shell from interpreting anything, but cannot hold a quote themselves.
// Each one therefore closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

McpProcessOutcome run_tamrel_with_input(const TempDir& dir, const std::vector<std::string>& args,
                                        const std::string& input) {
  write_file(dir / "mcp-in", input);
  std::string command = shell_quote(tamrel_program().string());
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  command += " < " + shell_quote((dir / "mcp-in").string()) + " > " +
             shell_quote((dir / "mcp-out").string()) + " 2> " +
             shell_quote((dir / "mcp-err").string());
  const int status = std::system(command.c_str());
  McpProcessOutcome outcome;
  // Without a normal exit there is no exit code to extract, hence -1.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.stdout_text = read_file(dir / "mcp-out");
  outcome.stderr_text = read_file(dir / "mcp-err");
  return outcome;
}

std::string mcp_log_text(const std::filesystem::path& state_root) {
  return read_file(state_root / "logs" / "mcp-server.jsonl");
}

std::vector<std::string> mcp_log_events(const std::filesystem::path& state_root) {
  std::vector<std::string> events;
  std::istringstream lines(mcp_log_text(state_root));
  for (std::string line; std::getline(lines, line);) {
    // Throws on a line that is not JSON or has no "event", so a malformed log is not skipped
    // silently.
    events.push_back(nlohmann::json::parse(line).at("event").get<std::string>());
  }
  return events;
}

std::vector<std::filesystem::path> wait_for_mailbox_messages(
    const std::filesystem::path& state_root, std::chrono::milliseconds wait, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::filesystem::path dir = state_root / "mailbox" / "messages";
  while (true) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // A folder that does not exist yet sets ec and gives an empty pass, so polling continues
    // instead of throwing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") found.push_back(it->path());
    }
    // Tested after the scan, so even a zero wait looks once; at the deadline the list may be
    // shorter than `count`.
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tamrel::testing

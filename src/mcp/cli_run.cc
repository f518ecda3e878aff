/*
 * Runs a command inside the process by swapping the buffers of std::cin, std::cout and std::cerr
 * for string streams, then formats what was caught. Argument lists go to the command interpreter,
 * or to a replacement runner when one is set, and the exit code and both texts travel in a
 * CliRunResult. That result becomes plain text first and then escaped JSON, with a nonzero exit
 * code marking it as an error.
 */
#include "mcp/cli_run.h"

#include <iostream>
#include <sstream>

#include "cli/dispatch.h"
#include "foundation/text.h"

namespace tamrel {
namespace {

// Points a standard stream at another buffer for the lifetime of the object.
class StreamRedirect {
 public:
  StreamRedirect(std::ios& stream, std::streambuf* buffer)
      : stream_(stream), saved_(stream.rdbuf(buffer)) {
    stream_.clear();
  }
  ~StreamRedirect() {
    stream_.rdbuf(saved_);
    stream_.clear();
  }
  // A copy would put the saved buffer back a second time, perhaps over a redirection installed
  // later.
  StreamRedirect(const StreamRedirect&) = delete;
  StreamRedirect& operator=(const StreamRedirect&) = delete;

 private:
  std::ios& stream_;
  std::streambuf* saved_;
};

// Tests replace the command interpreter to see the argument lists the tools build.
using CliCommandRunner = std::function<int(const std::vector<std::string>& args)>;

CliCommandRunner& command_runner() {
  static CliCommandRunner runner;
  return runner;
}

}  // namespace

// Declared only in tests/support/test_seams.h. Null restores the command interpreter.
void set_cli_command_runner_for_testing(CliCommandRunner runner) {
  command_runner() = std::move(runner);
}

CliRunResult run_captured_in_process(const std::function<int()>& command,
                                     std::string_view stdin_text) {
  std::istringstream in{std::string(stdin_text)};
  std::ostringstream out;
  std::ostringstream err;
  CliRunResult result;
  {
    // The string streams outlive this inner scope, so the standard streams have their own buffers
    // back before the captured ones are destroyed.
    StreamRedirect in_redirect(std::cin, in.rdbuf());
    StreamRedirect out_redirect(std::cout, out.rdbuf());
    StreamRedirect err_redirect(std::cerr, err.rdbuf());
    try {
      result.exit_code = command();
    } catch (const std::exception& e) {
      // Writes through err land in the same buffer as std::cerr, so the message follows whatever
      // the command had already printed there.
      err << "tamrel error: " << e.what() << '\n';
      result.exit_code = 1;
    } catch (...) {
      err << "tamrel error: unknown exception\n";
      result.exit_code = 1;
    }
  }
  result.stdout = out.str();
  result.stderr = err.str();
  return result;
}

CliRunResult run_cli_in_process(const std::vector<std::string>& args, std::string_view stdin_text) {
  return run_captured_in_process(
      [&] { return command_runner() ? command_runner()(args) : dispatch_command_line(args); },
      stdin_text);
}

// Blank parts are left out: label "L" with output "ok\n", no error text and exit code 2 gives
// "L\n\nok\n\nexit_code: 2".
std::string format_cli_run_text(std::string_view label, const CliRunResult& result) {
  std::string text(label);
  const std::string out = trim_ascii(result.stdout);
  if (!out.empty()) text += "\n\n" + out;
  const std::string err = trim_ascii(result.stderr);
  if (!err.empty()) text += "\n\nstderr:\n" + err;
  if (result.exit_code != 0) text += "\n\nexit_code: " + std::to_string(result.exit_code);
  return text;
}

std::string mcp_text_tool_result(std::string_view text, bool is_error) {
  return "{\"content\":[{\"type\":\"text\",\"text\":\"" + json_escape(text) + "\"}]" +
         (is_error ? ",\"isError\":true}" : "}");
}

std::string mcp_cli_tool_result(std::string_view label, const CliRunResult& result) {
  return mcp_text_tool_result(format_cli_run_text(label, result), result.exit_code != 0);
}

void append_option_if_present(std::vector<std::string>& args, std::string_view option,
                              std::string_view value) {
  std::string trimmed = trim_ascii(std::string(value));
  if (trimmed.empty()) return;
  // Option and value are added together, so a blank value leaves no option without its argument.
  args.emplace_back(option);
  args.push_back(std::move(trimmed));
}

}  // namespace tamrel

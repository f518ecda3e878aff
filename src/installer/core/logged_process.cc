/*
 * Runs a child process for the installer and copies its standard output into the helper log. The
 * begin line is made from a masked copy of the arguments, while run_process gets the untouched
 * list. Output is split and logged after the child has ended, because the runner hands back the
 * whole text in one result.
 */
#include "installer/core/logged_process.h"

#include "foundation/process_run.h"

namespace tamrel {

namespace {

bool is_redaction_trigger(const std::string& argument) {
  return argument == "-i" || argument == "--key" || argument == "-KeyPath";
}

// An argument is masked because of the one before it, and a masked argument is not tested as a
// trigger itself: "--key --key x" becomes "--key <redacted> x".
std::vector<std::string> redacted_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> shown;
  shown.reserve(arguments.size());
  bool redact_next = false;
  for (const auto& argument : arguments) {
    if (redact_next) {
      shown.emplace_back("<redacted>");
      redact_next = false;
    } else {
      shown.push_back(argument);
      redact_next = is_redaction_trigger(argument);
    }
  }
  return shown;
}

}  // namespace

std::string format_redacted_command_line(const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments) {
  std::string line = executable.string();
  for (const auto& argument : redacted_arguments(arguments)) {
    line.push_back(' ');
    line += argument;
  }
  return line;
}

std::int32_t run_logged_child_process(InstallerHelperLog& log, const std::string& label,
                                      const std::string& executable,
                                      const std::vector<std::string>& arguments) {
  write_helper_log_line(log,
                        label + " begin: " + format_redacted_command_line(executable, arguments));
  const BoundedProcessResult result = run_process(executable, arguments);
  const std::string& output = result.standard_output;
  std::size_t start = 0;
  // "a\n\nb" gives "a", "" and "b". After a final newline start equals the size, so no extra empty
  // line is logged.
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    write_helper_log_line(log, label + "> " + output.substr(start, end - start));
    start = end + 1;
  }
  write_helper_log_line(log, label + " end exit_code=" + std::to_string(result.exit_code));
  return result.exit_code;
}

}  // namespace tamrel

// The silent launcher: runs "tamrel-installer" beside itself with its own arguments and
// "--noninteractive", waits without limit and exits with the installer's status. It writes
// nothing on success but its own usage when asked; each failure is one line in its own log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tamrel {

inline constexpr std::uintmax_t kLauncherLogMaxBytes = 10485760;

// The program's entry point.
int launcher_main(int argc, char** argv);
// The running program's full path; empty when unknown.
std::filesystem::path own_module_path();
// Whether the launcher is asked for its own usage: "--help", "-h" or "help" first, before any
// command word (after one, the installer shows that command's usage).
bool asks_for_launcher_help(const std::vector<std::string>& launcher_arguments);
// The launcher's own usage, which says what it runs and where a failure is logged.
std::string launcher_usage();
// The launcher's arguments unchanged, then "--noninteractive" unless one is exactly that.
std::vector<std::string> installer_arguments(const std::vector<std::string>& launcher_arguments);
// The machine log (machine root / "logs" / "installer-silent-launcher.log"), or the private
// temporary folder's when the machine root's path is too long.
std::filesystem::path launcher_log_path();
std::filesystem::path launcher_fallback_log_path();
// Appends one line to `log`, rotated to ".1" at 10 MiB. Elevated, only a closed "logs" folder
// of the effective user and a log that is no link and has one name are used. Returns whether
// the line was written.
bool append_launcher_log_line_to(const std::filesystem::path& log, const std::string& text);
// Appends to the machine log, else to the private temporary folder's; a line that fits
// neither is lost.
void append_launcher_log_line(const std::string& text);

}  // namespace tamrel

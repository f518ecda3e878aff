// The installer's provider-configuration edits on large user files: the MCP entry written into
// and removed from a "~/.claude.json" that has grown with the user's projects, and the Codex
// tables written into and removed from a long "config.toml". Each should stay linear in the
// file's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/text.h"
#include "installer/config/codex_config.h"
#include "installer/config/config_removal.h"
#include "installer/config/mcp_config_entries.h"
#include "installer/core/installer_files.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;

// The installed program of a scratch install root, whose status folder takes the install's
// record of what it created.
fs::path program_in(const fs::path& dir) {
  return dir / "install" / "bin" / "tamrel";
}

fs::path scratch_folder() {
  const fs::path dir = fs::temp_directory_path() / ("tamrel-config-bench-" + random_hex_id());
  fs::create_directories(dir);
  return dir;
}

// About `megabytes` MB of project entries, then the user's own server table.
std::string claude_json_text(int megabytes) {
  std::string text = "{\n  \"numStartups\": 12,\n  \"projects\": {";
  const std::size_t target = static_cast<std::size_t>(megabytes) << 20;
  for (int i = 0; text.size() < target; ++i) {
    if (i > 0) text += ",";
    text += "\n    \"/home/user/work/project-" + std::to_string(i) +
            "\": {\"allowedTools\": [], \"history\": [{\"display\": \"fix the build } ] \\\" " +
            std::to_string(i) + "\", \"pastedContents\": {}}], \"mcpServers\": {}}";
  }
  text += "\n  },\n  \"mcpServers\": {\"other\": {\"command\": \"x\"}}\n}\n";
  return text;
}

// `lines` lines of profiles and servers of the user's own.
std::string config_toml_text(int lines) {
  std::string text = "model = \"o3\"\n";
  for (int i = 0; i < lines / 4; ++i) {
    const std::string n = std::to_string(i);
    text += "[mcp_servers.user-" + n + "]\ncommand = \"/usr/bin/server-" + n +
            "\"\nargs = [\"--port\", \"" + n + "\"]\n\n";
  }
  return text;
}

// The helper log echoes every line to standard output; while a benchmark runs that goes to
// /dev/null, so the report stays readable and the echo is not what is measured.
struct QuietStandardOutput {
  int saved = dup(STDOUT_FILENO);
  QuietStandardOutput() {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~QuietStandardOutput() {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
};

InstallerHelperLog quiet_log(const fs::path& dir) {
  return open_helper_log(dir / "logs", {}, "bench");
}

void BM_ClaudeEntryInstall(benchmark::State& state) {
  const fs::path dir = scratch_folder();
  const fs::path file = dir / ".claude.json";
  write_whole_file(file, claude_json_text(static_cast<int>(state.range(0))));
  QuietStandardOutput quiet;
  InstallerHelperLog log = quiet_log(dir);
  for (auto _ : state) {
    install_mcp_config_entry(file, "mcpServers", "tamrel", program_in(dir), "claude-code-cli",
                             "claude_code_cli", {"tamrel-quarn", "quarn"}, log);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
  close_helper_log(log);
  fs::remove_all(dir);
}

void BM_ClaudeEntryRemoval(benchmark::State& state) {
  const fs::path dir = scratch_folder();
  const fs::path file = dir / ".claude.json";
  write_whole_file(file, claude_json_text(static_cast<int>(state.range(0))));
  QuietStandardOutput quiet;
  InstallerHelperLog log = quiet_log(dir);
  for (auto _ : state) {
    state.PauseTiming();
    install_mcp_config_entry(file, "mcpServers", "tamrel", program_in(dir), "claude-code-cli",
                             "claude_code_cli", {}, log);
    state.ResumeTiming();
    remove_mcp_config_entries(file, "mcpServers", owned_mcp_server_names(), program_in(dir), log);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
  close_helper_log(log);
  fs::remove_all(dir);
}

void BM_CodexTablesInstall(benchmark::State& state) {
  const fs::path dir = scratch_folder();
  setenv("CODEX_HOME", dir.c_str(), 1);
  write_whole_file(dir / "config.toml", config_toml_text(static_cast<int>(state.range(0))));
  QuietStandardOutput quiet;
  InstallerHelperLog log = quiet_log(dir);
  for (auto _ : state) install_codex_direct_mcp(program_in(dir), log);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(fs::file_size(dir / "config.toml")));
  close_helper_log(log);
  unsetenv("CODEX_HOME");
  fs::remove_all(dir);
}

void BM_CodexTablesRemoval(benchmark::State& state) {
  const fs::path dir = scratch_folder();
  setenv("CODEX_HOME", dir.c_str(), 1);
  write_whole_file(dir / "config.toml", config_toml_text(static_cast<int>(state.range(0))));
  QuietStandardOutput quiet;
  InstallerHelperLog log = quiet_log(dir);
  InstallerLayout layout;
  layout.installed_exe = program_in(dir);
  layout.install_root = layout.installed_exe.parent_path().parent_path();
  for (auto _ : state) {
    state.PauseTiming();
    install_codex_direct_mcp(program_in(dir), log);
    state.ResumeTiming();
    remove_codex_toml_tables(layout, log);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(fs::file_size(dir / "config.toml")));
  close_helper_log(log);
  unsetenv("CODEX_HOME");
  fs::remove_all(dir);
}

BENCHMARK(BM_ClaudeEntryInstall)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaudeEntryRemoval)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexTablesInstall)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexTablesRemoval)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

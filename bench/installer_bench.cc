// The installer's JSON text editor on a user's "~/.claude.json" (which grows with the user's
// projects): read, cut into members, replace one member, write back atomically. And the start
// of `tamrel-installer --version`, alone and through the silent launcher, against
// `tamrel --version`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/json_member_text.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"

// Times two costs with Google Benchmark: rewriting one member of a large generated JSON file, and
// running three built programs with --version. The rewrite benchmark makes its own scratch file,
// does read, parse, replace and write in each iteration, and deletes the folder afterwards. The
// program benchmarks share one spawn-and-wait loop, which hands the children this process's
// environment through environ.
extern char** environ;

namespace {

using namespace tamrel;
namespace fs = std::filesystem;

// A settings file of about `megabytes` MB: many project entries and an MCP server table.
fs::path claude_json(int megabytes) {
  // The random id gives each call a folder of its own, so the caller can delete the file's whole
  // parent folder when done.
  const fs::path dir = fs::temp_directory_path() / ("tamrel-installer-bench-" + random_hex_id());
  fs::create_directories(dir);
  std::string text = "{\n  \"numStartups\": 12,\n  \"projects\": {";
  const std::size_t target = static_cast<std::size_t>(megabytes) << 20;
  // The size is tested before each append, so the text ends a little above the target: for 1 that
  // is 1 << 20 = 1,048,576 bytes, passed by less than one project entry plus the closing lines.
  for (int i = 0; text.size() < target; ++i) {
    if (i > 0) text += ",";
    // The display text holds a brace, a bracket and an escaped quote inside a string, so a scan
    // that counted brackets without tracking strings would cut the members wrongly.
    text += "\n    \"/home/user/work/project-" + std::to_string(i) +
            "\": {\"allowedTools\": [], \"history\": [{\"display\": \"fix the build } ] \\\" " +
            std::to_string(i) + "\", \"pastedContents\": {}}], \"mcpServers\": {}}";
  }
  text += "\n  },\n  \"mcpServers\": {\"other\": {\"command\": \"x\"}}\n}\n";
  write_whole_file(dir / ".claude.json", text);
  return dir / ".claude.json";
}

void BM_RewriteOneMember(benchmark::State& state) {
  const fs::path path = claude_json(static_cast<int>(state.range(0)));
  const std::string entry =
      "{\"tamrel\": {\"command\": \"/home/user/.local/state/tamrel/bin/tamrel\", \"args\": "
      "[\"mcp-server\"]}}";
  for (auto _ : state) {
    std::vector<JsonMemberText> members = parse_json_object_text(read_text_file(path));
    for (auto& member : members) {
      if (member.key == "mcpServers") member.value = entry;
    }
    write_whole_file(path, format_json_object_members(members, 0) + "\n");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_RewriteOneMember)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void run_program(benchmark::State& state, const fs::path& program) {
  for (auto _ : state) {
    std::string path = program.string();
    char version[] = "--version";
    char* argv[] = {path.data(), version, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("could not start the program");
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The wait is part of the timed loop, so the figure covers the whole run from spawn to exit.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("failed");
  }
}

const fs::path kBuild = fs::path(TAMREL_PROGRAM).parent_path();

void BM_TamrelVersion(benchmark::State& state) {
  run_program(state, TAMREL_PROGRAM);
}
void BM_InstallerVersion(benchmark::State& state) {
  run_program(state, kBuild / "tamrel-installer");
}
void BM_LauncherVersion(benchmark::State& state) {
  run_program(state, kBuild / "installer-silent-launcher");
}
BENCHMARK(BM_TamrelVersion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallerVersion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LauncherVersion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

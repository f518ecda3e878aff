/*
 * Sets up the folders and environment in which the fake agy runs, and reads back what a run left
 * behind. The root's constructor redirects the home folder, copies the fake program into the bin
 * folder and writes the MCP configuration. Tests then add conversations, run the provider with
 * options(), and look at runs() or at the facts of an operation. LockHolderProcess stands apart:
 * it starts flock, waits until the lock is really taken, and frees it by killing the process
 * group.
 */
#include "support/antigravity_cli_fixtures.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>

#include "foundation/file_text.h"
#include "platform/locks.h"
#include "providers/antigravity/antigravity_cli_files.h"
#include "support/json_lines.h"

extern char** environ;

namespace tamrel::testing {

namespace fs = std::filesystem;

// The state is declared before the overrides, so its temporary folder exists when their values are
// computed and is still there when they are undone. The run log path given here must stay the one
// that runs() reads.
AntigravityCliRoot::AntigravityCliRoot()
    : home_("HOME", (state.temp() / "home").string()),
      profile_("USERPROFILE", std::nullopt),
      xdg_data_("XDG_DATA_HOME", std::nullopt),
      runs_("FAKE_AGY_RUNS", (state.temp() / "agy-runs.jsonl").string()) {
  fs::create_directories(home());
  fs::create_directories(work());
  fs::copy_file(fixture_program("fake_agy"), state.bin() / "agy");
  write_mcp_config(tamrel_program());
}

// The command goes through the JSON library, so quotes and backslashes in a path are escaped. The
// args are pasted in as they stand and must already be JSON text, such as ["mcp-server"].
void AntigravityCliRoot::write_mcp_config(const fs::path& command, const std::string& args) const {
  fs::create_directories(global_mcp_config().parent_path());
  write_file(global_mcp_config(), R"({"mcpServers":{"tamrel":{"command":)" +
                                      nlohmann::json(command.string()).dump() + R"(,"args":)" +
                                      args + "}}}");
}

// The database file holds just the text "db", enough for code that looks for the file but not for
// code that opens it. An empty workspace leaves a conversation without a workspace record.
void AntigravityCliRoot::add_conversation(const std::string& id, const fs::path& workspace) const {
  fs::create_directories(data() / "conversations");
  write_file(data() / "conversations" / (id + ".db"), "db");
  if (workspace.empty()) return;
  std::string error;
  if (!write_antigravity_cli_workspace_record(id, workspace, error))
    throw std::runtime_error(error);
}

std::vector<nlohmann::json> AntigravityCliRoot::runs() const {
  return read_json_lines(state.temp() / "agy-runs.jsonl");
}

AntigravityCliOptions AntigravityCliRoot::options() const {
  AntigravityCliOptions options;
  // The ownership locks are the user's, shared with tests running beside this one.
  options.ownership_wait = kDeliveryWaitBound;
  options.registry_deadline = std::chrono::milliseconds(200);
  // The same program that the constructor names in the MCP configuration, so the two agree until a
  // test writes another entry.
  options.own_program = tamrel_program();
  return options;
}

// A line without a "fact" member adds an empty name, so positions in the result still match the
// lines read.
std::vector<std::string> fact_names(const fs::path& operation_directory) {
  std::vector<std::string> names;
  for (const nlohmann::json& line : read_json_lines(operation_directory / "facts.jsonl"))
    names.push_back(line.value("fact", ""));
  return names;
}

nlohmann::json first_fact(const fs::path& operation_directory, const std::string& fact) {
  for (const nlohmann::json& line : read_json_lines(operation_directory / "facts.jsonl")) {
    if (line.value("fact", "") == fact) return line;
  }
  return nullptr;
}

LockHolderProcess::LockHolderProcess(const fs::path& lock_file) {
  fs::create_directories(lock_file.parent_path());
  // -o: the sleeping child does not keep the lock, so killing flock itself frees it.
  std::vector<std::string> args = {"/usr/bin/flock", "-o", lock_file.string(), "sleep", "60"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until posix_spawn has
  // returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // A group of its own, so that the kill takes the sleeping child too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's pid the id of its new group, which is why kill_hard() can signal the
  // group as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("could not start flock");
  pid_ = pid;
  // Held once a try from here is refused.
  const bool held = wait_until([&] {
    platform::SysError error;
    platform::FileLock probe = platform::FileLock::try_acquire(lock_file, &error);
    // Only a busy refusal proves that the other process holds the lock. Another error, or a probe
    // that got the lock itself, means trying again.
    return !probe.held() && error.kind == platform::ErrorKind::busy;
  });
  if (!held) throw std::runtime_error("flock did not take the lock");
}

LockHolderProcess::~LockHolderProcess() {
  kill_hard();
}

// Waiting for the killed process means that flock is gone, and its lock with it, when this
// returns. Setting pid_ to -1 makes a second call do nothing, as when the destructor follows a
// test's own kill.
void LockHolderProcess::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tamrel::testing

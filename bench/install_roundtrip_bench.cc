// The install and cleanup round trip: in a throw-away HOME with the fake provider programs,
// `install` with all four module flags, then `cleanup`, each timed. HOME (the state root lies
// inside it) is listed before and after (paths, sizes, hashes, modes); every difference is
// printed, tagged as what the installer is meant to leave (its logs and warnings file, empty
// provider folders it created) or as unexpected. Exit 1 when anything unexpected is left or a
// command fails. Usage: install_roundtrip_bench [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/core/helper_log.h"
#include "installer/install/cleanup_command.h"
#include "installer/install/install_commands.h"
#include "platform/process_id.h"
#include "platform/testing_overrides.h"
#include "support/install_payload.h"
#include "support/test_seams.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;

struct Entry {
  char kind = '?';  // d, f, l
  std::uintmax_t size = 0;
  std::string sha256;
  unsigned mode = 0;
  bool operator==(const Entry&) const = default;
};

using Listing = std::map<std::string, Entry>;  // path relative to HOME

Listing list_tree(const fs::path& root) {
  Listing listing;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::file_status status = it->symlink_status();
    Entry entry;
    entry.mode = static_cast<unsigned>(status.permissions()) & 07777u;
    if (fs::is_symlink(status)) {
      entry.kind = 'l';
      entry.sha256 = fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      entry.kind = 'd';
    } else if (fs::is_regular_file(status)) {
      entry.kind = 'f';
      entry.size = fs::file_size(it->path());
      entry.sha256 = testing::file_sha256_text(it->path());
    }
    listing[fs::relative(it->path(), root).string()] = entry;
  }
  return listing;
}

std::string describe(const Entry& e) {
  std::ostringstream out;
  out << e.kind << " mode=" << std::oct << e.mode << std::dec;
  if (e.kind == 'f') out << " size=" << e.size << " sha256=" << e.sha256.substr(0, 16);
  if (e.kind == 'l') out << " -> " << e.sha256;
  return out.str();
}

// The helper log echoes every line to standard output; during a command that goes to
// /dev/null, so the report stays readable.
class QuietStandardOutput {
 public:
  QuietStandardOutput() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~QuietStandardOutput() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

struct Timed {
  int exit_code = -1;
  std::string error;
  double milliseconds = 0;
};

Timed timed_command(int (*command)(const Arguments&, InstallerHelperLog&), const Arguments& args) {
  Timed result;
  const auto start = std::chrono::steady_clock::now();
  {
    QuietStandardOutput quiet;
    try {
      InstallerHelperLog log = open_helper_log({}, {}, args.front());
      result.exit_code = command(args, log);
    } catch (const std::exception& failure) {
      result.error = failure.what();
    }
  }
  result.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return result;
}

void set_env(const char* name, const fs::path& value) {
  setenv(name, value.c_str(), 1);
}

// One round in a fresh scratch folder; the number of unexpected leftovers, or -1 on a failure.
int run_round(int round) {
  const fs::path scratch =
      fs::temp_directory_path() / ("tamrel-roundtrip-bench-" + random_hex_id());
  const fs::path home = scratch / "home";
  const fs::path fakes = scratch / "fakes";
  const fs::path payload = scratch / "package" / "payload";
  fs::create_directories(home);
  fs::create_directories(fakes);
  fs::create_directories(scratch / "editor-state");
  fs::create_symlink(TAMREL_FAKE_CODEX, fakes / "codex");
  fs::create_symlink(TAMREL_FAKE_EDITOR, fakes / "code");
  fs::create_symlink(TAMREL_FAKE_EDITOR, fakes / "cursor");
  set_env("HOME", home);
  set_env("USERPROFILE", home);
  set_env("XDG_CONFIG_HOME", home / ".config");
  set_env("XDG_STATE_HOME", home / ".local" / "state");
  set_env("XDG_DATA_HOME", home / ".local" / "share");
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "CODEX_HOME", "TAMREL_REMOTE_NODES_JSON"}) {
    unsetenv(name);
  }
  setenv("PATH", (fakes.string() + ":/usr/bin:/bin").c_str(), 1);
  set_env("FAKE_CODEX_LOG", scratch / "codex.jsonl");
  set_env("FAKE_EDITOR_LOG", scratch / "editor.jsonl");
  set_env("FAKE_EDITOR_STATE", scratch / "editor-state");
  testing::write_install_payload(payload, TAMREL_PROGRAM, TAMREL_TESTER);
  set_installer_payload_root_for_testing(payload);

  // The user's own files, which must come out byte-identical.
  testing::write_payload_file(
      home / ".claude.json",
      "{\n  \"numStartups\": 7,\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  },\n"
      "  \"projects\": {}\n}\n");
  testing::write_payload_file(
      home / ".codex" / "config.toml",
      "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"/usr/bin/other\"\n"
      "\n[profiles.fast]\nmodel = \"o4-mini\"\n");
  const Listing before = list_tree(home);

  Arguments install = {"install",
                       "--codex-module-selected",
                       "--vscode-copilot-module-selected",
                       "--vscode-native-module-selected",
                       "--cursor-module-selected",
                       "--noninteractive"};
  const Timed installed = timed_command(run_install_command, install);
  const Listing middle = list_tree(home);
  const Timed cleaned = timed_command(run_cleanup_command, {"cleanup", "--noninteractive"});
  const Listing after = list_tree(home);

  std::cout << "round " << round << ": install " << static_cast<long>(installed.milliseconds)
            << " ms (exit " << installed.exit_code << (installed.error.empty() ? "" : ", ")
            << installed.error << "), " << middle.size() - before.size()
            << " entries added; cleanup " << static_cast<long>(cleaned.milliseconds) << " ms (exit "
            << cleaned.exit_code << (cleaned.error.empty() ? "" : ", ") << cleaned.error << ")\n";

  const std::string logs = (fs::relative(resolve_state_root(), home) / "logs").string();
  // What the installer is meant to leave: its helper logs and warnings file, and folders it
  // created that hold nothing but logs. Other logs there (tamrel's own, written by the Codex
  // plugin's MCP self-test) are listed apart.
  auto installer_log = [&](const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return path.starts_with(logs + "/") &&
           (name.starts_with("installer-helper-") || name == "installer-warnings.log");
  };
  auto new_and_kept = [&](const std::string& path, const Entry& entry) {
    if (before.count(path) != 0) return false;
    if (entry.kind != 'd') return installer_log(path);
    for (const auto& [other, other_entry] : after) {
      if (!other.starts_with(path + "/")) continue;
      if (before.count(other) != 0) return false;
      if (other_entry.kind != 'd' && !other.starts_with(logs + "/")) return false;
    }
    return true;
  };
  int unexpected = 0;
  for (const auto& [path, entry] : after) {
    const auto old = before.find(path);
    if (old != before.end() && old->second == entry) continue;
    std::string tag = "unexpected";
    if (old != before.end()) {
      tag = "unexpected: changed from " + describe(old->second);
    } else if (new_and_kept(path, entry)) {
      tag = entry.kind == 'd' ? "kept: folder the install created, holding no file of its own"
                              : "kept: installer log";
    } else if (path.starts_with(logs + "/")) {
      tag = "left: a log of tamrel itself in the state root's logs";
    }
    if (tag.starts_with("unexpected")) ++unexpected;
    std::cout << "  left  ~/" << path << "  " << describe(entry) << "  [" << tag << "]\n";
  }
  const fs::path warnings = home / logs / "installer-warnings.log";
  if (fs::exists(warnings)) {
    std::ifstream in(warnings);
    for (std::string line; std::getline(in, line);) std::cout << "  warning: " << line << "\n";
  }
  for (const auto& [path, entry] : before) {
    if (after.count(path) == 0) {
      ++unexpected;
      std::cout << "  lost  ~/" << path << "  " << describe(entry) << "  [unexpected]\n";
    }
  }
  std::cout << "  " << unexpected << " unexpected differences\n";
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  // The fixture home has no VS Code to patch, so the Copilot module ends with a warning.
  if (!installed.error.empty() ||
      (installed.exit_code != 0 && installed.exit_code != kInstallerExitCompletedWithWarning))
    return -1;
  if (!cleaned.error.empty() || cleaned.exit_code != 0) return -1;
  return unexpected;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  // The installer closes provider apps: only this benchmark's own children may be listed, so
  // no process of the machine is ever touched. `prepare` wants an elevated token.
  tamrel::platform::override_process_table(
      [](std::vector<tamrel::platform::ProcessTableEntry> all) {
        const auto self = static_cast<pid_t>(tamrel::platform::current_process_id());
        std::erase_if(all, [self](const auto& entry) { return entry.parent != self; });
        return all;
      });
  tamrel::platform::override_elevation(1);
  int status = 0;
  for (int round = 1; round <= rounds; ++round) {
    if (run_round(round) != 0) status = 1;
  }
  return status;
}

// Fixtures of the install commands' tests: a fixture home with the fake provider programs
// first on PATH, the payload of this build's programs, an elevated token, a process table of the
// test's own children, and in-process runs of installer commands.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"
#include "platform/testing/platform_overrides.h"
#include "support/install_payload.h"
#include "support/installer_config_fixtures.h"
#include "support/test_seams.h"

namespace tamrel::testing {

// The payload of this build's programs.
inline void write_install_payload(const std::filesystem::path& payload) {
  write_install_payload(payload, tamrel_program(),
                        tamrel_program().parent_path() / "tamrel-tester");
}

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class ScopedPayloadRoot {
 public:
  explicit ScopedPayloadRoot(const std::filesystem::path& root) {
    set_installer_payload_root_for_testing(root);
  }
  ~ScopedPayloadRoot() { set_installer_payload_root_for_testing({}); }
  ScopedPayloadRoot(const ScopedPayloadRoot&) = delete;
  ScopedPayloadRoot& operator=(const ScopedPayloadRoot&) = delete;
};

// What one in-process installer command did.
struct CommandRun {
  int exit_code = -1;
  std::string error;   // the message of a failure that left the command
  std::string output;  // standard output: the helper log's echo and the command's own lines
  std::vector<std::string> log;  // the helper log's texts, end line dropped
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : log) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
  bool logged(const std::string& text) const {
    for (const auto& line : log) {
      if (line == text) return true;
    }
    return false;
  }
};

// A fixture home with the fake `codex`, `code` and `cursor` first on PATH, the payload under
// "package/payload", an elevated token and a process table of this test's children only.
struct InstallFixture {
  FixtureHome home;
  std::filesystem::path fakes = home.dir / "fakes";
  std::filesystem::path payload = home.dir / "package" / "payload";
  platform::testing::ScopedProcessTable table;
  platform::testing::ScopedElevation elevation{true};
  ScopedPayloadRoot payload_root{payload};

  InstallFixture() {
    namespace fs = std::filesystem;
    fs::create_directories(fakes);
    fs::create_directories(home.dir / "editor-state");
    fs::create_symlink(fixture_program("fake_codex"), fakes / "codex");
    for (const char* editor : {"code", "cursor"}) {
      fs::create_symlink(fixture_program("fake_editor_cli"), fakes / editor);
    }
    home.set("PATH", fakes.string() + ":/usr/bin:/bin");
    home.set("FAKE_CODEX_LOG", (home.dir / "codex.jsonl").string());
    home.set("FAKE_EDITOR_LOG", (home.dir / "editor.jsonl").string());
    home.set("FAKE_EDITOR_STATE", (home.dir / "editor-state").string());
    write_install_payload(payload);
  }
  std::filesystem::path install_root() const { return home.home / ".local" / "state" / "tamrel"; }
  std::filesystem::path status() const { return install_root() / "status"; }
  std::filesystem::path installed_exe() const { return install_root() / "bin" / "tamrel"; }
  std::filesystem::path warnings() const {
    return install_root() / "logs" / "installer-warnings.log";
  }

  // Runs one command the way the installer's entry does, with its own helper log in the state
  // root's "logs".
  CommandRun run(const std::function<int(const Arguments&, InstallerHelperLog&)>& command,
                 Arguments args) {
    // The command word alone stays alone: the word after it is the feature of "install-step".
    if (args.size() > 1) args.push_back("--noninteractive");
    CommandRun result;
    std::filesystem::path log_path;
    ::testing::internal::CaptureStdout();
    {
      InstallerHelperLog log = open_helper_log({}, {}, args.front());
      log_path = log.log_path;
      try {
        result.exit_code = command(args, log);
      } catch (const std::exception& failure) {
        result.error = failure.what();
      }
    }
    result.output = ::testing::internal::GetCapturedStdout();
    result.log = helper_log_texts(log_path);
    if (!result.log.empty()) result.log.pop_back();
    return result;
  }
};

}  // namespace tamrel::testing

// Fixtures of the installer's provider-configuration tests: a helper log whose lines the test
// reads back, and a fixture home that every per-user location of the installer resolves into.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/core/helper_log.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

// The log echoes to standard output; the capture keeps test output quiet.
struct ConfigLogFixture {
  static bool start_capture() {
    ::testing::internal::CaptureStdout();
    return true;
  }
  TempDir logs;
  bool captured = start_capture();
  InstallerHelperLog log = open_helper_log(logs.path(), {}, "config");
  ~ConfigLogFixture() {
    if (captured) ::testing::internal::GetCapturedStdout();
  }
  // The lines so far without the end line; closes the log.
  std::vector<std::string> lines() {
    close_helper_log(log);
    if (captured) ::testing::internal::GetCapturedStdout();
    captured = false;
    auto texts = helper_log_texts(log.log_path);
    if (!texts.empty()) texts.pop_back();
    return texts;
  }
};

// USERPROFILE, HOME and the XDG folders inside one temporary home; the Windows-only variables
// unset, so their counterparts apply.
struct FixtureHome {
  TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::vector<std::unique_ptr<ScopedEnv>> env;
  FixtureHome() {
    std::filesystem::create_directories(home);
    set("USERPROFILE", home.string());
    set("HOME", home.string());
    set("XDG_CONFIG_HOME", (home / ".config").string());
    set("XDG_STATE_HOME", (home / ".local" / "state").string());
    set("XDG_DATA_HOME", (home / ".local" / "share").string());
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "CODEX_HOME"}) unset(name);
  }
  void set(const std::string& name, const std::string& value) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  void unset(const std::string& name) {
    env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
};

}  // namespace tamrel::testing

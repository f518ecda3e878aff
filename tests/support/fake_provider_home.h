// The world of an adapter test, the same for every fake provider program: a state root of its
// own (SendStateRoot: LOCALAPPDATA, TMPDIR and a PATH that starts with its bin folder), a
// private home with a work folder (HOME set; USERPROFILE, APPDATA and XDG_CONFIG_HOME removed,
// so nothing of the real user's profile is read), the fake program in the bin folder under each
// name the adapter looks for, and the log the fake writes, one JSON object a line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

struct FakeProgram {
  std::string fixture;             // the program's name in tests/fixtures
  std::vector<std::string> names;  // the names it is installed under; the first names the log
  std::string log_variable;        // the variable that tells the fake where to log its runs
  // False for a test that starts without the program and installs it itself (install()).
  bool installed = true;
};

class FakeProviderHome {
 public:
  explicit FakeProviderHome(const FakeProgram& program);

  // Puts the fake in the bin folder under each of its names (again, after a test removed it).
  void install() const;

  const SendStateRoot& state() const { return state_; }
  // The temporary folder that holds it all, for a test's own files.
  std::filesystem::path dir() const { return state_.root().parent_path(); }
  // <LOCALAPPDATA>/Tamrel.
  std::filesystem::path root() const { return state_.root(); }
  std::filesystem::path bin() const { return state_.bin(); }
  std::filesystem::path home() const { return dir() / "home"; }
  std::filesystem::path work() const { return dir() / "work"; }
  std::filesystem::path log() const { return log_file_; }
  // The fake's runs so far, oldest first.
  std::vector<nlohmann::json> runs() const;

 private:
  FakeProgram program_;
  SendStateRoot state_;
  std::filesystem::path log_file_;
  ScopedEnv home_;
  ScopedEnv profile_;
  ScopedEnv app_data_;
  ScopedEnv xdg_config_;
  ScopedEnv log_;
};

}  // namespace tamrel::testing

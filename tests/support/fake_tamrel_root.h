// A throw-away state root whose installed `tamrel` is the fake of tests/fixtures/fake_tamrel.cc,
// with readers of the fake's run log and a writer of its script.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tamrel::testing {

class FakeTamrelRoot {
 public:
  FakeTamrelRoot();
  std::filesystem::path root() const { return dir_.path() / "Tamrel"; }
  std::filesystem::path test_runs() const { return root() / "test-runs"; }
  std::filesystem::path registry() const { return root() / "registry" / "agents.tsv"; }
  std::filesystem::path temp() const { return dir_.path(); }
  // Replaces the fake's script (see fake_tamrel.cc).
  void script(const nlohmann::json& members) const;
  // The provider's chats the fake discovers and renames: session id to its own title.
  void chats(const nlohmann::json& titles) const;
  nlohmann::json chats() const;
  // The argument list of every run so far, in order.
  std::vector<std::vector<std::string>> runs() const;
  // The folder each run started in.
  std::vector<std::string> run_folders() const;

 private:
  TempDir dir_;
  ScopedEnv local_app_data_;
  ScopedEnv cli_;
  ScopedEnv timeout_;
  ScopedEnv log_;
  ScopedEnv script_;
  ScopedEnv chats_;
};

}  // namespace tamrel::testing

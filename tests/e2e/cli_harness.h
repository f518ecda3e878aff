// Runs the real `tamrel` program against a throw-away state root and compares its texts with
// golden files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/process_run.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// LOCALAPPDATA in a temp folder; the state root is root().
class CliStateRoot {
 public:
  CliStateRoot() : local_app_data_("LOCALAPPDATA", dir_.path().string()) {}
  const TempDir& dir() const { return dir_; }
  std::filesystem::path root() const { return dir_.path() / "Tamrel"; }

 private:
  TempDir dir_;
  ScopedEnv local_app_data_;
};

inline CliRun run_cli(const std::vector<std::string>& args,
                      const EnvironmentOverrides& overrides = {}) {
  BoundedProcessResult result =
      run_process_with_environment(tamrel_program().string(), args, overrides);
  return {result.exit_code, result.standard_output, result.standard_error};
}

// tests/e2e/golden/<name> with "{root}" replaced by the state root.
inline std::string golden(const std::string& name, const std::filesystem::path& root) {
  std::string text = read_file(tamrel::testing::source_dir() / "tests/e2e/golden" / name);
  const std::string marker = "{root}";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.replace(at, marker.size(), root.string());
    at += root.string().size();
  }
  return text;
}

}  // namespace tamrel::testing

// Test helpers: a temporary folder removed at the end of a test, and scoped environment changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// The built helper program of tests/fixtures with this name.
std::filesystem::path fixture_program(const std::string& name);
// The built `tamrel` program.
std::filesystem::path tamrel_program();
// The source tree's root.
std::filesystem::path source_dir();

}  // namespace tamrel::testing

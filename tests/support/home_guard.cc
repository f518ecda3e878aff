#include "support/home_guard.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tamrel::testing {

namespace {

namespace fs = std::filesystem;

// A test's report names this many of the paths it left; the rest are counted.
constexpr std::size_t kNamedPaths = 8;

class EmptyHomeGuard : public ::testing::EmptyTestEventListener {
 public:
  explicit EmptyHomeGuard(fs::path home) : home_(std::move(home)) {}

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::vector<std::string> left;
    std::size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator
             it(home_, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
      std::error_code unnamed;
      if (++count <= kNamedPaths) left.push_back(fs::relative(it->path(), home_, unnamed).string());
    }
    if (count == 0) return;
    std::string named;
    for (const std::string& path : left) named += (named.empty() ? "" : ", ") + path;
    if (count > left.size()) named += " and " + std::to_string(count - left.size()) + " more";
    ADD_FAILURE()
        << "the test wrote into the home folder it was started with, " << home_.string() << ": "
        << named
        << "; give it a state root and a configuration folder of its own (support/temp_dir.h)";
    // Emptied, so that each later test is judged by what it writes itself.
    for (const fs::directory_entry& entry : fs::directory_iterator(home_, error))
      fs::remove_all(entry.path(), error);
  }

 private:
  fs::path home_;
};

}  // namespace

void guard_empty_home() {
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  std::error_code error;
  // A home in use (a developer's own) changes under other programs too: only an empty one,
  // made for this run, is watched.
  if (!fs::is_directory(home, error) || !fs::is_empty(home, error) || error) return;
  ::testing::UnitTest::GetInstance()->listeners().Append(new EmptyHomeGuard(home));
}

}  // namespace tamrel::testing

// The command line of `tamrel-tester`: one command, test-all, with a log file and the pause
// between dispatches.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrel {

inline constexpr int kDefaultSpacingSeconds = 5;
inline constexpr int kMaxSpacingSeconds = 3600;

struct TesterOptions {
  bool ok = false;
  bool help = false;
  std::filesystem::path log_path;  // empty: the default log
  int spacing_seconds = kDefaultSpacingSeconds;
  std::string error;
  // The length of one second of spacing; tests shorten it.
  std::chrono::milliseconds spacing_unit{1000};
};

TesterOptions parse_tester_options(const std::vector<std::string>& args);
// A decimal integer consumed whole (leading blanks and a sign allowed) within 0..3600.
std::optional<int> parse_spacing_seconds(const std::string& text);
std::string tester_usage();

}  // namespace tamrel

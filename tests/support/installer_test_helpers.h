// Helpers of the installer's tests: the texts of a helper log without their time stamps, and
// the message of what an action raises.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <iostream>

#include "foundation/text.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

// Each non-empty line of the log with its "[<UTC time>] " cut off.
inline std::vector<std::string> helper_log_texts(const std::filesystem::path& path) {
  std::vector<std::string> texts;
  for (const auto& line : split_string(read_file(path), '\n')) {
    if (line.empty()) continue;
    const auto stamp_end = line.find("] ");
    texts.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
  }
  return texts;
}

// Keeps the helper log's echo off the test output while it lives (shown again when the test
// failed, with the failures reported meanwhile); declare it before the log.
struct CapturedStdout {
  CapturedStdout() { ::testing::internal::CaptureStdout(); }
  ~CapturedStdout() {
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFailure()) std::cout << text;
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
};

inline std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(nothing raised)";
}

}  // namespace tamrel::testing

// An outside TOML reader for tests of the files Tamrel writes into users' TOML: the standard
// library reader of python3, when it is installed.
#pragma once

#include <optional>
#include <string>

namespace tamrel::testing {

struct TomlReading {
  bool read = false;
  std::string json;   // the document as JSON when read
  std::string error;  // the reader's message when not
};

// What the reader makes of the text; nothing when there is no reader (the test is then
// skipped).
std::optional<TomlReading> read_toml(const std::string& text);

}  // namespace tamrel::testing

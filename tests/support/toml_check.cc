/*
 * Hands a text to the tomllib module of python3 in a child process and turns the outcome into a
 * reading: JSON on exit code 0, a message otherwise.
 */
#include "support/toml_check.h"

#include "foundation/process_run.h"
#include "foundation/text.h"

namespace tamrel::testing {
namespace {

constexpr std::int64_t kReaderTimeoutMs = 60000;

// Bytes in, so that a carriage return reaches the reader as the file holds it.
constexpr const char* kReader =
    "import json, sys, tomllib\n"
    "try:\n"
    "    document = tomllib.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
    "except Exception as error:\n"
    "    print(error)\n"
    "    sys.exit(1)\n"
    "print(json.dumps(document))\n";

// The static holds the probe's result for the life of the process, so python3 is tried once. A
// python3 that lacks tomllib counts as no reader.
bool reader_installed() {
  static const bool installed = [] {
    std::string error;
    if (resolve_process_executable("python3", error).empty()) return false;
    return run_process("python3", {"-c", "import tomllib"}).exit_code == 0;
  }();
  return installed;
}

}  // namespace

std::optional<TomlReading> read_toml(const std::string& text) {
  if (!reader_installed()) return std::nullopt;
  const BoundedProcessResult result =
      run_process_with_input("python3", {"-c", kReader}, {}, {}, text, kReaderTimeoutMs);
  TomlReading reading;
  reading.read = result.exit_code == 0;
  (reading.read ? reading.json : reading.error) = trim_ascii(result.standard_output);
  // A reader that fails without printing leaves the message empty; the exit code and the runner's
  // own error then stand in.
  if (!reading.read && reading.error.empty()) {
    reading.error = "exit " + std::to_string(result.exit_code) + " " + result.error;
  }
  return reading;
}

}  // namespace tamrel::testing

/*
 * Creates and removes temporary folders, changes environment variables for the life of an object,
 * and reads and writes whole files for tests. Both classes undo in the destructor what the
 * constructor did, so nested ScopedEnv objects for one name restore correctly when destroyed in
 * reverse order.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tamrel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tamrel-test-XXXXXX").string();
  // mkdtemp() replaces the six X characters in place, so pattern holds the real name only after
  // this call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv() may invalidate the pointer. A variable set to an
  // empty string still fills old_ and comes back empty, not unset.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  // One read by the file's size: tests read payloads of many megabytes, and a stream copy
  // grows its buffer many times. Files that report no size (/proc) are read to their end.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A file that cannot be opened reads the same as an empty one.
  if (!in) return {};
  const std::streamoff size = in.tellg();
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // Still good only when the read got all it asked for, which includes asking for 0 bytes;
  // whatever lies beyond the reported size is then appended. A short read sets the fail bit and
  // skips this.
  if (in) {
    std::ostringstream rest;
    rest << in.rdbuf();
    text += rest.str();
  }
  return text;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

std::filesystem::path fixture_program(const std::string& name) {
  // The folder is a macro that the build must define, as for the two functions below.
  return std::filesystem::path(TAMREL_FIXTURE_DIR) / name;
}

std::filesystem::path tamrel_program() {
  return TAMREL_PROGRAM;
}

std::filesystem::path source_dir() {
  return TAMREL_SOURCE_DIR;
}

}  // namespace tamrel::testing

/*
 * Extracts one indented JSON block from the README, puts the caller's home folder into it and
 * parses it. Text is gathered line by line, and a block is judged when an unindented, non-empty
 * line ends it.
 */
#include "support/readme_examples.h"

#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace tamrel::testing {

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text; otherwise replacing "/home/you" with "/home/you2"
  // would match its own result forever.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

nlohmann::json readme_opencode_config(const std::filesystem::path& home) {
  std::istringstream readme(read_file(source_dir() / "README.md"));
  // Indented blocks, each without its four leading blanks.
  std::string block;
  const auto finished = [&]() {
    const bool found = block.find("\"opencode-cli\"") != std::string::npos;
    if (!found) block.clear();
    return found;
  };
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("    ")) {
      block += line.substr(4) + "\n";
    } else if (!line.empty() && finished()) {
      break;
    } else if (!line.empty()) {
      block.clear();
    }
  }
  // Also covers a block that runs to the end of the README, where no later line triggers
  // finished().
  if (block.find("\"opencode-cli\"") == std::string::npos) {
    throw std::runtime_error("README.md has no OpenCode configuration example");
  }
  return nlohmann::json::parse(replace_all(block, "/home/you", home.string()));
}

}  // namespace tamrel::testing

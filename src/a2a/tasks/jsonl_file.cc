#include "a2a/tasks/jsonl_file.h"

#include <cstdint>

#include "foundation/file_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// Half the address space: the reader asks for one byte past the limit to see growth.
constexpr std::size_t kNoReadLimit = PTRDIFF_MAX;

}  // namespace

std::vector<std::string> read_jsonl_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  const std::string text = read_file_text(path, nullptr, kNoReadLimit);
  for (const std::string& line : split_string(text, '\n')) {
    std::string trimmed = trim_ascii(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  return lines;
}

}  // namespace tamrel

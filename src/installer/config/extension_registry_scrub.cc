#include "installer/config/extension_registry_scrub.h"

#include <stdexcept>

#include "foundation/json_member_text.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

struct RegistryShape {
  char open;
  char close;
  const char* not_container;  // after the label
  const char* scrubbed;       // between "Scrubbed <label>" and the path
  const char* rewrote;        // between "Rewrote <label>" and the path
};

constexpr RegistryShape kArrayShape{
    '[', ']', " extension registry is not a JSON array: ", " extension registry entry from ",
    " extension registry array: "};
constexpr RegistryShape kObjectShape{
    '{', '}', " extension obsolete registry is not a JSON object: ",
    " extension obsolete registry entry from ", " extension obsolete registry object: "};

void scrub_container(const fs::path& path, const std::vector<std::string>& fragments,
                     const std::string& label, const RegistryShape& shape,
                     InstallerHelperLog& log) {
  if (!fs::is_regular_file(path_status(path))) return;
  const std::string text = read_text_file(path);
  const JsonElementSpans spans = json_container_element_spans(text, shape.open, shape.close);
  if (spans.empty() && text.find(shape.open) == std::string::npos) {
    throw std::runtime_error(label + shape.not_container + path.string());
  }
  std::vector<std::string> kept;
  std::size_t removed = 0;
  for (const auto& [begin, end] : spans) {
    const std::string element = trim_ascii(text.substr(begin, end - begin));
    if (contains_any_fragment(element, fragments)) {
      ++removed;
      write_helper_log_line(log, "Scrubbed " + label + shape.scrubbed + path.string() + ": " +
                                     escape_log_value(element));
    } else {
      kept.push_back(element);
    }
  }
  if (removed == 0) return;
  write_whole_file(path, std::string(1, shape.open) + join_strings(kept, ",") + shape.close);
  write_helper_log_line(log, "Rewrote " + label + shape.rewrote + path.string() +
                                 " removed_entries=" + std::to_string(removed) +
                                 " kept_entries=" + std::to_string(kept.size()));
}

}  // namespace

bool contains_any_fragment(const std::string& text, const std::vector<std::string>& fragments) {
  const std::string lowered = to_lower_ascii(text);
  for (const auto& fragment : fragments) {
    if (!fragment.empty() && lowered.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void scrub_extensions_json_array(const fs::path& path, const std::vector<std::string>& fragments,
                                 const std::string& label, InstallerHelperLog& log) {
  scrub_container(path, fragments, label, kArrayShape, log);
}

void scrub_obsolete_registry_object(const fs::path& path, const std::vector<std::string>& fragments,
                                    const std::string& label, InstallerHelperLog& log) {
  scrub_container(path, fragments, label, kObjectShape, log);
}

void scrub_extension_registry(const fs::path& folder, const std::vector<std::string>& fragments,
                              const std::string& label, InstallerHelperLog& log) {
  if (folder.empty()) return;
  scrub_extensions_json_array(folder / "extensions.json", fragments, label, log);
  scrub_obsolete_registry_object(folder / ".obsolete", fragments, label, log);
}

}  // namespace tamrel

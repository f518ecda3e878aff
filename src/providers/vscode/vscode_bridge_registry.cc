#include "providers/vscode/vscode_bridge_registry.h"

#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

std::filesystem::path vscode_native_bridge_dir() {
  return resolve_state_root() / "registry" / "vscode-native";
}

std::filesystem::path vscode_copilot_bridge_dir() {
  return resolve_state_root() / "registry" / "vscode-copilot";
}

std::filesystem::path vscode_native_bridge_registry_path() {
  return vscode_native_bridge_dir() / "vscode-bridge.json";
}

std::filesystem::path vscode_legacy_bridge_registry_path() {
  return resolve_state_root() / "registry" / "vscode-bridge.json";
}

std::vector<std::string> scan_bridges_array_objects(const std::string& text,
                                                    const std::string& quoted_key) {
  std::vector<std::string> objects;
  std::size_t at = text.find(quoted_key);
  if (at == std::string::npos) return objects;
  std::size_t open = text.find('[', at + quoted_key.size());
  if (open == std::string::npos) return objects;
  bool in_string = false;
  bool skip_next = false;
  int depth = 0;
  std::size_t start = std::string::npos;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    char c = text[i];
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (in_string) {
      if (c == '\\')
        skip_next = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}') {
      if (depth == 1 && start != std::string::npos) {
        objects.push_back(text.substr(start, i - start + 1));
        start = std::string::npos;
      }
      --depth;
    } else if (c == ']' && depth == 0) {
      break;
    }
  }
  return objects;
}

bool contains_ignoring_ascii_case(const std::string& text, const std::string& word) {
  return to_lower_ascii(text).find(to_lower_ascii(word)) != std::string::npos;
}

bool bridge_status_is_active(const std::map<std::string, std::string>& members) {
  auto it = members.find("status");
  if (it == members.end()) return false;
  std::string status = to_lower_ascii(trim_ascii(it->second));
  return status == "registered" || status == "active";
}

}  // namespace tamrel

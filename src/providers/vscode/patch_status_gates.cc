#include "providers/vscode/patch_status_gates.h"

#include <array>
#include <fstream>
#include <map>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

struct PatchGate {
  std::filesystem::path path;
  const char* provider;
  const char* prefix;
  bool reports_failing_checks;
};

std::string member_or_empty(const std::map<std::string, std::string>& members, const char* name) {
  auto it = members.find(name);
  return it == members.end() ? "" : it->second;
}

bool check_patch_gate(const PatchGate& gate, std::string* detail) {
  std::string error;
  const std::string text = read_file_text(gate.path, &error);
  if (!error.empty()) return false;
  std::map<std::string, std::string> members = json_object_to_string_map(text);
  auto provider = members.find("provider");
  if (provider != members.end() && provider->second != gate.provider) return false;
  auto status = members.find("patch_status");
  if (status == members.end()) status = members.find("status");
  if (status == members.end() || !patch_status_is_unhealthy(status->second)) return false;
  if (detail != nullptr) {
    std::string text_out = gate.prefix + status->second;
    if (std::string reason = member_or_empty(members, "fatal_reason"); !reason.empty()) {
      text_out += ": " + reason;
    }
    if (gate.reports_failing_checks) {
      if (std::string checks = member_or_empty(members, "failing_required_checks");
          !checks.empty()) {
        text_out += " failing_required_checks=" + checks;
      }
    }
    if (std::string log = member_or_empty(members, "diagnostic_log_path"); !log.empty()) {
      text_out += " log=" + log;
    }
    *detail = text_out;
  }
  return true;
}

}  // namespace

std::filesystem::path cursor_patch_status_path() {
  return resolve_state_root() / "status" / "cursor-patch.json";
}

std::filesystem::path vscode_patch_status_path() {
  return resolve_state_root() / "status" / "vscode-patch.json";
}

bool patch_status_is_unhealthy(const std::string& status) {
  static constexpr std::array<const char*, 6> kUnhealthy = {
      "fatal", "failed", "ambiguous", "missing_target", "verification_failed", "patch_failed"};
  std::string word = to_lower_ascii(trim_ascii(status));
  for (const char* unhealthy : kUnhealthy) {
    if (word == unhealthy) return true;
  }
  return false;
}

bool check_cursor_patch_unhealthy(std::string* detail) {
  return check_patch_gate({cursor_patch_status_path(), "cursor", "Cursor patch status is ", true},
                          detail);
}

bool check_vscode_copilot_patch_unhealthy(std::string* detail) {
  return check_patch_gate({vscode_patch_status_path(), "vscode_copilot_backed",
                           "VS Code Copilot-backed patch status is ", false},
                          detail);
}

}  // namespace tamrel

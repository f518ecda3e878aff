/*
 * Reads the status file of each patch and tells callers whether it reports an unhealthy state,
 * with an optional one-line explanation. The three public checks differ only in the gate they pass
 * to a shared routine, which picks the file, parses it and judges the status word. A status file
 * next to the running program's installation takes precedence over the one in the state folder. A
 * file that cannot be read, or that has no status, counts as not unhealthy.
 */
#include "providers/vscode/patch_status_gates.h"

#include <array>
#include <map>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// The checks fill this by position, so the order of the fields matters.
struct PatchGate {
  fs::path default_path;
  const char* provider;
  const char* prefix;
  bool reports_failing_checks;
};

std::string member_or_empty(const std::map<std::string, std::string>& members, const char* name) {
  auto it = members.find(name);
  return it == members.end() ? "" : it->second;
}

// The detail text is written only when the result is true; otherwise the caller's string is left
// untouched. A null pointer skips building it.
bool check_patch_gate(const PatchGate& gate, std::string* detail) {
  std::string error;
  const std::string text =
      read_file_text(patch_status_path_for(current_executable_path(), gate.default_path), &error);
  if (!error.empty()) return false;
  std::map<std::string, std::string> members = json_object_to_string_map(text);
  auto provider = members.find("provider");
  // A file naming another provider is ignored, while one that names none is accepted.
  if (provider != members.end() && provider->second != gate.provider) return false;
  auto status = members.find("patch_status");
  // The second name is tried only when the first is absent; a healthy patch_status is final.
  if (status == members.end()) status = members.find("status");
  if (status == members.end() || !patch_status_is_unhealthy(status->second)) return false;
  if (detail != nullptr) {
    // The parts are joined in a fixed order, for example "Cursor patch status is failed: reason
    // failing_required_checks=x log=y", and empty parts are left out.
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

fs::path cursor_patch_status_path() {
  return resolve_state_root() / "status" / "cursor-patch.json";
}

fs::path vscode_patch_status_path() {
  return resolve_state_root() / "status" / "vscode-patch.json";
}

fs::path copilot_cli_patch_status_path() {
  return resolve_state_root() / "status" / "copilot-cli-patch.json";
}

// For a program at /opt/app/bin/tool and a default file cursor-patch.json, the candidate is
// /opt/app/status/cursor-patch.json. It is used only if it exists as a regular file.
fs::path patch_status_path_for(const fs::path& program, const fs::path& default_path) {
  const fs::path bin = program.parent_path();
  if (program.empty() || bin.filename() != "bin") return default_path;
  const fs::path installed = bin.parent_path() / "status" / default_path.filename();
  // With an error code the test does not throw on a file system error; the default path is
  // returned instead.
  std::error_code ec;
  return fs::is_regular_file(installed, ec) ? installed : default_path;
}

bool patch_status_is_unhealthy(const std::string& status) {
  static constexpr std::array<const char*, 8> kUnhealthy = {"fatal",        "failed",
                                                            "ambiguous",    "missing_target",
                                                            "missing_end",  "unsupported_target",
                                                            "patch_failed", "verification_failed"};
  // The whole word must match after trimming and lower-casing, so " Failed " is unhealthy, while
  // an empty or unlisted word is not.
  const std::string word = to_lower_ascii(trim_ascii(status));
  for (const char* unhealthy : kUnhealthy) {
    if (word == unhealthy) return true;
  }
  return false;
}

bool check_cursor_patch_unhealthy(std::string* detail) {
  // This is the only gate that also reports the failing required checks.
  return check_patch_gate({cursor_patch_status_path(), "cursor", "Cursor patch status is ", true},
                          detail);
}

bool check_vscode_copilot_patch_unhealthy(std::string* detail) {
  return check_patch_gate({vscode_patch_status_path(), "vscode_copilot_backed",
                           "VS Code Copilot-backed patch status is ", false},
                          detail);
}

bool check_copilot_cli_patch_unhealthy(std::string* detail) {
  return check_patch_gate({copilot_cli_patch_status_path(), "copilot_cli",
                           "Copilot CLI metadata patch status is ", false},
                          detail);
}

}  // namespace tamrel

/*
 * Turns a status document under the state root into a yes or no with one line of explanation. The
 * document is read into a map of strings, set aside if it names another provider, and its status
 * word is then looked up in a fixed list of bad words. Only a match builds the message.
 */
#include "pipeline/copilot_cli_patch_gate.h"

#include <fstream>
#include <map>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// Gives an empty string for an absent member, so the message leaves out absent and empty details
// alike.
std::string member_text(const std::map<std::string, std::string>& members, const char* name) {
  auto it = members.find(name);
  return it == members.end() ? std::string() : it->second;
}

}  // namespace

// Compares the whole word after trimming and lowering: " Failed " matches, while an empty or
// unlisted word counts as healthy.
bool is_unhealthy_patch_status(const std::string& status) {
  static const char* const kUnhealthy[] = {"fatal",
                                           "failed",
                                           "ambiguous",
                                           "missing_target",
                                           "missing_end",
                                           "unsupported_target",
                                           "verification_failed",
                                           "patch_failed"};
  const std::string word = to_lower_ascii(trim_ascii(status));
  for (const char* unhealthy : kUnhealthy) {
    if (word == unhealthy) return true;
  }
  return false;
}

bool check_copilot_cli_patch_unhealthy(std::string* message) {
  const auto path = resolve_state_root() / "status" / "copilot-cli-patch.json";
  std::string error;
  const std::string text = read_file_text(path, &error);
  if (!error.empty()) return false;
  const std::map<std::string, std::string> members = json_object_to_string_map(text);

  // A document without a provider is still judged; only one that names a different provider is
  // passed over.
  if (auto provider = members.find("provider");
      provider != members.end() && provider->second != "copilot_cli") {
    return false;
  }
  auto status = members.find("patch_status");
  // The fallback depends on presence, not content: with "patch_status" "ok" and "status" "failed",
  // the result is healthy.
  if (status == members.end()) status = members.find("status");
  if (status == members.end() || !is_unhealthy_patch_status(status->second)) return false;

  if (message != nullptr) {
    std::string out = "Copilot CLI metadata patch status is " + status->second;
    if (const std::string reason = member_text(members, "fatal_reason"); !reason.empty()) {
      out += ": " + reason;
    }
    if (const std::string log = member_text(members, "diagnostic_log_path"); !log.empty()) {
      out += " log=" + log;
    }
    *message = out;
  }
  return true;
}

}  // namespace tamrel

/*
 * Examines one VS Code file and sums it up as a VsCodePatchTarget. diagnose_vscode_target first
 * settles whether the file exists, then gathers size and write permission, then reads the text
 * once and uses it for the hash, the markers and the structural analysis chosen by role. The
 * analysis answers with a status word, which vscode_patch_state_from_status maps to a patch state.
 * Problems with the file end up in the result's fields.
 */
#include "installer/vscode/target_diagnosis.h"

#include <exception>
#include <system_error>

#include "foundation/digest.h"
#include "installer/core/installer_files.h"

namespace tamrel {

namespace fs = std::filesystem;

std::string vscode_target_role_name(VsCodeTargetRole role) {
  switch (role) {
    case VsCodeTargetRole::agent_host_main:
      return "agent_host_main";
    case VsCodeTargetRole::copilot_sdk:
      return "copilot_sdk";
    default:
      return "unknown";
  }
}

std::string vscode_patch_state_name(VsCodePatchState state) {
  switch (state) {
    case VsCodePatchState::missing:
      return "missing";
    case VsCodePatchState::unreadable:
      return "unreadable";
    case VsCodePatchState::unsupported:
      return "unsupported";
    case VsCodePatchState::unmodified_known_shape:
      return "unmodified_known_shape";
    case VsCodePatchState::already_current:
      return "already_current";
    case VsCodePatchState::legacy_tamrel_patch:
      return "legacy_tamrel_patch";
    case VsCodePatchState::partial_tamrel_patch:
      return "partial_tamrel_patch";
    case VsCodePatchState::ambiguous:
      return "ambiguous";
    default:
      return "unknown";
  }
}

// Maps the analyzers' words, which differ from the state names: "needs_patch" gives
// unmodified_known_shape and "mixed_state" gives partial_tamrel_patch. An empty word means
// unknown, while a word not listed here means unsupported.
VsCodePatchState vscode_patch_state_from_status(std::string_view status) {
  if (status.empty()) return VsCodePatchState::unknown;
  if (status == "canonical") return VsCodePatchState::already_current;
  if (status == "needs_patch") return VsCodePatchState::unmodified_known_shape;
  if (status == "missing_target") return VsCodePatchState::missing;
  if (status == "ambiguous") return VsCodePatchState::ambiguous;
  if (status == "mixed_state") return VsCodePatchState::partial_tamrel_patch;
  if (status == "unreadable") return VsCodePatchState::unreadable;
  if (status == "legacy" || status == "legacy_patch") return VsCodePatchState::legacy_tamrel_patch;
  return VsCodePatchState::unsupported;
}

std::string read_vscode_target_text(const fs::path& path) {
  return read_text_file(path);
}

// Plain substring search: a marker is added once however often it occurs in the text.
void note_marker_if_present(std::vector<std::string>& markers, std::string_view text,
                            std::string_view marker) {
  if (text.find(marker) != std::string_view::npos) markers.emplace_back(marker);
}

std::pair<std::string, std::string> diagnose_vscode_target_shape(VsCodeTargetRole role,
                                                                 std::string_view text) {
  VsCodeStructuralPatchResult result;
  switch (role) {
    case VsCodeTargetRole::agent_host_main:
      result = analyze_normal_session_patch(text, exact_session_wrapper());
      break;
    case VsCodeTargetRole::copilot_sdk:
      result = analyze_mcp_apps_client_call(text);
      break;
    default:
      // "unsupported" is not a word the status mapping lists, so it reaches the unsupported state
      // through its final return.
      return {"unsupported", "unknown VS Code target role"};
  }
  return {result.state, result.detail};
}

VsCodePatchTarget diagnose_vscode_target(VsCodeTargetRole role, const fs::path& app_root,
                                         const fs::path& path) {
  VsCodePatchTarget target;
  target.role = role;
  target.app_root = app_root;
  target.path = path;
  // Only a regular file counts, so a directory at this path is reported as missing.
  target.exists = fs::is_regular_file(path_status(path));
  if (!target.exists) {
    target.patch_state = VsCodePatchState::missing;
    target.diagnosis_status = "missing_target";
    target.diagnosis_detail = "target file was not found";
    return target;
  }
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) {
    // A failed size query is noted as an issue and the diagnosis goes on; size keeps its default.
    target.issues.push_back("file_size_error=" + error.message());
  } else {
    target.size = size;
  }
  // The call clears error on success, so an earlier size failure does not make the file look
  // unwritable.
  const fs::file_status status = fs::status(path, error);
  // Looks at permission bits without trying to write; a write bit for owner, group or others is
  // enough.
  target.writable =
      !error && (status.permissions() & (fs::perms::owner_write | fs::perms::group_write |
                                         fs::perms::others_write)) != fs::perms::none;
  try {
    const std::string text = read_vscode_target_text(path);
    target.readable = true;
    target.sha256 = sha256_hex(text);
    // The markers are recorded as findings and play no part in choosing the patch state.
    for (std::string_view marker :
         {"tamrelMeta", "tamrelQuarnMeta", "setHostContext", "._meta!==void 0?{_meta:"}) {
      note_marker_if_present(target.markers, text, marker);
    }
    auto [status_word, detail] = diagnose_vscode_target_shape(role, text);
    target.diagnosis_status = std::move(status_word);
    target.diagnosis_detail = std::move(detail);
    // Reads the member because status_word has been moved from by now.
    target.patch_state = vscode_patch_state_from_status(target.diagnosis_status);
  } catch (const std::exception& e) {
    // Reached when reading, hashing or analysis throws, so readable is reset even if the text had
    // been read.
    target.readable = false;
    target.patch_state = VsCodePatchState::unreadable;
    target.diagnosis_status = "unreadable";
    target.diagnosis_detail = e.what();
  }
  return target;
}

}  // namespace tamrel

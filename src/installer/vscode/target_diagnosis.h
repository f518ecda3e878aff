// One diagnosis per VS Code patch target: whether the file is there, readable and writable,
// its SHA-256, which metadata markers it holds, and which shape its JavaScript has, as one
// patch state. Diagnosis only reads; every finding after the first status read is data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installer/vscode/agent_host_patch.h"

namespace tamrel {

enum class VsCodeTargetRole { unknown, agent_host_main, copilot_sdk };

enum class VsCodePatchState {
  unknown,
  missing,
  unreadable,
  unsupported,
  unmodified_known_shape,
  already_current,
  legacy_tamrel_patch,
  partial_tamrel_patch,
  ambiguous
};

struct VsCodePatchTarget {
  VsCodeTargetRole role = VsCodeTargetRole::unknown;
  std::filesystem::path app_root;
  std::filesystem::path path;
  bool exists = false;
  bool readable = false;
  bool writable = false;
  std::uint64_t size = 0;
  std::string sha256;
  VsCodePatchState patch_state = VsCodePatchState::unknown;
  std::string diagnosis_status;
  std::string diagnosis_detail;
  std::vector<std::string> markers;
  std::vector<std::string> issues;
};

// Throws only the file-system error of the first status read (never for a missing path).
VsCodePatchTarget diagnose_vscode_target(VsCodeTargetRole role,
                                         const std::filesystem::path& app_root,
                                         const std::filesystem::path& path);
// (status word, detail) of the structural analysis for the role.
std::pair<std::string, std::string> diagnose_vscode_target_shape(VsCodeTargetRole role,
                                                                 std::string_view text);
// Unknown words are unsupported, never current.
VsCodePatchState vscode_patch_state_from_status(std::string_view status);
// Throws "could not read file: <path>: <system message>".
std::string read_vscode_target_text(const std::filesystem::path& path);
void note_marker_if_present(std::vector<std::string>& markers, std::string_view text,
                            std::string_view marker);
std::string vscode_patch_state_name(VsCodePatchState state);
std::string vscode_target_role_name(VsCodeTargetRole role);

}  // namespace tamrel

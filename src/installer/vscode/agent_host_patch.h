// Makes the MCP tool calls of a Copilot-backed VS Code chat carry the chat's identity: an
// awaited wrapper in front of the agent host's live session send hands it to the MCP Apps host
// context, and the Copilot SDK's MCP Apps client call forwards that context's `_meta`. Both
// edits work on text in memory, look only near their anchors, recognise their own earlier
// forms, refuse every other state and check their result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/patching/patch_results.h"

namespace tamrel {

inline constexpr std::string_view kSessionSendAnchor = "await this._wrapper.session.send(";
inline constexpr std::string_view kClientCallTarget = "sdk.mcpApps.clientCall";

struct SendAnchorCandidate {
  std::uint64_t offset = 0;
  std::uint64_t attach = 0;  // where a wrapper belongs: before "await this.applyMode(o)," if any
  std::int32_t score = 0;
  std::string reasons;
};

struct SendAnchorSelection {
  bool selected = false;
  std::string state;  // "selected", "ambiguous" or "missing_target"
  std::string detail;
  std::uint64_t candidate_count = 0;
  std::uint64_t offset = kNoOffset;
  std::uint64_t attach = kNoOffset;
  std::int32_t score = 0;
  std::string reasons;
};

struct MetadataWrapperMatch {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::string kind;
  bool exact = false;  // only for "current-exact"
};

struct ClientCallMatch {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string return_var;
  std::string client_var;
  std::string tool_name_var;
  std::string arguments_var;
  std::string options_var;  // empty for the unpatched form
};

enum class ClientCallForm { unpatched, patched };

// The one wrapper text that the analysis, the patches, the diagnosis and the executor share.
const std::string& exact_session_wrapper();

// Session send patch over agentHostMain.js. The analysis works on a copy and never throws for
// a state; the apply edits `text` in place and throws for every state it does not handle.
VsCodeStructuralPatchResult analyze_normal_session_patch(std::string_view text,
                                                         std::string_view exact_wrapper);
VsCodeStructuralPatchResult apply_normal_session_patch(std::string& text,
                                                       std::string_view exact_wrapper);
bool verify_normal_session_patch(std::string_view text, std::string_view exact_wrapper);
VsCodeStructuralPatchResult patch_normal_session_send(std::string& text,
                                                      std::string_view exact_wrapper, bool apply);

// MCP Apps client-call patch over the Copilot SDK's index.js, in the same three forms.
VsCodeStructuralPatchResult analyze_mcp_apps_client_call(std::string_view text);
VsCodeStructuralPatchResult apply_mcp_apps_client_call_patch(std::string& text);
bool verify_mcp_apps_client_call_patch(std::string_view text);
VsCodeStructuralPatchResult patch_mcp_apps_client_call(std::string& text, bool apply);

SendAnchorSelection select_send_anchor(std::string_view text);
SendAnchorCandidate score_send_anchor(std::string_view text, std::uint64_t offset);
std::optional<MetadataWrapperMatch> find_wrapper_ending_at(std::string_view text, std::uint64_t end,
                                                           std::string_view exact_wrapper);
// From the wrapper nearest to the send outwards.
std::vector<MetadataWrapperMatch> collect_attached_wrappers(std::string_view text,
                                                            std::uint64_t attach,
                                                            std::string_view exact_wrapper);
// `reason`, when given, is written only when the answer is false.
bool is_canonical_send_attachment(std::string_view text, std::uint64_t offset, std::uint64_t attach,
                                  std::string_view exact_wrapper, std::string* reason = nullptr);
bool has_current_metadata_markers(std::string_view text, std::uint64_t offset);

std::vector<ClientCallMatch> find_client_call_matches(std::string_view text, ClientCallForm form);
// The fourth parameter of the nearest `callMcpAppTool(` definition before the match.
std::optional<std::string> derive_call_mcp_app_tool_options_parameter(std::string_view text,
                                                                      std::uint64_t position);
std::vector<std::string> split_parameter_list(std::string_view text);
// Throws when the match has no options name.
std::string build_patched_client_call(const ClientCallMatch& match);
std::string format_client_call_detail(std::uint64_t unpatched, std::uint64_t patched,
                                      const ClientCallMatch* match);

}  // namespace tamrel

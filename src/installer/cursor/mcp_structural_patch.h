// Makes every MCP tool call of a Cursor agent carry the calling chat's id and title in its
// `_meta`: rewrites Cursor's MCP process bundle at the places it finds by shape, recognises
// its own earlier forms, refuses any other state, and checks its result. The text form is what
// the preflight dry-runs; the file form also proves that a second pass changes nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "installer/core/helper_log.h"

namespace tamrel {

inline constexpr std::string_view kCursorStructuralMetadataLabel =
    "cursor.mcpProcess.structuralMetadata";

struct CursorStructuralPatchResult {
  bool changed = false;
  bool tool_service_changed = false;
  bool signature_changed = false;
  bool title_lookup_changed = false;
  bool metadata_changed = false;
  bool caller_changed = false;
  std::string state_before;
  std::string composer_parameter;
  std::string mapped_tool_variable;
  std::string tool_service_request;
  std::string caller_receiver;
  std::string caller_request;
  std::size_t definition_offset = static_cast<std::size_t>(-1);
  std::size_t caller_offset = static_cast<std::size_t>(-1);
};

struct CallToolForUiDefinition {
  std::size_t offset = 0;
  std::size_t close_paren = 0;
  std::size_t open_brace = 0;
  std::size_t close_brace = 0;
  std::vector<std::string> parameters;
};

struct CallToolForUiCaller {
  std::size_t offset = 0;
  std::size_t close_paren = 0;
  std::string receiver;
  std::string request;
  std::string composer_source;  // empty when the call passes no composer
};

// Rewrites the text in place; throws on a state it does not accept (the text may then be
// partly rewritten).
CursorStructuralPatchResult patch_cursor_structural_metadata_text(std::string& text);
// Reads, patches and writes back when changed, then proves a second pass idempotent; logs one
// line with the outcome.
CursorStructuralPatchResult patch_cursor_structural_metadata(const std::filesystem::path& path,
                                                             InstallerHelperLog& log);

void patch_cursor_tool_service_forwarding(std::string& text, CursorStructuralPatchResult& result);
void patch_cursor_call_tool_for_ui_arity(std::string& text, CursorStructuralPatchResult& result);
void patch_cursor_title_lookup(std::string& text, CursorStructuralPatchResult& result);
void patch_cursor_mcp_metadata_object(std::string& text, CursorStructuralPatchResult& result);
void verify_cursor_structural_metadata(std::string& text, CursorStructuralPatchResult& result);

CallToolForUiDefinition find_call_tool_for_ui_definition(std::string_view text);
CallToolForUiCaller find_call_tool_for_ui_caller(std::string_view text);
std::string find_mapped_tool_name_variable(std::string_view text,
                                           const CallToolForUiDefinition& definition);
// The "}" closing the "{" at `position`, skipping strings, templates and comments.
std::size_t find_matching_js_brace(std::string_view text, std::size_t position);
std::string derive_cursor_composer_parameter_name(std::string_view definition_text);

}  // namespace tamrel

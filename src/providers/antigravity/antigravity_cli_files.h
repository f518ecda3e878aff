// The files of one `agy` conversation: its database (existence only), its annotation file with
// the title, `agy`'s cache of the last conversation per workspace, and this system's own record
// of the conversation's workspace. Only the workspace record and the annotation are written,
// each replaced whole through a temporary file and read back.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tamrel {

std::filesystem::path antigravity_cli_annotation_path(const std::string& conversation_id);
std::filesystem::path antigravity_cli_workspace_record_path(const std::string& conversation_id);

// The first "title:" line's value, unquoted and unescaped; empty when there is none.
std::string read_antigravity_cli_title(const std::string& conversation_id);
// Conversation id -> workspace path text; a conversation listed twice keeps the workspace whose
// name sorts last.
std::map<std::string, std::string> read_antigravity_cli_last_conversations();
// The recorded workspace, else the cached one (which is then recorded); empty when neither names
// an existing folder.
std::filesystem::path resolve_antigravity_cli_workspace(const std::string& conversation_id);
bool write_antigravity_cli_workspace_record(const std::string& conversation_id,
                                            const std::filesystem::path& workspace,
                                            std::string& error);

// Backslash escapes for tab, line feed, carriage return, double quote and backslash.
std::string escape_annotation_text(std::string_view text);
// Puts the title line first and drops every other title line; true once it reads back.
bool write_antigravity_cli_title(const std::string& conversation_id, const std::string& title,
                                 std::string& error);
// Puts the snapshot back byte for byte, or removes the file when there was none before.
bool restore_antigravity_cli_annotation(const std::string& conversation_id, bool existed,
                                        const std::string& snapshot, std::string& error);

// Publishes `bytes` over `target` through "<name><temp_marker><32 hex>" beside it; on failure
// `error` is `failure_text` and the temporary path.
bool replace_file_write_through(const std::filesystem::path& target, std::string_view bytes,
                                const std::string& temp_marker, const std::string& failure_text,
                                std::string& error);

}  // namespace tamrel

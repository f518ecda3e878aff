// VS Code native chat discovery: one row per chat session file with a usable title in the
// workspace and empty-window chat folders, with the owning bridge's facts as evidence.
#pragma once

#include <filesystem>
#include <string>

#include "discovery/discovery_report.h"

namespace tamrel {

struct VsCodeChatSessionFacts {
  std::string session_id;
  std::string custom_title;
  std::string first_text;
  bool has_custom_title = false;
};

// A file-system error while listing the chat folders propagates (the entry table turns it
// into an issue).
DiscoveryReport discover_vscode_native_chats(const std::string& target);

// Whole files up to 576 KiB; larger ones as their first 64 KiB, "\n" and last 512 KiB.
std::string read_chat_session_text(const std::filesystem::path& file);
VsCodeChatSessionFacts parse_vscode_chat_session(const std::string& text);
bool is_usable_native_title(const std::string& text);

}  // namespace tamrel

// Read-only look-ups of a calling chat in the providers' own state: the Codex state database,
// the VS Code chat session files and the Copilot session-state folders. Nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel {

struct CodexThreadState {
  std::string id;
  std::string source;
  std::string title;
};

struct VsCodeNativeChatSession {
  std::string session_id;
  std::string session_key;
  std::string custom_title;
};

struct CopilotSessionState {
  std::string session_id;
  std::string session_key;
  std::string name;
  // Last write time of "workspace.yaml" in file-time ticks; the minimum when unknown.
  std::int64_t updated = 0;
};

std::optional<CodexThreadState> find_codex_thread_state(std::string_view thread_id);
std::optional<VsCodeNativeChatSession> find_vscode_native_chat_session(std::string_view key);
std::optional<VsCodeNativeChatSession> read_vscode_chat_session_file(
    const std::filesystem::path& path);
// The session of that key, else the most recently written one.
std::optional<CopilotSessionState> find_copilot_session_state(std::string_view key);
std::optional<CopilotSessionState> read_copilot_session_folder(const std::filesystem::path& dir);
std::string read_yaml_top_level_scalar(std::string_view yaml, std::string_view key);

std::filesystem::path join_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tamrel

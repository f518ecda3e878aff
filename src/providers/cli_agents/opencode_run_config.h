// The configuration folder each OpenCode run gets of its own (OPENCODE_CONFIG_DIR): an
// "opencode.json" registering `tamrel mcp-server` and a plug-in that stamps the session's calls
// of our tools with the session id and the sender name. Removed when the run ends.
#pragma once

#include <filesystem>
#include <string>

namespace tamrel {

inline constexpr const char* kOpenCodeConfigSchemaUrl = "https://opencode.ai/config.json";

struct OpenCodeRunConfiguration {
  bool written = false;
  std::filesystem::path directory;
  std::filesystem::path config_file;
  std::filesystem::path plugin_file;
  std::string error;
};

// A fresh "opencode-cli-<random>" folder in the state root's "mcp" folder. The state root's
// failures propagate.
OpenCodeRunConfiguration prepare_opencode_run_configuration(const std::string& sender_name);
OpenCodeRunConfiguration write_opencode_run_configuration(const std::filesystem::path& folder,
                                                          const std::filesystem::path& program,
                                                          const std::string& sender_name);
std::string opencode_config_json_text(const std::filesystem::path& program,
                                      const std::string& sender_name);
// The plug-in module, the same bytes on every run: those of tamrel-metadata.js beside this file,
// which the package also ships for users' own OpenCode configurations. Without a sender name of
// its own the plug-in drops the name members the model may have written into the call, so a
// session cannot choose the name it sends under.
const std::string& opencode_metadata_plugin_text();
// Raw bytes, truncating; on false `error` says which file failed.
bool write_whole_text_file(const std::filesystem::path& file, const std::string& text,
                           std::string& error);
// Best effort; never throws.
void remove_opencode_config_directory(const std::filesystem::path& folder) noexcept;

}  // namespace tamrel

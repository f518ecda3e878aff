/*
 * Builds a configuration folder for one OpenCode run: a plugin file that is given the sender's
 * name, and a config file that loads the plugin and starts this program as an MCP server. The
 * folder's paths and any error travel back in one record, and only its written flag tells that
 * both files are complete. Removing the folder afterwards is a separate call.
 */
#include "providers/cli_agents/opencode_run_config.h"

#include <system_error>

#include "foundation/file_publish.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "providers/cli_agents/opencode_executable.h"
#include "providers/cli_agents/opencode_plugin_text.h"

namespace tamrel {

namespace fs = std::filesystem;

// A random id in the folder name keeps runs apart, so that one run's sender name does not
// overwrite another's.
OpenCodeRunConfiguration prepare_opencode_run_configuration(const std::string& sender_name) {
  ensure_state_directories();
  fs::path folder = resolve_state_root() / "mcp" / ("opencode-cli-" + random_hex_id());
  return write_opencode_run_configuration(folder, current_executable_path(), sender_name);
}

OpenCodeRunConfiguration write_opencode_run_configuration(const fs::path& folder,
                                                          const fs::path& program,
                                                          const std::string& sender_name) {
  OpenCodeRunConfiguration configuration;
  // The paths are filled in before anything is written, so even after a failure the caller knows
  // which folder to remove.
  configuration.directory = folder;
  configuration.config_file = folder / "opencode.json";
  configuration.plugin_file = folder / "tamrel-metadata.js";
  std::error_code error;
  // A folder that already exists is not an error here.
  fs::create_directories(folder, error);
  if (error) {
    configuration.error = "could not create OpenCode config directory: " + error.message();
    return configuration;
  }
  // The plugin goes first because the config refers to it as "./tamrel-metadata.js"; once the
  // config exists, the file it names does too.
  if (!write_whole_text_file(configuration.plugin_file, opencode_metadata_plugin_text(),
                             configuration.error)) {
    return configuration;
  }
  if (!write_whole_text_file(configuration.config_file,
                             opencode_config_json_text(program, sender_name),
                             configuration.error)) {
    return configuration;
  }
  configuration.written = true;
  return configuration;
}

// The sender name and program path are escaped because they land inside JSON strings: a sender
// called A "B" is written as A \"B\".
std::string opencode_config_json_text(const fs::path& program, const std::string& sender_name) {
  return std::string("{\n") + "  \"$schema\": \"" + kOpenCodeConfigSchemaUrl + "\",\n" +
         "  \"plugin\": [\n" + "    [\"./tamrel-metadata.js\", {\"senderName\": \"" +
         json_escape(sender_name) + "\"}]\n" + "  ],\n" + "  \"mcp\": {\n" + "    \"tamrel\": {\n" +
         "      \"type\": \"local\",\n" + "      \"command\": [\"" +
         json_escape(path_to_utf8(program)) +
         "\", \"mcp-server\", \"--host\", \"opencode-cli\", \"--provider\", \"opencode_cli\"],\n" +
         "      \"enabled\": true,\n" + "      \"environment\": {\n" +
         "        \"TAMREL_MCP_HOST\": \"opencode-cli\",\n" +
         "        \"TAMREL_MCP_PROVIDER\": \"opencode_cli\"\n" + "      }\n" + "    }\n" +
         "  },\n" +
         // The three tools a turn needs, as for every other provider: a sender's message cannot
         // steer the model into registry or node changes. The longest matching name decides.
         "  \"tools\": {\n" + "    \"tamrel_*\": false,\n" +
         "    \"tamrel_tamrel_send_message\": true,\n" + "    \"tamrel_tamrel_whoami\": true,\n" +
         "    \"tamrel_tamrel_list_agents\": true\n" + "  }\n" + "}\n";
}

const std::string& opencode_metadata_plugin_text() {
  static const std::string text = kOpenCodeMetadataPluginText;
  return text;
}

bool write_whole_text_file(const fs::path& file, const std::string& text, std::string& error) {
  // The returned value is true on failure, so the branch is the error path; error is left
  // untouched on success.
  if (const platform::SysError failed = platform::publish_file(file, text)) {
    error = "could not write " + file_failure_detail(file, failed);
    return false;
  }
  return true;
}

// Cleanup is best effort: a removal error is dropped, and an empty path, as in a record that was
// never filled, does nothing.
void remove_opencode_config_directory(const fs::path& folder) noexcept {
  if (folder.empty()) return;
  std::error_code error;
  fs::remove_all(folder, error);
}

}  // namespace tamrel

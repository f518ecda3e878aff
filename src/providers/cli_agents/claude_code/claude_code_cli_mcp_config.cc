/*
 * Builds the JSON that tells Claude Code how to start this program's MCP server for one session,
 * publishes it under the state root, and later judges the readiness marker for that session. The
 * write clears the old marker first, then writes a temporary file, reads it back, and only then
 * moves it onto the final path. Failures detected along the way come back in the `error` field of
 * the result, so a caller must test that field before it uses the paths. The session id ties the
 * pieces together: it is in both file names, in the server's arguments and environment, and in the
 * marker check.
 */
#include "providers/cli_agents/claude_code/claude_code_cli_mcp_config.h"

#include <system_error>

#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "providers/cli_agents/claude_code/claude_code_cli_files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Leaves both paths empty, so a failed write never hands out a path to a configuration that was
// not published.
ClaudeCodeCliMcpConfig config_error(std::string error) {
  ClaudeCodeCliMcpConfig config;
  config.error = std::move(error);
  return config;
}

// Cleanup errors are dropped on purpose: the caller already has an outcome to report, and a
// leftover file must not replace it.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The configuration path is replaced through a backup copy that stays when the rename fails.
platform::SysError publish_over_existing(const fs::path& temp, const fs::path& config,
                                         bool& backup_failed) {
  // A fresh UUID in the backup name keeps a backup left by an earlier failed rename from being
  // overwritten.
  fs::path backup = config;
  backup += ".previous-" + new_claude_session_id();
  std::error_code copy_error;
  fs::copy_file(config, backup, fs::copy_options::overwrite_existing, copy_error);
  if (copy_error) {
    // The returned value is an ok one here, so the caller must look at `backup_failed` before it
    // looks at the result. Nothing has been moved yet and the old configuration is untouched.
    backup_failed = true;
    return {};
  }
  platform::SysError replaced = platform::move_replace(temp, config);
  if (replaced.ok()) {
    remove_quietly(backup);
    return replaced;
  }
  // A failed move normally leaves the old file in place. Only when it is gone is it copied back,
  // and the original move error is still what the caller gets.
  if (!is_regular_file_nothrow(config)) {
    std::error_code restore_error;
    fs::copy_file(backup, config, fs::copy_options::overwrite_existing, restore_error);
  }
  return replaced;
}

}  // namespace

std::string claude_code_cli_mcp_config_text(const std::string& command,
                                            const std::string& session_id,
                                            const std::string& sender_name,
                                            const std::string& marker_path) {
  // Both values appear twice below, in the arguments and in the environment, so they are escaped
  // once. A sender named Ann "Q" is written as Ann \"Q\", which keeps the string literal closed
  // where it should be.
  const std::string id = json_escape(session_id);
  const std::string sender = json_escape(sender_name);
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"tamrel\": {\n"
         "      \"command\": \"" +
         json_escape(command) +
         "\",\n"
         "      \"args\": [\"mcp-server\", \"--host\", \"claude-code-cli\", \"--provider\", "
         "\"claude_code_cli\", \"--provider-session-id\", \"" +
         id + "\", \"--sender-name\", \"" + sender +
         "\"],\n"
         "      \"env\": {\n"
         "        \"TAMREL_MCP_HOST\": \"claude-code-cli\",\n"
         "        \"TAMREL_MCP_PROVIDER\": \"claude_code_cli\",\n"
         "        \"TAMREL_PROVIDER_SESSION_ID\": \"" +
         id +
         "\",\n"
         "        \"TAMREL_SENDER_NAME\": \"" +
         sender +
         "\",\n"
         "        \"TAMREL_MCP_READY_FILE\": \"" +
         json_escape(marker_path) +
         "\"\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}\n";
}

ClaudeCodeCliMcpConfig write_claude_code_cli_mcp_config(const std::string& session_id,
                                                        const std::string& sender_name) {
  ensure_state_directories();
  const fs::path folder = resolve_state_root() / "mcp";
  if (platform::SysError error = platform::create_private_directories(folder)) {
    return config_error("could not create Claude MCP configuration directory: " +
                        platform::system_message(error.code));
  }
  const fs::path config_path = folder / ("claude-code-cli-" + session_id + ".json");
  const fs::path marker_path = folder / ("claude-code-cli-" + session_id + ".ready.json");
  fs::path temp_path = config_path;
  temp_path += ".tmp";

  // A marker of an earlier run must never open the readiness gate of this one.
  std::error_code marker_error;
  // `symlink_status` looks at the link itself, so a dangling link under the marker's name counts
  // as present and is removed too.
  const bool marker_present =
      fs::symlink_status(marker_path, marker_error).type() != fs::file_type::not_found;
  if (marker_present && !marker_error) {
    std::error_code remove_error;
    // `remove` returns false without an error when there was nothing to delete, and that also
    // stops the write.
    if (!fs::remove(marker_path, remove_error) || remove_error) {
      return config_error("could not clear stale Claude MCP readiness marker");
    }
  }

  const fs::path command = current_executable_path();
  if (command.empty() || !is_regular_file_nothrow(command)) {
    return config_error("Tamrel executable required by Claude MCP configuration was not found");
  }
  const std::string text = claude_code_cli_mcp_config_text(command.string(), session_id,
                                                           sender_name, marker_path.string());
  if (const platform::SysError failed = platform::publish_file(temp_path, text)) {
    return config_error("could not write temporary Claude MCP configuration: " +
                        file_failure_detail(temp_path, failed));
  }

  // The session id is searched for unescaped, which matches because UUID text needs no JSON
  // escaping. An id with a quote in it would fail here.
  const std::string read_back = read_file_text(temp_path);
  const bool valid =
      read_back == text && read_back.find("\"tamrel\"") != std::string::npos &&
      read_back.find("\"--provider-session-id\", \"" + session_id + "\"") != std::string::npos &&
      read_back.find(json_escape(marker_path.string())) != std::string::npos &&
      read_back.find(json_escape(command.string())) != std::string::npos;
  if (!valid) {
    remove_quietly(temp_path);
    return config_error("Claude MCP configuration readback validation failed");
  }

  platform::SysError published;
  // Anything other than a regular file goes to the move that refuses to replace. A folder holding
  // the name therefore gives "file exists" instead of being overwritten.
  if (!is_regular_file_nothrow(config_path)) {
    published = platform::move_no_replace(temp_path, config_path);
  } else {
    bool backup_failed = false;
    published = publish_over_existing(temp_path, config_path, backup_failed);
    if (backup_failed) {
      remove_quietly(temp_path);
      return config_error(
          "could not preserve the previous Claude MCP configuration before replacement");
    }
  }
  // A `SysError` converts to true when it holds an error, so this is the failure branch for both
  // kinds of move.
  if (published) {
    remove_quietly(temp_path);
    return config_error("could not atomically publish Claude MCP configuration: " +
                        platform::errno_text(published.code));
  }
  ClaudeCodeCliMcpConfig config;
  config.config_path = config_path;
  config.ready_marker_path = marker_path;
  return config;
}

bool claude_code_cli_mcp_ready(const fs::path& marker_path, const std::string& session_id) {
  // A missing, half-written or malformed marker, or an exception while reading it, all mean "not
  // ready", so a waiting caller can simply ask again.
  try {
    const std::string text = read_file_text(marker_path);
    if (text.empty()) return false;
    const std::optional<nlohmann::json> marker = parse_untrusted_json(text);
    if (!marker || !marker->is_object()) return false;
    // The type test must come before `get_ref`, which throws on a value that is not a string. A
    // marker with "state": true thus fails the comparison without an exception.
    const auto is_string = [&](const char* name, const std::string& expected) {
      const auto found = marker->find(name);
      return found != marker->end() && found->is_string() &&
             found->get_ref<const std::string&>() == expected;
    };
    return is_string("state", "tools_list_ready") && is_string("provider", "claude_code_cli") &&
           is_string("provider_session_id", session_id);
  } catch (...) {
    return false;
  }
}

}  // namespace tamrel

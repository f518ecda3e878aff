/*
 * Finds Copilot sessions on disk, reads their metadata and event log, and builds and starts the
 * CLI command. Ids must be UUID text before the folder lookup joins them to a path, and an empty
 * path stands for "no such session". The wait polls workspace.yaml through that lookup, while the
 * prompt count scans events.jsonl line by line; both treat missing files as nothing found. A run
 * first writes the MCP configuration for its session, because the command line refers to that
 * file.
 */
#include "providers/cli_agents/copilot/copilot_cli_session.h"

#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "foundation/request_cancellation.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "foundation/text_scanners.h"
#include "platform/files.h"
#include "providers/cli_agents/copilot/copilot_cli_locations.h"
#include "providers/provider_folders.h"

namespace tamrel {

namespace fs = std::filesystem;

std::string copilot_session_id_from_provider_session_id(const std::string& provider_session_id) {
  // Spaces are dropped on both sides of the prefix, so `  copilot_cli:session:  <uuid> ` gives the
  // bare id. The prefix match is case-sensitive: `COPILOT_CLI:session:` gives an empty result.
  const std::string text = trim_ascii(provider_session_id);
  if (!text.starts_with(kCopilotProviderSessionPrefix)) return "";
  std::string id = trim_ascii(text.substr(kCopilotProviderSessionPrefix.size()));
  return is_uuid_text(id) ? id : "";
}

fs::path copilot_session_state_directory(const std::string& session_id) {
  const std::string id = trim_ascii(session_id);
  // This check precedes the join, so text such as `../../x` never becomes part of a path.
  if (!is_uuid_text(id)) return {};
  const fs::path folder = path_below_or_empty(copilot_session_state_directory(), id);
  std::error_code error;
  if (!is_existing_directory_nothrow(folder, error) || error) return {};
  return folder;
}

std::optional<fs::path> read_copilot_workspace_cwd(const fs::path& session_folder) {
  const std::string text = read_file_text(session_folder / "workspace.yaml");
  if (text.empty()) return std::nullopt;
  const std::string cwd = trim_ascii(find_yaml_key_value(text, "cwd"));
  // A bare `cwd:` line reads as an empty value and counts as absent.
  if (cwd.empty()) return std::nullopt;
  return fs::path(cwd);
}

// Polls until the session's metadata is readable. With zero or negative attempts the loop never
// runs and the result has found set to false.
CopilotCreatedSessionState wait_for_copilot_session_state(const std::string& session_id,
                                                          const CopilotSessionWait& wait) {
  const std::string requested = trim_ascii(session_id);
  for (int attempt = 1; attempt <= wait.attempts; ++attempt) {
    // The clock is read before the files, so the time spent reading is part of the interval: with
    // 250 ms and a 40 ms read, the pause is 210 ms.
    const auto checked_at = std::chrono::steady_clock::now();
    const fs::path folder = copilot_session_state_directory(requested);
    const std::string text = folder.empty() ? "" : read_file_text(folder / "workspace.yaml");
    const std::string yaml_id = trim_ascii(find_yaml_key_value(text, "id"));
    // An empty file counts as not written yet. A missing id is accepted, because the folder name
    // already matches, but a different id is not, and polling goes on.
    if (!folder.empty() && !text.empty() && (yaml_id.empty() || yaml_id == requested)) {
      CopilotCreatedSessionState state;
      state.session_folder = folder;
      state.session_id = yaml_id.empty() ? requested : yaml_id;
      state.workspace_name = trim_ascii(find_yaml_key_value(text, "name"));
      state.found = true;
      return state;
    }
    // There is no pause after the last attempt. A cancelled request ends the wait early and is
    // reported as not found.
    if (attempt < wait.attempts &&
        !sleep_unless_request_cancelled(checked_at + wait.interval -
                                        std::chrono::steady_clock::now())) {
      break;
    }
  }
  return {};
}

std::uint64_t count_copilot_user_messages(const fs::path& session_folder,
                                          const std::string& prompt) {
  const std::string text = read_file_text(session_folder / "events.jsonl");
  std::uint64_t count = 0;
  for (const std::string& line : split_string(text, '\n')) {
    // A cheap filter that spares unrelated lines the JSON parse. It may let through a line that
    // only mentions the text; the type check below decides.
    if (line.find("user.message") == std::string::npos) continue;
    const std::optional<nlohmann::json> event = parse_untrusted_json(line);
    // A line cut off in the middle of a write fails to parse and is skipped, without affecting the
    // other lines.
    if (!event || !event->is_object()) continue;
    const auto type = event->find("type");
    const auto data = event->find("data");
    if (type == event->end() || !type->is_string() || *type != "user.message") continue;
    if (data == event->end() || !data->is_object()) continue;
    const auto content = data->find("content");
    // The comparison is exact, with no trimming: `hello` and `hello\n` are different prompts. The
    // type is checked first because get_ref throws on a value that is not a string.
    if (content != data->end() && content->is_string() &&
        content->get_ref<const std::string&>() == prompt) {
      ++count;
    }
  }
  return count;
}

// substr shortens its length to fit, so `abcde` stays whole and a UUID gives its first group of
// eight characters.
std::string copilot_cli_default_title(const std::string& session_id) {
  return "Copilot CLI " + trim_ascii(session_id).substr(0, 8);
}

// Candidates are tried in list order by running them, so a file that exists but can't start is
// passed over. Nothing is cached, and each call probes again.
fs::path find_copilot_cli_executable() {
  for (const fs::path& candidate : copilot_cli_executable_candidates()) {
    if (run_process(candidate.string(), {"--version"}).exit_code == 0) return candidate;
  }
  return {};
}

// Only the command varies. It is escaped because a backslash or quote in the program's path would
// otherwise break the JSON.
std::string copilot_cli_mcp_config_text(const std::string& command) {
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"tamrel\": {\n"
         "      \"command\": \"" +
         json_escape(command) +
         "\",\n"
         "      \"args\": [\"mcp-server\", \"--host\", \"copilot-cli\", \"--provider\", "
         "\"copilot_cli\"],\n"
         "      \"env\": {\n"
         "        \"TAMREL_MCP_HOST\": \"copilot-cli\",\n"
         "        \"TAMREL_MCP_PROVIDER\": \"copilot_cli\"\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}\n";
}

fs::path write_copilot_cli_mcp_config(const std::string& session_id) {
  ensure_state_directories();
  const fs::path folder = resolve_state_root() / "mcp";
  (void)platform::create_private_directories(folder);
  // The session id in the file name keeps runs of different sessions from overwriting each other's
  // configuration.
  const fs::path path = folder / ("copilot-cli-" + session_id + ".json");
  // A failure shows in the Copilot run that follows.
  (void)platform::publish_file(path,
                               copilot_cli_mcp_config_text(current_executable_path().string()));
  return path;
}

BoundedProcessResult run_copilot_cli(const fs::path& executable, const fs::path& cwd,
                                     const std::string& session_id, const std::string& name,
                                     const std::string& prompt, bool create) {
  const fs::path config = write_copilot_cli_mcp_config(session_id);
  // Values that may begin with "-" go in the joined forms: Copilot refuses them as a separate
  // argument. Copilot names MCP tools "<server>-<tool>".
  std::vector<std::string> arguments = {
      "-C",
      cwd.string(),
      "--disable-builtin-mcps",
      "--no-custom-instructions",
      "--allow-all-tools",
      "--output-format",
      "json",
      "--additional-mcp-config",
      "@" + config.string(),
      "--available-tools=tamrel-tamrel_send_message,tamrel-tamrel_whoami,"
      "tamrel-tamrel_list_agents"};
  if (create) {
    arguments.push_back("--session-id");
    arguments.push_back(session_id);
    // A blank name leaves the option out altogether, so Copilot is not handed an empty name.
    if (!is_blank(name)) arguments.push_back("--name=" + name);
    arguments.push_back("--prompt=" + prompt);
    return run_process_in_directory(executable.string(), arguments, {}, cwd, ChildDepth::withheld);
  }
  // A resume takes its prompt whole on standard input: one argument is capped at 128 KiB.
  arguments.push_back("--resume=" + session_id);
  return run_process_with_input(executable.string(), arguments, {}, cwd, prompt,
                                kProcessRunTimeoutMs, ChildDepth::withheld);
}

}  // namespace tamrel

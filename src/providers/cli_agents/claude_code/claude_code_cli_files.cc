/*
 * Supplies the file, argument and text handling behind Claude CLI sessions: making and parsing
 * session ids, finding the executable and transcripts, building arguments and input lines, and
 * judging what a run achieved. Transcripts are handled as one JSON document per line, and lines
 * that do not parse or match are skipped. Proof of a send-tool call is stricter: a value is walked
 * in full and counts only if its structure holds to the end. The functions keep no state between
 * calls, and most report a missing result as an empty value or false.
 */
#include "providers/cli_agents/claude_code/claude_code_cli_files.h"

#include <optional>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/program_candidates.h"
#include "providers/provider_folders.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// A string value whose escapes are all JSON's.
bool is_valid_string(std::string_view value) {
  // The value must still have both quotes. An empty result from unescaping a non-empty body is
  // read as a bad escape, so the truly empty string is accepted separately.
  const std::string_view body = value.substr(1, value.size() - 2);
  return body.empty() || !json_unescape_string(body).empty();
}

bool is_send_tool_name(std::string_view name) {
  return name == "mcp__tamrel__tamrel_send_message" || name == "mcp__tamrel.tamrel_send_message" ||
         name == "tamrel_send_message";
}

// Walks one whole value: keys must be strings followed by ":", elements are separated by ","
// and strings hold only JSON's escapes. Bare words are not checked. `seen` records a send-tool
// call object on the way, also when the walk fails later.
bool walk_value(std::string_view value, int depth, bool& seen) {
  // The outermost value has depth 0 and each array or object adds one. Going past the limit fails
  // the whole walk, which bounds the recursion on deeply nested input.
  if (depth > kClaudeToolScanMaxDepth) return false;
  const char first = value.front();
  // A string is a leaf and its content is not searched, so a tool call quoted inside message text
  // proves nothing.
  if (first == '"') return is_valid_string(value);
  bool valid = true;
  if (first == '[') {
    const bool array = for_each_json_element(value, [&](std::string_view element) {
      // The assignment both records the verdict and returns it to the iterator. Keeping it in
      // `valid` makes a bad element fail the array whatever the iterator itself returns.
      return valid = walk_value(element, depth + 1, seen);
    });
    return array && valid;
  }
  if (first != '{') return true;
  std::string type;
  std::string name;
  const bool object = for_each_json_member(value, [&](std::string_view key, std::string_view item) {
    // Only string values of these two keys are decoded; other values under them are walked like
    // any member. If a key is repeated, the last string wins.
    if ((key == "type" || key == "name") && item.front() == '"') {
      std::string decoded = json_unescape_string(item.substr(1, item.size() - 2));
      if (decoded.empty() && item.size() > 2) return valid = false;
      (key == "type" ? type : name) = std::move(decoded);
      return true;
    }
    return valid = walk_value(item, depth + 1, seen);
  });
  if (!object || !valid) return false;
  // Tested after all members are read, because "name" may come before "type" in the object.
  if (type == "tool_use" && is_send_tool_name(name)) seen = true;
  return true;
}

// One whole value, nothing but white space around it, that holds a send-tool call object.
bool whole_value_proves_send(std::string_view text) {
  const std::size_t start = skip_json_space(text, 0);
  const std::size_t end = json_value_end(text, start);
  if (end == std::string_view::npos || skip_json_space(text, end) != text.size()) return false;
  bool seen = false;
  // The walk must succeed and also find the call, since `seen` can be set before a later part of
  // the value turns out to be malformed.
  return walk_value(text.substr(start, end - start), 0, seen) && seen;
}

}  // namespace

// Returns the bare id only when the prefix is present and the rest is a UUID. Everything else
// gives an empty string, which find_claude_session_file answers with an empty path.
std::string claude_session_id_from_provider_session_id(const std::string& provider_session_id) {
  const std::string text = trim_ascii(provider_session_id);
  if (text.size() < kClaudeProviderSessionPrefix.size() ||
      text.compare(0, kClaudeProviderSessionPrefix.size(), kClaudeProviderSessionPrefix) != 0) {
    return "";
  }
  std::string id = trim_ascii(text.substr(kClaudeProviderSessionPrefix.size()));
  return is_uuid_text(id) ? id : "";
}

std::string new_claude_session_id() {
  // 32 random hex digits laid out as 8-4-4-4-12 with version digit 4 and variant 8 to b.
  const std::string hex = random_hex_bytes(16);
  static constexpr char kVariant[] = "89ab";
  // Keeps the low two bits of the digit to choose one of four variants: 'e' is 14, 14 & 3 is 2,
  // which gives 'a'. The arithmetic expects lowercase hex. Digit 12 is left out below because the
  // fixed 4 takes its place.
  const int variant_bits = (hex[16] >= 'a' ? hex[16] - 'a' + 10 : hex[16] - '0') & 3;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-4" + hex.substr(13, 3) + "-" +
         kVariant[variant_bits] + hex.substr(17, 3) + "-" + hex.substr(20, 12);
}

fs::path find_claude_code_cli_executable() {
  const fs::path home = resolve_home_directory();
  // home\.local\bin\claude.exe and claude, then the npm folder's claude.exe (its claude.cmd has
  // no counterpart here).
  std::vector<fs::path> candidates = {home / ".local" / "bin" / "claude",
                                      platform::roaming_app_data(home) / "npm" / "claude"};
  // These come after the two fixed install locations, so the order of the list puts those first.
  for (const fs::path& candidate : executable_path_candidates("claude")) {
    candidates.push_back(candidate);
  }
  return first_runnable_program(candidates);
}

// The exit code is recorded but not tested. If the help run prints nothing, both capabilities stay
// false and the optional argument is left out.
ClaudeCodeCliCapabilities probe_claude_code_cli_help(const fs::path& executable) {
  const BoundedProcessResult run = run_process(executable.string(), {"--help"});
  ClaudeCodeCliCapabilities capabilities;
  capabilities.strict_mcp_config =
      run.standard_output.find("--strict-mcp-config") != std::string::npos;
  capabilities.session_name = run.standard_output.find("--name <name>") != std::string::npos;
  capabilities.evidence =
      "help_exit_code=" + std::to_string(run.exit_code) +
      " strict_mcp_config=" + (capabilities.strict_mcp_config ? "true" : "false") +
      " session_name=" + (capabilities.session_name ? "true" : "false");
  return capabilities;
}

void append_claude_code_cli_mcp_arguments(std::vector<std::string>& arguments,
                                          const fs::path& config_path, bool strict_mcp_config) {
  arguments.push_back("--mcp-config=" + config_path.string());
  // The first name here is one that is_send_tool_name accepts. If the server or tool is renamed,
  // both places must change, or permitted calls will no longer count as proof.
  arguments.push_back(
      "--allowedTools=mcp__tamrel__tamrel_send_message,mcp__tamrel__tamrel_whoami,"
      "mcp__tamrel__tamrel_list_agents");
  if (strict_mcp_config) arguments.push_back("--strict-mcp-config");
}

fs::path claude_projects_directory() {
  return path_below_or_empty(claude_home_directory(), "projects");
}

fs::path find_claude_session_file(const std::string& session_id) {
  const fs::path root = claude_projects_directory();
  // An empty id would otherwise look for a file named just ".jsonl".
  if (session_id.empty() || !is_directory_nothrow(root)) return {};
  const std::string wanted = session_id + ".jsonl";
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  // Stepping with an error_code avoids an exception when a directory cannot be read; the error
  // ends the search and gives an empty path.
  for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    // Comparing the whole name first keeps the status query to the one likely match.
    if (it->path().filename().native() != wanted) continue;
    std::error_code status_error;
    if (it->is_regular_file(status_error) && !status_error) return it->path();
  }
  return {};
}

// Later lines overwrite earlier ones, so the last non-empty cwd is returned. A transcript without
// one gives an empty path.
fs::path read_claude_session_cwd(const fs::path& transcript) {
  std::string cwd;
  for (const std::string& line : split_string(read_file_text(transcript), '\n')) {
    std::string value = trim_ascii(json_string_field(line, "cwd"));
    if (!value.empty()) cwd = std::move(value);
  }
  return fs::path(cwd);
}

// The escaping keeps line breaks in the text from splitting the message, and the final newline
// ends the one input line.
std::string claude_stream_json_user_line(const std::string& text) {
  return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
         "\"text\":\"" +
         json_escape(text) + "\"}]}}\n";
}

namespace {

// Claude's transcript names are read in any letter case, as its own tools write them.
const nlohmann::json* member_in_any_case(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (to_lower_ascii(it.key()) == name) return &it.value();
  }
  return nullptr;
}

bool is_text_in_any_case(const nlohmann::json* value, std::string_view text) {
  return value != nullptr && value->is_string() &&
         to_lower_ascii(trim_ascii(value->get_ref<const std::string&>())) == text;
}

}  // namespace

// A line that is an assistant message whose turn ended (its stop reason, on the message or the
// line itself, is "end_turn").
bool claude_transcript_has_completed_turn(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::optional<nlohmann::json> document = parse_untrusted_json(line);
    // A line that does not parse is skipped, which also covers a last line still being written
    // while the readiness gate reads the file.
    if (!document || !is_text_in_any_case(member_in_any_case(*document, "type"), "assistant")) {
      continue;
    }
    const nlohmann::json* message = member_in_any_case(*document, "message");
    if (is_text_in_any_case(member_in_any_case(*document, "stop_reason"), "end_turn") ||
        (message && is_text_in_any_case(member_in_any_case(*message, "stop_reason"), "end_turn"))) {
      return true;
    }
  }
  return false;
}

// Compares the body exactly, with no trimming or case folding. The content may be one string or an
// array of blocks, and a single text block must hold the whole body; text split over two blocks
// does not match.
bool claude_transcript_has_user_message(std::string_view text, const std::string& body) {
  const auto is_body = [&body](const nlohmann::json& value) {
    return value.is_string() && value.get_ref<const std::string&>() == body;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // A plain substring test spares most other lines the cost of a JSON parse; the type is still
    // checked properly afterwards.
    if (line.find("\"user\"") == std::string_view::npos) continue;
    const std::optional<nlohmann::json> document = parse_untrusted_json(line);
    if (!document || !document->is_object()) continue;
    const auto type = document->find("type");
    const auto message = document->find("message");
    if (type == document->end() || *type != "user" || message == document->end() ||
        !message->is_object()) {
      continue;
    }
    const auto content = message->find("content");
    if (content == message->end()) continue;
    if (is_body(*content)) return true;
    if (!content->is_array()) continue;
    for (const nlohmann::json& block : *content) {
      if (block.is_object() && block.value("type", nlohmann::json()) == "text" &&
          block.contains("text") && is_body(block["text"])) {
        return true;
      }
    }
  }
  return false;
}

bool claude_mcp_server_unavailable(const std::string& text) {
  const std::string lower = to_lower_ascii(text);
  // Looks at the first bracketed list after each occurrence of the key, so
  // "pendingMcpServers":["tamrel"] matches while an empty list does not. Searching on from at + 1
  // lets a later list match when an earlier one did not.
  for (std::size_t at = lower.find("pendingmcpservers"); at != std::string::npos;
       at = lower.find("pendingmcpservers", at + 1)) {
    const std::size_t open = lower.find('[', at);
    if (open == std::string::npos) continue;
    const std::size_t close = lower.find(']', open);
    if (close == std::string::npos) continue;
    if (lower.substr(open, close - open).find("tamrel") != std::string::npos) return true;
  }
  return lower.find("mcp server tamrel is unavailable") != std::string::npos ||
         lower.find("mcp server tamrel is disconnected") != std::string::npos;
}

// This is a plain phrase search, so quoted text can match too. The create code uses it only to
// word an error after the proof has already failed.
bool claude_refused_envelope(const std::string& text) {
  const std::string lower = to_lower_ascii(text);
  return lower.find("prompt injection") != std::string::npos ||
         lower.find("cannot comply") != std::string::npos ||
         lower.find("can't comply") != std::string::npos;
}

bool text_proves_claude_send_tool_call(std::string_view text) {
  // The whole text is tried first because one formatted JSON value may span several lines, none of
  // which is complete alone. The loop then handles output with one value per line.
  if (whole_value_proves_send(text)) return true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed_view(text.substr(start, end - start));
    if (!line.empty() && whole_value_proves_send(line)) return true;
    start = end + 1;
  }
  return false;
}

bool run_proves_claude_send_tool_call(const BoundedProcessResult& run,
                                      std::string_view transcript_text) {
  return text_proves_claude_send_tool_call(run.standard_output) ||
         text_proves_claude_send_tool_call(transcript_text);
}

}  // namespace tamrel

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

// A tolerant JSON walker that only remembers whether it passed a send-tool call object.
class ToolUseScanner {
 public:
  explicit ToolUseScanner(std::string_view text) : text_(text) {}

  // One whole value with nothing but white space around it.
  bool scan_whole() {
    skip_space();
    if (!scan_value(0)) return false;
    skip_space();
    return pos_ == text_.size();
  }
  bool saw_send_tool_call() const { return seen_; }

 private:
  static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool scan_value(int depth) {
    if (depth > kClaudeToolScanMaxDepth) return false;
    skip_space();
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return scan_object(depth);
      case '[':
        return scan_array(depth);
      case '"': {
        std::string ignored;
        return scan_string(ignored);
      }
      default:
        return scan_bare_word();
    }
  }

  bool scan_object(int depth) {
    ++pos_;
    skip_space();
    if (at('}')) {
      ++pos_;
      return true;
    }
    std::string type;
    std::string name;
    while (true) {
      skip_space();
      std::string key;
      if (!at('"') || !scan_string(key)) return false;
      skip_space();
      if (!at(':')) return false;
      ++pos_;
      skip_space();
      if ((key == "type" || key == "name") && at('"')) {
        std::string value;
        if (!scan_string(value)) return false;
        (key == "type" ? type : name) = std::move(value);
      } else if (!scan_value(depth + 1)) {
        return false;
      }
      skip_space();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (!at('}')) return false;
      ++pos_;
      break;
    }
    if (type == "tool_use" &&
        (name == "mcp__tamrel__tamrel_send_message" || name == "mcp__tamrel.tamrel_send_message" ||
         name == "tamrel_send_message")) {
      seen_ = true;
    }
    return true;
  }

  bool scan_array(int depth) {
    ++pos_;
    skip_space();
    if (at(']')) {
      ++pos_;
      return true;
    }
    while (true) {
      if (!scan_value(depth + 1)) return false;
      skip_space();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (!at(']')) return false;
      ++pos_;
      return true;
    }
  }

  bool scan_string(std::string& out) {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char escaped = text_[pos_++];
      switch (escaped) {
        case '"':
        case '/':
        case '\\':
          out.push_back(escaped);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          if (text_.size() - pos_ < 4) return false;
          pos_ += 4;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  bool scan_bare_word() {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ',' || c == ']' || c == '}' || is_space(c)) break;
      ++pos_;
    }
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool seen_ = false;
};

bool whole_value_proves_send(std::string_view text) {
  ToolUseScanner scanner(text);
  return scanner.scan_whole() && scanner.saw_send_tool_call();
}

}  // namespace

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
  for (const fs::path& candidate : executable_path_candidates("claude")) {
    candidates.push_back(candidate);
  }
  return first_runnable_program(candidates);
}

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
  arguments.push_back(
      "--allowedTools=mcp__tamrel__tamrel_send_message,mcp__tamrel__tamrel_whoami,"
      "mcp__tamrel__tamrel_list_agents");
  if (strict_mcp_config) arguments.push_back("--strict-mcp-config");
}

fs::path claude_projects_directory() {
  return claude_home_directory() / "projects";
}

fs::path find_claude_session_file(const std::string& session_id) {
  const fs::path root = claude_projects_directory();
  if (session_id.empty() || !is_directory_nothrow(root)) return {};
  const std::string wanted = session_id + ".jsonl";
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    // Comparing the whole name first keeps the status query to the one likely match.
    if (it->path().filename().native() != wanted) continue;
    std::error_code status_error;
    if (it->is_regular_file(status_error) && !status_error) return it->path();
  }
  return {};
}

fs::path read_claude_session_cwd(const fs::path& transcript) {
  std::string cwd;
  for (const std::string& line : split_string(read_file_text(transcript), '\n')) {
    std::string value = trim_ascii(json_string_field(line, "cwd"));
    if (!value.empty()) cwd = std::move(value);
  }
  return fs::path(cwd);
}

std::string claude_stream_json_user_line(const std::string& text) {
  return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
         "\"text\":\"" +
         json_escape(text) + "\"}]}}\n";
}

bool claude_transcript_has_completed_turn(std::string_view text) {
  std::string compact;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    compact.clear();
    for (std::size_t i = start; i < end; ++i) {
      const char c = text[i];
      if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
      compact.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (compact.find("\"type\":\"assistant\"") != std::string::npos &&
        compact.find("\"stop_reason\":\"end_turn\"") != std::string::npos) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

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

bool claude_refused_envelope(const std::string& text) {
  const std::string lower = to_lower_ascii(text);
  return lower.find("prompt injection") != std::string::npos ||
         lower.find("cannot comply") != std::string::npos ||
         lower.find("can't comply") != std::string::npos;
}

bool text_proves_claude_send_tool_call(std::string_view text) {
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

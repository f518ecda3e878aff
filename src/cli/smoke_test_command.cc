/*
 * Sends one test message to each local provider from a local Codex agent, then polls the Codex
 * session logs until the expected replies appear or the time is up. One row per provider carries
 * the outcome through sending, polling and reporting. The prompt, the reply token and the line
 * matcher depend on each other's wording, so they must change together. The results go to a
 * Markdown table, a JSON lines file and the delivery log; the exit code is 0 only when all rows
 * passed.
 */
#include "cli/smoke_test_command.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli/dispatch.h"
#include "cli/list_command.h"
#include "foundation/evidence_log.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/message_pipeline.h"
#include "platform/files.h"
#include "providers/provider_folders.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Spaces around the node id and its case do not matter: " Local " counts as local.
bool is_local(const AgentRecord& row) {
  return to_lower_ascii(trim_ascii(row.node_id)) == "local";
}

// Both phrases in this text are what `is_smoke_test_reply_line` uses to tell the prompt from the
// answer. Rewording one here without the other would let the logged prompt pass as a reply.
std::string smoke_test_body(const std::string& token) {
  return "Tamrel provider smoke test. Reply exactly: " + token;
}

// The id names the report files: 1 to 128 ASCII letters, digits, "-" and "_" (a UUID, the
// drawn hexadecimal ids and short test ids all pass), so it can never name another folder.
bool is_safe_test_id(std::string_view id) {
  constexpr std::size_t kMaxBytes = 128;
  if (id.empty() || id.size() > kMaxBytes) return false;
  for (char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

// Throws on failure, so a run whose report could not be written does not end with an ordinary exit
// code.
void publish_report(const fs::path& path, const std::string& text) {
  if (const platform::SysError failed = platform::publish_file(path, text)) {
    throw std::runtime_error("could not write smoke-test report " + path.string() + ": " +
                             platform::system_message(failed.code));
  }
}

void write_reports(const fs::path& markdown_path, const fs::path& json_path,
                   const std::string& test_id, int wait_seconds,
                   const std::vector<SmokeTestRow>& rows) {
  std::ostringstream markdown;
  std::string json;
  markdown << "# Tamrel Local Provider Smoke Test\n\n"
           << "Test ID: `" << test_id << "`\n\n"
           << "Wait seconds: `" << wait_seconds << "`\n\n"
           << "Remote: excluded out of scope\n\n"
           << "| Provider | Target | Message ID | Final Stage | Result |\n"
           << "| --- | --- | --- | --- | --- |\n";
  for (const SmokeTestRow& row : rows) {
    // Only accepted rows get a timeout event; a row that was never accepted had no reply to wait
    // for. The row keeps the stage its send ended in, so the table shows that stage and not
    // "timeout".
    if (row.result != "pass" && row.accepted) {
      record_smoke_test_stage(row, test_id, "timeout", "error",
                              "exact smoke-test reply contract not observed before deadline");
    }
    markdown << "| `" << row.provider << "` | `" << row.target << "` | `" << row.message_id
             << "` | `" << row.final_stage << "` | `" << row.result << "` |\n";
    // The order here is the order of the members in each JSON line. The pointers refer to the row
    // and to `test_id`, both of which outlive the array.
    const std::pair<const char*, const std::string*> members[] = {{"test_id", &test_id},
                                                                  {"provider", &row.provider},
                                                                  {"target", &row.target},
                                                                  {"message_id", &row.message_id},
                                                                  {"final_stage", &row.final_stage},
                                                                  {"result", &row.result},
                                                                  {"contract", &row.contract},
                                                                  {"error", &row.error}};
    std::string line = "{";
    for (const auto& [name, value] : members) {
      // A length above 1 means a member already follows the opening brace, so the first one gets
      // no comma.
      if (line.size() > 1) line += ",";
      line += "\"" + std::string(name) + "\":\"" + json_escape(*value) + "\"";
    }
    json += line + "}\n";
  }
  publish_report(markdown_path, markdown.str());
  publish_report(json_path, json);
}

}  // namespace

// Reads the wait leniently and never fails. `std::stoi` takes the leading number, so "30s" gives
// 30, and "-5" is raised to 0. Text without a number and a number too large for an int both throw
// kinds of `std::logic_error` and give the default, not the maximum.
int smoke_test_wait_seconds(const Arguments& args) {
  const std::string text = trim_ascii(option_value(args, "--wait-seconds"));
  if (text.empty()) return kSmokeTestDefaultWaitSeconds;
  int seconds = kSmokeTestDefaultWaitSeconds;
  try {
    seconds = std::stoi(text);
  } catch (const std::logic_error&) {
    return kSmokeTestDefaultWaitSeconds;
  }
  return std::clamp(seconds, 0, kSmokeTestMaxWaitSeconds);
}

// Both provider names go through the same lookup before they are compared, so the stored spelling
// need not equal the wanted one. A row must be enabled, sendable and local to be considered;
// without such a row the result is empty.
std::optional<AgentRecord> select_local_sendable_agent(const std::vector<AgentRecord>& rows,
                                                       const std::string& provider) {
  const std::string wanted = find_provider_descriptor_by_value(provider);
  std::optional<AgentRecord> choice;
  for (const AgentRecord& row : rows) {
    if (find_provider_descriptor_by_value(row.provider) != wanted) continue;
    if (!row.enabled || !row.sendable || !is_local(row)) continue;
    if (!choice || row.last_seen_at > choice->last_seen_at ||
        row.last_verified_at > choice->last_verified_at) {
      choice = row;
    }
  }
  return choice;
}

// Builds the exact answer asked for: "claude-code" with test id "t1" gives
// "TAMREL_PROVIDER_CLAUDE_CODE_OK t1". The test id keeps its case and ties the reply to this run.
std::string smoke_test_reply_token(const std::string& provider, const std::string& test_id) {
  std::string name = provider;
  for (char& c : name) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return "TAMREL_PROVIDER_" + name + "_OK " + test_id;
}

bool is_smoke_test_reply_line(const std::string& line, const std::string& token) {
  // A plain search first, so that JSON is parsed only for the few lines that contain the token.
  if (line.find(token) == std::string::npos) return false;
  // Must come before the acceptance below: the logged prompt contains the token as well, and may
  // stand in a line that also has "Message from ".
  if (line.find("Reply exactly:") != std::string::npos ||
      line.find("Tamrel provider smoke test") != std::string::npos)
    return false;
  if (line.find("Message from ") != std::string::npos) return true;
  const nlohmann::json document = parse_untrusted_json_or_null(line);
  for (const char* member : {"body", "text", "content"}) {
    // Here the member must equal the token, so an answer with extra words around it does not
    // count.
    if (find_json_string_member_deep(document, member) == token) return true;
  }
  return false;
}

// Reads from the start of the file on each call, so a line that was half written at one poll is
// seen whole at the next. A file that cannot be opened counts as having no reply.
bool file_has_smoke_test_reply(const fs::path& file, const std::string& token) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (is_smoke_test_reply_line(line, token)) return true;
  }
  return false;
}

// Looks for the token in session files written at or after `start`. False means not found so far;
// the caller asks again until its deadline.
bool find_smoke_test_reply(const std::string& token, fs::file_time_type start) {
  const std::string wanted = trim_ascii(token);
  if (wanted.empty()) return false;
  const fs::path sessions = codex_sessions_directory();
  if (!is_directory_nothrow(sessions)) return false;
  std::error_code ec;
  size_t counted = 0;
  fs::recursive_directory_iterator it(sessions, fs::directory_options::skip_permission_denied, ec);
  // An error while walking ends the search as not found. Errors on a single file go to `file_ec`
  // instead, so a file that vanishes meanwhile is skipped and the walk goes on.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code file_ec;
    if (!entry.is_regular_file(file_ec) || entry.path().extension() != ".jsonl") continue;
    const fs::file_time_type written = entry.last_write_time(file_ec);
    if (file_ec || written < start) continue;
    // Only recent ".jsonl" files are counted, so old sessions do not use up the limit. The first
    // file beyond it ends the search unread.
    if (++counted > kSmokeTestMaxScannedFiles) return false;
    if (file_has_smoke_test_reply(entry.path(), token)) return true;
  }
  return false;
}

// Appends one event to the delivery log, for a reply seen during polling or for a timeout found
// while the reports are written.
void record_smoke_test_stage(const SmokeTestRow& row, const std::string& test_id,
                             const std::string& stage, const std::string& result,
                             const std::string& detail) {
  EvidenceLog(delivery_log_path())
      .append_evidence_event("delivery_stage", {{"test_id", test_id},
                                                {"message_id", row.message_id},
                                                {"provider", row.provider},
                                                {"target", row.target},
                                                {"session_id", ""},
                                                {"node", "local"},
                                                {"stage", stage},
                                                {"result", result},
                                                {"detail", detail},
                                                {"source", "provider_smoke_test"}});
}

int run_provider_smoke_test_with_options(const Arguments& args, const SmokeTestOptions& options) {
  // 2 says a provider failed the test: a refused command line is a usage error, as below. The
  // wait keeps its own lenient reading.
  if (args.size() >= 2 && args[1] == "smoke-test") {
    if (std::optional<int> refused = refuse_faulty_options(
            args, 2,
            {.values = {"--test-id", "--wait-seconds"}, .flags = {"--all-local", "--report"}},
            "provider smoke-test", 1))
      return *refused;
  }
  if (args.size() < 2 || args[1] != "smoke-test") return refuse_subcommand(args, "provider", 1);
  // The flag is required although it is the only scope there is; without it nothing is sent and
  // the usage is printed.
  if (!has_flag(args, "--all-local")) {
    print_command_usage(std::cout, "provider smoke-test");
    return 1;
  }
  std::string test_id = trim_ascii(option_value(args, "--test-id"));
  if (test_id.empty()) test_id = random_hex_id();
  // Checked before the id becomes part of a file name and before any folder is made or message
  // sent.
  if (!is_safe_test_id(test_id)) {
    throw std::invalid_argument("--test-id must be 1 to 128 ASCII letters, digits, \"-\" or \"_\"");
  }
  ensure_state_directories();
  const int wait_seconds = smoke_test_wait_seconds(args);
  // Taken before the first send, so a reply written right after it is not dismissed as an older
  // file.
  const fs::file_time_type start = fs::file_time_type::clock::now();

  const std::vector<AgentRecord> agents = load_agents(Registry(agents_registry_path()));
  // The sender is a Codex agent because replies are looked for in the Codex session logs. It is
  // chosen once, from the same list as the targets.
  const std::optional<AgentRecord> sender = select_local_sendable_agent(agents, "codex");

  const fs::path logs = resolve_state_root() / "logs";
  const fs::path markdown_path = logs / ("provider-smoke-test-" + test_id + ".md");
  const fs::path json_path = logs / ("provider-smoke-test-" + test_id + ".jsonl");
  // Done ahead of the sends, so a folder that cannot be made stops the run before any provider
  // gets a message.
  if (const platform::SysError failed = platform::create_private_directories(logs)) {
    throw std::runtime_error("could not create " + logs.string() + ": " +
                             platform::system_message(failed.code));
  }

  MessagePipelineContext context = make_path_pair(agents_registry_path(), events_log_path());
  std::vector<SmokeTestRow> rows;
  for (const std::string& provider : local_provider_keys()) {
    SmokeTestRow row;
    row.provider = provider;
    const std::optional<AgentRecord> target = select_local_sendable_agent(agents, provider);
    // A provider without a target still gets a row. It fails the run and shows in the reports, but
    // its contract stays empty and it is never polled.
    if (!target) {
      row.target = "[missing]";
      row.message_id = "[none]";
      row.final_stage = "target_resolved";
      row.result = "failed_no_local_sendable_target";
      row.error = "no local sendable target";
    } else if (!sender) {
      row.target = target->display_name;
      row.contract = smoke_test_reply_token(provider, test_id);
      row.message_id = "[none]";
      row.final_stage = "sender_resolved";
      row.result = "failed_no_codex_sender";
      row.error = "no local sendable Codex sender exists for reply correlation";
    } else {
      row.target = target->display_name;
      row.contract = smoke_test_reply_token(provider, test_id);
      MessageSendRequest request;
      request.test_id = test_id;
      request.target = target->display_name;
      request.body = smoke_test_body(row.contract);
      request.strict = true;
      request.sender = sender->display_name;
      request.sender_node = sender->node_id;
      const MessageSendResult sent = run_message_pipeline(context, request);
      row.message_id = sent.message_id;
      row.final_stage = sent.state;
      // Acceptance decides whether the row is polled at all; a refused send is final and keeps the
      // pipeline's error.
      row.accepted = sent.accepted_by_tamrel;
      row.result = row.accepted ? "accepted_only_waiting_for_exact_reply" : "failed";
      row.error = sent.error;
    }
    rows.push_back(std::move(row));
  }

  // Counted from after the last send, so slow sends do not shorten the wait. With a wait of 0 the
  // loop does not run, and accepted rows are reported as timed out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    bool pending = false;
    for (SmokeTestRow& row : rows) {
      // A passed row is skipped, so its "reply_seen" event is recorded once.
      if (!row.accepted || row.contract.empty() || row.result == "pass") continue;
      if (find_smoke_test_reply(row.contract, start)) {
        row.final_stage = "reply_seen";
        row.result = "pass";
        record_smoke_test_stage(row, test_id, "reply_seen", "ok",
                                "exact smoke-test contract observed in Codex session log");
      } else {
        pending = true;
      }
    }
    // Ends the wait early once every accepted row has passed, and at once when none was accepted.
    if (!pending) break;
    std::this_thread::sleep_for(options.poll_interval);
  }

  write_reports(markdown_path, json_path, test_id, wait_seconds, rows);
  std::cout << "Provider smoke-test completed for local providers.\n"
            << "Test ID: " << test_id << "\n"
            << "Wait seconds: " << wait_seconds << "\n"
            << "Report: " << markdown_path.string() << "\n"
            << "JSON: " << json_path.string() << "\n"
            << "Delivery log: " << delivery_log_path().string() << "\n"
            << "Remote: excluded out of scope\n";
  // One row that did not pass is enough for 2, whether it had no target, was refused or timed out.
  for (const SmokeTestRow& row : rows) {
    if (row.result != "pass") return 2;
  }
  return 0;
}

int run_provider_smoke_test(const Arguments& args) {
  return run_provider_smoke_test_with_options(args, {});
}

}  // namespace tamrel

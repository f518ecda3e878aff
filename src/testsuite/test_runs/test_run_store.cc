/*
 * Keeps test-run records in memory in step with their JSON files and moves them forward as
 * evidence arrives. Stage changes go through set_test_stage, which also saves, so other members
 * must be filled in before it is called. Delivery log lines find their record by test id or
 * outbound message id; mailbox replies are matched by time, session, expected answer and provider.
 * Both kinds of evidence leave settled records alone. Loading replaces the whole list, so
 * references and indices into it do not outlast a load.
 */
#include "testsuite/test_runs/test_run_store.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "registry/agent_identity.h"
#include "registry/agent_lookup.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// A test-run file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxTestRunFileBytes = 16 * 1024 * 1024;

// The members of one delivery log line that the appliers read, parsed once.
struct DeliveryStageLine {
  std::string test_id;
  std::string message_id;
  std::string event_type;
  std::string stage;
  std::string result;
  std::string detail;
  std::string created_at;
  std::string provider;
  std::string session_id;
};

// Text that is not a JSON object gives a line with all members empty. Such a line concerns no
// record, because matching needs a non-empty id, so a damaged log line is passed over without an
// error.
DeliveryStageLine parse_delivery_stage_line(std::string_view text) {
  DeliveryStageLine line;
  const std::optional<nlohmann::json> document = parse_untrusted_json(text);
  if (!document || !document->is_object()) return line;
  line.test_id = json_member_text(*document, "test_id");
  line.message_id = json_member_text(*document, "message_id");
  line.event_type = json_member_text(*document, "event_type");
  line.stage = json_member_text(*document, "stage");
  line.result = json_member_text(*document, "result");
  line.detail = json_member_text(*document, "detail");
  line.created_at = json_member_text(*document, "created_at");
  line.provider = json_member_text(*document, "provider");
  line.session_id = json_member_text(*document, "session_id");
  return line;
}

// Applies one line to one record and returns whether the record changed, not whether the save
// worked. Failure is tested before acceptance, so "provider_write_failed" ends the run even when
// its result is "ok".
bool apply_parsed_stage_line(const TestRunStore& store, const DeliveryStageLine& line,
                             TestRunRecord& record) {
  // Either id is enough. The checks for empty ids keep a line without ids from matching a record
  // that has no outbound message id yet.
  const bool concerns =
      (!line.test_id.empty() && line.test_id == record.test_id) ||
      (!record.outbound_message_id.empty() && record.outbound_message_id == line.message_id);
  if (!concerns || line.event_type != "delivery_stage" ||
      is_settled_test_stage(record.final_state)) {
    return false;
  }
  // An error counts just from a provider stage: "provider_bridge_wait" with result "error" fails
  // the run, "worker_started" with the same result does not.
  const bool provider_stage = line.stage.rfind("provider_", 0) == 0;
  if (line.stage == "provider_write_failed" || (line.result == "error" && provider_stage)) {
    // Set before the stage change, which writes the file. If that save fails, its message is
    // appended to this detail instead of being overwritten by it.
    record.error = line.detail;
    record.evidence = record.error;
    set_test_stage(store, record, TestStage::provider_delivery_failed);
    return true;
  }
  if (line.result == "ok" && (line.stage == "provider_write_succeeded" ||
                              line.stage == "provider_handoff_started_unverified")) {
    // The whole log is read again on each pass, so an acceptance already taken must not count
    // twice. Returning false also lets the caller offer the line to another record with the same
    // message id.
    if (record.accepted_by_provider) return false;
    record.accepted_by_provider = true;
    record.provider_accepted_at = line.created_at;
    record.provider = line.provider;
    // A session already on the record wins over the one in the line; match_reply later compares
    // replies with it.
    if (record.provider_session_id.empty()) record.provider_session_id = line.session_id;
    record.method_used = line.stage;
    record.evidence = line.detail;
    // Acceptance is noted in the history, then the waiting stage is restored: awaiting,
    // accepted_by_provider, awaiting again. Without the return, mark_deadline_missed would refuse
    // the run, and a run past its deadline would no longer have its later reply marked as late.
    const TestStage previous = record.final_state;
    set_test_stage(store, record, TestStage::accepted_by_provider);
    if (previous == TestStage::awaiting_mailbox_response ||
        previous == TestStage::response_not_received_by_deadline) {
      set_test_stage(store, record, previous);
    }
    return true;
  }
  return false;
}

void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Times are compared as text, which is chronological for UTC stamps of one fixed width such as
// "2026-03-04T05:06:07Z". The test id settles ties, so the order does not depend on how the folder
// is listed.
bool record_before(const TestRunRecord& a, const TestRunRecord& b) {
  if (a.started_at != b.started_at) return a.started_at < b.started_at;
  return a.test_id < b.test_id;
}

// The agent that answered: the message's own provider and session, except that a reply stored by
// the built-in mailbox carries the mailbox's ids there, and then its sender's registry row says
// who answered.
struct ReplyIdentity {
  std::string provider;
  std::string session;
};

std::optional<ReplyIdentity> reply_identity(const TestRunStore& store,
                                            const MailboxMessage& message) {
  if (!message.sender_resolved) return std::nullopt;
  if (!is_builtin_mailbox_name(message.provider_session_id)) {
    return ReplyIdentity{message.provider, message.provider_session_id};
  }
  if (is_blank(message.sender_name)) return std::nullopt;
  // A registry that throws counts as an unknown sender. The message then matches nothing in this
  // pass, but the records stay open and a later pass can still match it.
  try {
    const std::optional<AgentRecord> sender =
        find_agent(Registry(store.registry_path), trim_ascii(message.sender_name));
    // A sender that is itself the built-in mailbox does not name an answering agent.
    if (!sender || is_builtin_mailbox_row(*sender)) return std::nullopt;
    return ReplyIdentity{sender->provider, sender->provider_session_id};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// All conditions are tested before the first write, so a false result leaves the record as it was.
// The function knows nothing of other records, which is why one message can answer several.
bool match_reply(const TestRunStore& store, const MailboxMessage& message,
                 const std::optional<ReplyIdentity>& identity, TestRunRecord& record) {
  if (message.invalid || !message.read_error.empty()) return false;
  if (is_settled_test_stage(record.final_state)) return false;
  // A reply stamped with the start time itself is accepted, since the stamps may share a second:
  // for a start at 05:06:07, 05:06:07 passes and 05:06:06 does not. A missing time on either side
  // refuses the match.
  if (message.received_at.empty() || record.started_at.empty() ||
      message.received_at < record.started_at) {
    return false;
  }
  if (!identity) return false;
  // Views, not copies: a settle pass compares every message with every open record.
  const std::string_view reply_session = trimmed_view(identity->session);
  if (reply_session.empty()) return false;
  const std::string_view record_session = trimmed_view(record.provider_session_id);
  // A record without a session takes a reply from any session. Otherwise the two must be equal
  // apart from ASCII case and outer blanks.
  if (!record_session.empty() && !equals_ignoring_ascii_case(record_session, reply_session)) {
    return false;
  }
  // Without its preset the expected answer cannot be known, so the record stays open instead of
  // accepting any text.
  const TestPreset* preset = find_test_preset(record.preset_id);
  if (preset == nullptr) return false;
  // The answer may stand anywhere in the body in any ASCII case: "Augusta" is found in "IT IS
  // AUGUSTA". An empty expected answer lets any body through.
  const std::string answer = to_lower_ascii(trim_ascii(preset->expected_answer));
  if (!answer.empty() &&
      to_lower_ascii(message.final_visible_body).find(answer) == std::string::npos) {
    return false;
  }
  // The descriptors behind the names are compared, not the spellings. A record with a blank
  // provider skips this check.
  if (!is_blank(record.provider) && find_provider_descriptor(trim_ascii(record.provider)) !=
                                        find_provider_descriptor(identity->provider)) {
    return false;
  }

  // Must be read before the acceptance below overwrites final_state; otherwise a reply after the
  // deadline would be recorded as response_received.
  const TestStage previous = record.final_state;
  // A reply proves that the provider took the message even if the log has not said so. The reply's
  // time then stands for the acceptance time, and evidence already present is kept.
  if (!record.accepted_by_provider) {
    record.accepted_by_provider = true;
    record.provider_accepted_at = message.received_at;
    if (record.evidence.empty()) {
      record.evidence = "provider acceptance inferred from durable mailbox response";
    }
    set_test_stage(store, record, TestStage::accepted_by_provider);
  }
  // Filled in before the closing stage change, whose save carries them to disk.
  record.response_received_at = message.received_at;
  record.mailbox_message_id = message.message_id;
  set_test_stage(store, record,
                 previous == TestStage::response_not_received_by_deadline
                     ? TestStage::response_received_late
                     : TestStage::response_received);
  return true;
}

}  // namespace

fs::path test_runs_directory() {
  return resolve_state_root() / "test-runs";
}

// The members must be set before the load, which reads the folder path from the store. In the body
// the bare names mean the moved-from parameters, hence the call through *this.
TestRunStore::TestRunStore(fs::path test_runs_dir, fs::path registry_path)
    : test_runs_dir(std::move(test_runs_dir)), registry_path(std::move(registry_path)) {
  load_test_runs(*this);
}

TestRunRecord begin_test_run(const TestRunStore& store, const TestPreset& preset,
                             const std::string& requested_target,
                             const std::string& question_override) {
  TestRunRecord record = init_test_run_record();
  record.test_id = random_hex_id();
  record.test_type = preset.test_type;
  record.preset_id = preset.id;
  record.provider = preset.provider;
  record.requested_target = requested_target;
  record.sender = kTestSenderName;
  // An override of "  Who are you?\n" becomes "Who are you?", while one of blanks alone falls back
  // to the preset's question.
  const std::string override_text = trim_ascii(question_override);
  record.question = override_text.empty() ? preset.question : override_text;
  record.started_at = utc_timestamp();
  record.final_state = TestStage::ready;
  record.stage_history = {TestStage::ready};
  record.file_path = store.test_runs_dir / (record.test_id + ".json");
  return record;
}

// The stage changes in memory even when the save fails. Repeating the current stage adds nothing
// to the history but still rewrites the file, with whatever other members have changed.
bool set_test_stage(const TestRunStore& store, TestRunRecord& record, TestStage stage) {
  record.final_state = stage;
  if (record.stage_history.empty() || record.stage_history.back() != stage) {
    record.stage_history.push_back(stage);
  }
  return save_test_run_record(store.test_runs_dir, record);
}

bool save_test_run_record(const fs::path& test_runs_dir, TestRunRecord& record) {
  // A path already set is kept, so a loaded record goes back to the file it came from even if that
  // name differs from its test id.
  if (record.file_path.empty()) record.file_path = test_runs_dir / (record.test_id + ".json");
  std::string error;
  if (write_test_run_file_atomically(record.file_path, write_test_run_record(record), error)) {
    return true;
  }
  // The message is added after the failed write, so it reaches the disk with the next save that
  // works. The search keeps repeated failures from growing the text: "earlier" becomes "earlier |
  // <message>" once and then stays.
  if (record.error.empty()) {
    record.error = error;
  } else if (record.error.find(error) == std::string::npos) {
    record.error += " | " + error;
  }
  return false;
}

void load_test_runs(TestRunStore& store) {
  // Cleared before anything can throw, so an enumeration error leaves a partial, unsorted list,
  // not the old one.
  store.records.clear();
  std::error_code ec;
  const fs::file_status folder = fs::status(store.test_runs_dir, ec);
  // A folder that does not exist yet, or whose status cannot be read, gives an empty list.
  if (ec || !fs::exists(folder)) return;
  for (fs::directory_iterator it(store.test_runs_dir), end; it != end; it.increment(ec)) {
    if (ec) throw fs::filesystem_error("directory_iterator::operator++", store.test_runs_dir, ec);
    const fs::path& path = it->path();
    // The extension is compared in lower case, so "UPPER.JSON" is loaded too.
    if (to_lower_ascii(path.extension().string()) != ".json") continue;
    std::error_code status_error;
    const fs::file_status status = it->status(status_error);
    if (status_error) {
      // An entry that vanished between listing and status check is skipped; other status errors
      // end the load.
      if (status_error == std::errc::no_such_file_or_directory) continue;
      throw fs::filesystem_error("directory_entry::status", path, status_error);
    }
    if (!fs::is_regular_file(status)) continue;
    std::string text;
    if (platform::read_regular_file(path, kMaxTestRunFileBytes, text)) continue;
    if (std::optional<TestRunRecord> record = parse_test_run_record(text, path)) {
      store.records.push_back(std::move(*record));
    }
  }
  // On an error increment makes the iterator equal to end, so the loop stops without reaching the
  // check inside it. This one turns the error into an exception, not a silently shortened list.
  if (ec) throw fs::filesystem_error("directory_iterator::operator++", store.test_runs_dir, ec);
  std::stable_sort(store.records.begin(), store.records.end(), record_before);
}

// Returns a copy: changing it does not change the store's record.
std::optional<TestRunRecord> find_test_run(const TestRunStore& store, const std::string& test_id) {
  for (const TestRunRecord& record : store.records) {
    if (record.test_id == test_id) return record;
  }
  return std::nullopt;
}

bool mark_deadline_missed(TestRunStore& store, const std::string& test_id) {
  for (TestRunRecord& record : store.records) {
    if (record.test_id != test_id) continue;
    if (record.final_state != TestStage::awaiting_mailbox_response) return false;
    // The save result is dropped here: true means that the stage moved, and a failed write shows
    // in the record's error.
    set_test_stage(store, record, TestStage::response_not_received_by_deadline);
    return true;
  }
  return false;
}

bool apply_delivery_stage_line(const TestRunStore& store, const std::string& line,
                               TestRunRecord& record) {
  return apply_parsed_stage_line(store, parse_delivery_stage_line(line), record);
}

std::vector<std::string> apply_delivery_log(TestRunStore& store, const fs::path& delivery_log) {
  std::vector<std::string> changed;
  // Only unsettled records can change; the log is not read when there are none.
  if (std::none_of(store.records.begin(), store.records.end(), [](const TestRunRecord& record) {
        return !is_settled_test_stage(record.final_state);
      })) {
    return changed;
  }
  std::string text;
  // A log that cannot be read, for example because it does not exist yet, counts as no new
  // evidence.
  if (platform::read_regular_file(delivery_log, std::string::npos, text)) return changed;

  // A line concerns only records whose test_id or outbound message id it names, so those are
  // the only ones worth trying; the indices keep the list order of the records.
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_test_id;
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_message_id;
  for (std::size_t i = 0; i < store.records.size(); ++i) {
    by_test_id[store.records[i].test_id].push_back(i);
    if (!store.records[i].outbound_message_id.empty()) {
      by_message_id[store.records[i].outbound_message_id].push_back(i);
    }
  }
  // The lambda returns references, so the empty list it falls back on has to live as long as they
  // do.
  const std::vector<std::size_t> none;
  const auto indices = [&](const auto& index, const std::string& key) -> const auto& {
    const auto found = index.find(key);
    return found == index.end() ? none : found->second;
  };

  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline; start then moves past the end of the text and the loop
    // finishes.
    if (end == std::string::npos) end = text.size();
    const std::string_view raw(text.data() + start, end - start);
    start = end + 1;
    if (is_blank(raw)) continue;
    const DeliveryStageLine line = parse_delivery_stage_line(raw);
    const std::vector<std::size_t>& named = indices(by_test_id, line.test_id);
    if (!line.test_id.empty() && !named.empty()) {
      // The first record with the line's test id is tried before any other. If it changes, the
      // line is used up and the merged list below is not built.
      TestRunRecord& first = store.records[named.front()];
      if (apply_parsed_stage_line(store, line, first)) {
        add_once(changed, first.test_id);
        continue;
      }
    }
    // Both id matches are merged into record order without repeats: a test id naming record 2 and
    // a message id naming 0 and 2 give 0, 2.
    std::vector<std::size_t> candidates = line.test_id.empty() ? none : named;
    const std::vector<std::size_t>& by_message = indices(by_message_id, line.message_id);
    candidates.insert(candidates.end(), by_message.begin(), by_message.end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // The line goes to the first record it changes and no further. The indices stay valid because
    // applying a line neither adds nor moves records.
    for (const std::size_t i : candidates) {
      if (apply_parsed_stage_line(store, line, store.records[i])) {
        add_once(changed, store.records[i].test_id);
        break;
      }
    }
  }
  return changed;
}

bool match_mailbox_response(const TestRunStore& store, const MailboxMessage& message,
                            TestRunRecord& record) {
  // These checks repeat those in match_reply so that the reply's sender is not looked up for a
  // message or record that cannot match.
  if (message.invalid || !message.read_error.empty()) return false;
  if (is_settled_test_stage(record.final_state)) return false;
  return match_reply(store, message, reply_identity(store, message), record);
}

std::vector<std::string> apply_mailbox_message(TestRunStore& store, const MailboxMessage& message) {
  std::vector<std::string> changed;
  if (message.invalid || !message.read_error.empty()) return changed;
  if (std::none_of(store.records.begin(), store.records.end(), [](const TestRunRecord& record) {
        return !is_settled_test_stage(record.final_state);
      })) {
    return changed;
  }
  // The answering agent is looked up once per message, not once per record.
  const std::optional<ReplyIdentity> identity = reply_identity(store, message);
  // There is no early exit: each open record that the message answers takes it.
  for (TestRunRecord& record : store.records) {
    if (match_reply(store, message, identity, record)) add_once(changed, record.test_id);
  }
  return changed;
}

void apply_mailbox_messages(TestRunStore& store, const std::vector<MailboxMessage>& newest_first) {
  std::optional<std::string_view> since;
  for (const TestRunRecord& record : store.records) {
    // A record without a start time can never match a reply, and its empty text would sort before
    // all times and pull the limit down to nothing.
    if (is_settled_test_stage(record.final_state) || record.started_at.empty()) continue;
    if (!since || record.started_at < *since) since = record.started_at;
  }
  if (!since) return;
  const std::string oldest(*since);
  for (const MailboxMessage& message : newest_first) {
    // Stopping here is correct just for newest-first input; an old message placed early would hide
    // the newer ones behind it. A message at the limit itself is still tried, as match_reply
    // accepts equal times.
    if (message.received_at < oldest) break;
    apply_mailbox_message(store, message);
  }
}

}  // namespace tamrel

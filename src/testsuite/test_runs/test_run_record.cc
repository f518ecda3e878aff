/*
 * Turns a test run record into JSON text, reads such text back, and puts the text on disk by
 * replacing the target file. Writer and reader share the stage name table and the member names, so
 * a member renamed on one side is lost on the other. The reader first checks the members a record
 * cannot do without, then copies the rest as they come. Writing text and storing it are separate
 * steps: a caller produces the text with write_test_run_record and passes it to
 * write_test_run_file_atomically.
 */
#include "testsuite/test_runs/test_run_record.h"

#include <array>

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Position equals the numeric value of the TestStage enumerator, and both conversions below rely
// on it. Reordering one without the other would silently change the meaning of stored records. The
// names are also what the file contains, so changing one makes older records with that stage
// unreadable or shortens their history.
constexpr std::array<const char*, 14> kStageNames = {
    "ready",
    "building_request",
    "dispatching",
    "accepted_by_tamrel",
    "accepted_by_provider",
    "awaiting_mailbox_response",
    "response_received",
    "response_received_late",
    "rename_verified",
    "rename_verification_failed",
    "failed_before_dispatch",
    "provider_delivery_failed",
    "response_not_received_by_deadline",
    "cancelled",
};

// The value goes out exactly as given, so the caller supplies quotes and escaping. The last flag
// drops the comma, which JSON does not allow after the final member.
void append_member(std::string& out, const char* name, std::string_view raw_value, bool last) {
  out += "  \"";
  out += name;
  out += "\": ";
  out += raw_value;
  out += last ? "\n" : ",\n";
}

// Passes false for the last flag, so a string written through here must be followed by another
// member.
void append_string(std::string& out, const char* name, std::string_view value) {
  append_member(out, name, "\"" + json_escape(value) + "\"", false);
}

}  // namespace

std::string test_stage_name(TestStage stage) {
  // A negative value converts to a very large index, so the one upper bound check covers both
  // ends.
  const auto index = static_cast<std::size_t>(stage);
  return index < kStageNames.size() ? kStageNames[index] : "unknown";
}

std::optional<TestStage> parse_test_stage(std::string_view text) {
  const std::string_view trimmed = trimmed_view(text);
  for (std::size_t i = 0; i < kStageNames.size(); ++i) {
    // The matching index is cast straight back to the enum: "dispatching" is found at 2, which is
    // TestStage::dispatching.
    if (trimmed == kStageNames[i]) return static_cast<TestStage>(i);
  }
  return std::nullopt;
}

std::string join_stage_history(const std::vector<TestStage>& history) {
  std::string out;
  for (std::size_t i = 0; i < history.size(); ++i) {
    // The separator goes before each stage but the first, so ready and dispatching give
    // "ready|dispatching" and an empty history gives empty text.
    if (i > 0) out += '|';
    out += test_stage_name(history[i]);
  }
  return out;
}

bool is_settled_test_stage(TestStage stage) {
  switch (stage) {
    case TestStage::response_received:
    case TestStage::response_received_late:
    case TestStage::rename_verified:
    case TestStage::rename_verification_failed:
    case TestStage::failed_before_dispatch:
    case TestStage::provider_delivery_failed:
    case TestStage::cancelled:
      return true;
    // Besides the stages still in progress, response_not_received_by_deadline lands here, so a
    // missed deadline does not count as settled.
    default:
      return false;
  }
}

TestRunRecord init_test_run_record() {
  return TestRunRecord{};
}

std::string write_test_run_record(const TestRunRecord& r) {
  std::string out = "{\n";
  // The reader accepts no other version than 1, so this literal and the check in
  // parse_test_run_record have to change together.
  append_member(out, "schema_version", "1", false);
  append_string(out, "test_id", r.test_id);
  // Type and stage names come from fixed words without quotes or backslashes, so they are written
  // without json_escape.
  append_member(out, "test_type", "\"" + test_type_name(r.test_type) + "\"", false);
  append_string(out, "preset_id", r.preset_id);
  append_string(out, "provider", r.provider);
  append_string(out, "requested_target", r.requested_target);
  append_string(out, "resolved_target", r.resolved_target);
  append_string(out, "sender", r.sender);
  append_string(out, "question", r.question);
  append_string(out, "response_token", r.response_token);
  append_string(out, "started_at", r.started_at);
  append_string(out, "tamrel_accepted_at", r.tamrel_accepted_at);
  append_string(out, "provider_accepted_at", r.provider_accepted_at);
  append_string(out, "response_received_at", r.response_received_at);
  append_member(out, "final_state", "\"" + test_stage_name(r.final_state) + "\"", false);
  append_string(out, "stage_history", join_stage_history(r.stage_history));
  append_member(out, "accepted_by_tamrel", r.accepted_by_tamrel ? "true" : "false", false);
  append_member(out, "accepted_by_provider", r.accepted_by_provider ? "true" : "false", false);
  append_string(out, "provider_session_id", r.provider_session_id);
  append_string(out, "provider_display_name", r.provider_display_name);
  append_string(out, "original_display_name", r.original_display_name);
  append_string(out, "requested_new_name", r.requested_new_name);
  append_string(out, "verified_new_name", r.verified_new_name);
  append_string(out, "correlation_state", r.correlation_state);
  append_string(out, "method_used", r.method_used);
  append_string(out, "evidence", r.evidence);
  append_string(out, "error", r.error);
  append_string(out, "outbound_message_id", r.outbound_message_id);
  append_string(out, "mailbox_message_id", r.mailbox_message_id);
  append_string(out, "title_restore", r.title_restore);
  // Written through append_member because append_string would leave a comma before the closing
  // brace. A member added after this one must take over the last flag.
  append_member(out, "title_restore_detail", "\"" + json_escape(r.title_restore_detail) + "\"",
                true);
  out += "}\n";
  return out;
}

std::optional<TestRunRecord> parse_test_run_record(std::string_view text, const fs::path& path) {
  const std::optional<nlohmann::json> document = parse_untrusted_json(text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto field = [&](std::string_view name) { return json_member_text(*document, name); };

  // The writer emits the version as a bare number; here its text form is compared.
  if (field("schema_version") != "1") return std::nullopt;
  TestRunRecord r;
  r.test_id = field("test_id");
  if (is_blank(r.test_id)) return std::nullopt;
  // The type must match exactly, whereas parse_test_stage tolerates surrounding white space.
  const std::optional<TestType> type = parse_test_type(field("test_type"));
  if (!type) return std::nullopt;
  r.test_type = *type;
  const std::optional<TestStage> final_state = parse_test_stage(field("final_state"));
  if (!final_state) return std::nullopt;
  r.final_state = *final_state;
  for (const std::string& piece : split_string(field("stage_history"), '|')) {
    // Unknown pieces are skipped and do not reject the record: "ready|bogus|cancelled" yields
    // ready and cancelled. An unknown final_state, by contrast, fails the whole parse above.
    if (const std::optional<TestStage> stage = parse_test_stage(piece)) {
      r.stage_history.push_back(*stage);
    }
  }
  // Gives every parsed record at least one stage in its history, even when the stored text was
  // empty or held no known name.
  if (r.stage_history.empty()) r.stage_history.push_back(r.final_state);

  r.preset_id = field("preset_id");
  r.provider = field("provider");
  r.requested_target = field("requested_target");
  r.resolved_target = field("resolved_target");
  r.sender = field("sender");
  r.question = field("question");
  r.response_token = field("response_token");
  r.started_at = field("started_at");
  r.tamrel_accepted_at = field("tamrel_accepted_at");
  r.provider_accepted_at = field("provider_accepted_at");
  r.response_received_at = field("response_received_at");
  r.accepted_by_tamrel = json_member_bool(*document, "accepted_by_tamrel", false);
  r.accepted_by_provider = json_member_bool(*document, "accepted_by_provider", false);
  r.provider_session_id = field("provider_session_id");
  r.provider_display_name = field("provider_display_name");
  r.original_display_name = field("original_display_name");
  r.requested_new_name = field("requested_new_name");
  r.verified_new_name = field("verified_new_name");
  r.correlation_state = field("correlation_state");
  r.method_used = field("method_used");
  r.evidence = field("evidence");
  r.error = field("error");
  r.outbound_message_id = field("outbound_message_id");
  r.mailbox_message_id = field("mailbox_message_id");
  r.title_restore = field("title_restore");
  r.title_restore_detail = field("title_restore_detail");
  // The path comes from the caller, since the writer does not store it in the text.
  r.file_path = path;
  return r;
}

bool write_test_run_file_atomically(const fs::path& target, std::string_view text,
                                    std::string& error) {
  // The folder has to exist before the file can be published into it. A SysError that tests true
  // means failure, and error is assigned on the failure paths alone, so a successful call leaves
  // its old content in place.
  if (const platform::SysError made = platform::create_private_directories(target.parent_path());
      made) {
    error = "could not create test-run directory: " + platform::system_message(made.code);
    return false;
  }
  platform::PublishOptions options;
  // The random suffix keeps two writers of the same target from sharing a temporary name;
  // "run.json" becomes "run.json.tmp." followed by the id.
  options.temp_name = target.filename().string() + ".tmp." + random_hex_id();
  if (const platform::SysError published = platform::publish_file(target, text, options);
      published) {
    error = "could not atomically replace test-run file: " + platform::errno_text(published.code);
    return false;
  }
  return true;
}

}  // namespace tamrel

// One provider test's durable record: its stages, the exact text of its file, the tolerant
// reader of that text and the atomic replacement of the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsuite/test_runs/test_presets.h"

namespace tamrel {

enum class TestStage {
  ready = 0,
  building_request = 1,
  dispatching = 2,
  accepted_by_tamrel = 3,
  accepted_by_provider = 4,
  awaiting_mailbox_response = 5,
  response_received = 6,
  response_received_late = 7,
  rename_verified = 8,
  rename_verification_failed = 9,
  failed_before_dispatch = 10,
  provider_delivery_failed = 11,
  response_not_received_by_deadline = 12,
  cancelled = 13,
};

// The stage's text; "unknown" for any other value.
std::string test_stage_name(TestStage stage);
// Trims ASCII white space and accepts exactly one of the fourteen texts (case-sensitive).
std::optional<TestStage> parse_test_stage(std::string_view text);
std::string join_stage_history(const std::vector<TestStage>& history);
// Later evidence never moves a record out of these stages.
bool is_settled_test_stage(TestStage stage);

struct TestRunRecord {
  int schema_version = 1;
  std::string test_id;
  TestType test_type = TestType::create;
  std::string preset_id;
  std::string provider;
  std::string requested_target;
  std::string resolved_target;
  std::string sender;
  std::string question;
  std::string response_token;
  std::string started_at;
  std::string tamrel_accepted_at;
  std::string provider_accepted_at;
  std::string response_received_at;
  TestStage final_state = TestStage::ready;
  std::vector<TestStage> stage_history;
  bool accepted_by_tamrel = false;
  bool accepted_by_provider = false;
  std::string provider_session_id;
  std::string provider_display_name;
  std::string original_display_name;
  std::string requested_new_name;
  std::string verified_new_name;
  std::string correlation_state;
  std::string method_used;
  std::string evidence;
  std::string error;
  std::string outbound_message_id;
  std::string mailbox_message_id;
  // A verified rename of a chat the matrix did not create asks for the old title back: empty
  // before that, else one of the kTitleRestore* words, with the reason or the program's output.
  std::string title_restore;
  std::string title_restore_detail;
  // Where the record lives; not part of the file text.
  std::filesystem::path file_path;
};

inline constexpr const char* kTitleRestored = "restored";
inline constexpr const char* kTitleRestoreFailed = "failed";
inline constexpr const char* kTitleKeptForCreatedChat = "kept_created_chat";

TestRunRecord init_test_run_record();

// The file text: one member per line, fixed order, two-space indent, LF line ends.
std::string write_test_run_record(const TestRunRecord& record);
// nullopt for a text that fails any check (schema version, test id, test type, final state).
std::optional<TestRunRecord> parse_test_run_record(std::string_view text,
                                                   const std::filesystem::path& path);
// Creates the folder, then replaces the file as a whole; false with `error` set on failure, and
// the old file is left as it was.
bool write_test_run_file_atomically(const std::filesystem::path& target, std::string_view text,
                                    std::string& error);

}  // namespace tamrel

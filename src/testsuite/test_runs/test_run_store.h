// Every test-run record of the test-runs folder in memory, the stage changes that rewrite a
// record's file, and the two sources of later evidence: the delivery log and the mailbox.
// No lock of its own: the caller serialises every use of one store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/mailbox_store.h"
#include "testsuite/test_runs/test_presets.h"
#include "testsuite/test_runs/test_run_record.h"

namespace tamrel {

// The sender of every test: the built-in mailbox's display name.
inline constexpr const char* kTestSenderName = "Tamrel Mailbox";

// The folder "test-runs" of the state root.
std::filesystem::path test_runs_directory();

struct TestRunStore {
  // Loads the records of the folder at once.
  TestRunStore(std::filesystem::path test_runs_dir, std::filesystem::path registry_path);

  std::filesystem::path test_runs_dir;
  std::filesystem::path registry_path;
  std::vector<TestRunRecord> records;
};

// A new record in "ready" for the preset; neither saved nor added to the store.
TestRunRecord begin_test_run(const TestRunStore& store, const TestPreset& preset,
                             const std::string& requested_target,
                             const std::string& question_override);
// Sets the stage (the history keeps no adjacent repeats) and saves; true when the save worked.
bool set_test_stage(const TestRunStore& store, TestRunRecord& record, TestStage stage);
// Never throws: a failure lands in the record's error (each message once) and gives false.
bool save_test_run_record(const std::filesystem::path& test_runs_dir, TestRunRecord& record);

// Replaces the list with the records on disk, sorted by started_at, then test_id. Files that do
// not parse are skipped; enumeration errors propagate.
void load_test_runs(TestRunStore& store);
std::optional<TestRunRecord> find_test_run(const TestRunStore& store, const std::string& test_id);
// awaiting_mailbox_response -> response_not_received_by_deadline; false when not awaiting.
bool mark_deadline_missed(TestRunStore& store, const std::string& test_id);

// Reads the whole delivery log and folds its stage lines into the records; the ids of the
// records it changed, each once.
std::vector<std::string> apply_delivery_log(TestRunStore& store,
                                            const std::filesystem::path& delivery_log);
bool apply_delivery_stage_line(const TestRunStore& store, const std::string& line,
                               TestRunRecord& record);
// Folds one mailbox message into every record it answers; the ids of the changed records.
std::vector<std::string> apply_mailbox_message(TestRunStore& store, const MailboxMessage& message);
// The same for newest-first messages, reading only those received since the oldest open run
// started: no earlier message can answer one.
void apply_mailbox_messages(TestRunStore& store, const std::vector<MailboxMessage>& newest_first);
bool match_mailbox_response(const TestRunStore& store, const MailboxMessage& message,
                            TestRunRecord& record);

}  // namespace tamrel

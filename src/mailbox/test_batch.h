// A test batch of the mailbox window: its records, the exact texts of its files, the tolerant
// readers, the choice of the latest batch and the start-up recovery of unfinished batches.
// Every change rewrites the batch's files whole, so a batch survives the window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsuite/test_runs/test_presets.h"

namespace tamrel {

enum class TestBatchState {
  preparing = 0,
  queued = 1,
  running = 2,
  waiting_between_tests = 3,
  awaiting_responses = 4,
  completed = 5,
  completed_with_failures = 6,
  stopped = 7,
  interrupted = 8,
};

enum class TestBatchItemState {
  queued = 0,
  running = 1,
  awaiting_response = 2,
  passed = 3,
  failed = 4,
  blocked = 5,
  unsupported = 6,
  cancelled = 7,
  interrupted = 8,
};

inline constexpr const char* kBatchItemInterruptedError =
    "GUI closed before this batch item completed";

struct TestBatchItem {
  int sequence = 0;
  std::string item_id;
  std::string preset_id;
  TestType test_type = TestType::create;
  std::string provider;
  std::string target_session_id;
  std::string target_display_name;
  bool operation_supported = true;
  TestBatchItemState state = TestBatchItemState::queued;
  std::string test_id;
  std::string started_at;
  std::string completed_at;
  std::string error;
};

struct TestBatch {
  int schema_version = 1;
  std::string batch_id;
  std::string created_at;
  std::string started_at;
  std::string completed_at;
  TestBatchState state = TestBatchState::queued;
  int spacing_seconds = 30;
  std::uint64_t next_item_index = 0;
  bool stop_after_current = false;
  std::vector<TestBatchItem> items;
  // The batch folder; not stored in the file.
  std::filesystem::path directory;
};

// "unknown" for a value outside the table.
std::string batch_state_name(TestBatchState state);
std::string item_state_name(TestBatchItemState state);
// Trimmed, then compared exactly.
std::optional<TestBatchState> parse_batch_state(std::string_view text);
std::optional<TestBatchItemState> parse_item_state(std::string_view text);

// States 0 to 4.
bool is_unfinished_batch_state(TestBatchState state);
// States 3 to 8.
bool is_terminal_item_state(TestBatchItemState state);
std::size_t finished_item_count(const TestBatch& batch);
bool has_unpassed_item(const TestBatch& batch);

// "item-" + the sequence zero-padded to at least three digits + ".json".
std::string item_file_name(int sequence);

std::string batch_json(const TestBatch& batch);
std::string batch_item_json(const TestBatchItem& item);
// nullopt for a text that fails a check; never throws on bad input.
std::optional<TestBatch> parse_batch_json(std::string_view text,
                                          const std::filesystem::path& directory);
std::optional<TestBatchItem> parse_batch_item_json(std::string_view text);

// The whole file, or empty when it cannot be read.
std::string read_batch_file_text(const std::filesystem::path& path);
bool write_batch_file_atomically(const std::filesystem::path& target, std::string_view text,
                                 std::string& error);

// Writes the items, then "batch.json"; fills in the directory when it is empty.
bool save_batch(const std::filesystem::path& batches_dir, TestBatch& batch, std::string& error);
std::optional<TestBatch> load_batch(const std::filesystem::path& batches_dir,
                                    const std::string& batch_id);
// The greatest created_at, then the greatest batch id. Enumeration errors propagate.
std::optional<TestBatch> load_latest_batch(const std::filesystem::path& batches_dir);
// The batch becomes interrupted at `now`, and so does every item not yet terminal (with the
// closing error when it has none).
void mark_batch_interrupted(TestBatch& batch, const std::string& now);
// Marks every unfinished batch interrupted; false with `warning` set when a folder could not be
// listed or a batch could not be saved.
bool recover_interrupted_batches(const std::filesystem::path& batches_dir, std::string& warning);

}  // namespace tamrel

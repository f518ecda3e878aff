/*
 * Stores test batches as JSON files and reads them back. Each batch has its own folder with a
 * batch.json and, under "items", one file per item; save_batch writes them through the two JSON
 * builders, and load_batch rebuilds the batch through the two parsers. load_latest_batch and
 * recover_interrupted_batches run load_batch over the subfolders, the latter closing batches that
 * were left unfinished and saving them again. The state name tables serve both writing and
 * parsing, so their order must match the enums.
 */
#include "mailbox/test_batch.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// The index is the enum value, so entries must stand in the order of TestBatchState. Indexes 0 to
// 4 are the unfinished states that is_unfinished_batch_state tests by number. The names are also
// the stored form: changing one makes batches saved under it unreadable.
constexpr std::array<const char*, 9> kBatchStateNames = {
    "preparing",
    "queued",
    "running",
    "waiting_between_tests",
    "awaiting_responses",
    "completed",
    "completed_with_failures",
    "stopped",
    "interrupted",
};

// Same rule for TestBatchItemState: indexes 0 to 2 are still open, and 3 ("passed") to 8
// ("interrupted") are the terminal range in is_terminal_item_state.
constexpr std::array<const char*, 9> kItemStateNames = {
    "queued",  "running",     "awaiting_response", "passed",      "failed",
    "blocked", "unsupported", "cancelled",         "interrupted",
};

// The position of the matching name becomes the enum value. Surrounding blanks are ignored but
// case is not: " passed" is accepted, "Passed" gives nullopt.
template <typename State, std::size_t N>
std::optional<State> parse_state(std::string_view text, const std::array<const char*, N>& names) {
  const std::string_view trimmed = trimmed_view(text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (trimmed == names[i]) return static_cast<State>(i);
  }
  return std::nullopt;
}

// Replaces the text rather than appending, leaving exactly two characters; append_raw relies on
// that length to recognize the first member.
void open_object(std::string& out) {
  out = "{\n";
}

// The value goes in as it stands, so it must already be valid JSON: a number, true or false, or a
// quoted text. Names are not escaped either.
void append_raw(std::string& out, const char* name, std::string_view value) {
  // A size above 2 means a member is already there. Putting the comma before the next member means
  // close_object has no trailing one to remove.
  if (out.size() > 2) out += ",\n";
  out += "  \"";
  out += name;
  out += "\": ";
  out += value;
}

// Use this for free text such as names and errors, whose quotes or line breaks would otherwise
// break the document.
void append_string(std::string& out, const char* name, std::string_view value) {
  append_raw(out, name, "\"" + json_escape(value) + "\"");
}

void append_bool(std::string& out, const char* name, bool value) {
  append_raw(out, name, value ? "true" : "false");
}

void close_object(std::string& out) {
  out += "\n}\n";
}

}  // namespace

// An out-of-range value gives "unknown"; a negative one becomes a huge index and ends there too.
// parse_batch_state does not accept that word, so a batch saved with it will not load.
std::string batch_state_name(TestBatchState state) {
  const auto index = static_cast<std::size_t>(state);
  return index < kBatchStateNames.size() ? kBatchStateNames[index] : "unknown";
}

std::string item_state_name(TestBatchItemState state) {
  const auto index = static_cast<std::size_t>(state);
  return index < kItemStateNames.size() ? kItemStateNames[index] : "unknown";
}

std::optional<TestBatchState> parse_batch_state(std::string_view text) {
  return parse_state<TestBatchState>(text, kBatchStateNames);
}

std::optional<TestBatchItemState> parse_item_state(std::string_view text) {
  return parse_state<TestBatchItemState>(text, kItemStateNames);
}

// 0 is preparing and 4 is awaiting_responses. A new state placed among these shifts the numbers,
// so this range and the name table must change together.
bool is_unfinished_batch_state(TestBatchState state) {
  const int value = static_cast<int>(state);
  return value >= 0 && value <= 4;
}

// 3 is passed and 8 is interrupted; queued, running and awaiting_response lie below.
bool is_terminal_item_state(TestBatchItemState state) {
  const int value = static_cast<int>(state);
  return value >= 3 && value <= 8;
}

// Counts each ended item whatever its result, so failed and cancelled ones are included.
std::size_t finished_item_count(const TestBatch& batch) {
  return static_cast<std::size_t>(
      std::count_if(batch.items.begin(), batch.items.end(),
                    [](const TestBatchItem& item) { return is_terminal_item_state(item.state); }));
}

// Items still queued or running count as unpassed too, so the answer speaks of failures only once
// all items have ended. An empty batch gives false.
bool has_unpassed_item(const TestBatch& batch) {
  return std::any_of(batch.items.begin(), batch.items.end(), [](const TestBatchItem& item) {
    return item.state != TestBatchItemState::passed;
  });
}

// Pads to three digits: 7 gives item-007.json, while 1234 keeps its four digits. Loading sorts by
// the stored sequence, not by this name.
std::string item_file_name(int sequence) {
  std::string digits = std::to_string(sequence);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "item-" + digits + ".json";
}

// item_count is written but not read back by parse_batch_json, since the items come from their own
// files. The directory is not written; loading sets it from the folder.
std::string batch_json(const TestBatch& batch) {
  std::string out;
  open_object(out);
  append_raw(out, "schema_version", "1");
  append_string(out, "batch_id", batch.batch_id);
  append_string(out, "created_at", batch.created_at);
  append_string(out, "started_at", batch.started_at);
  append_string(out, "completed_at", batch.completed_at);
  // State names contain nothing to escape, so plain quotes are enough.
  append_raw(out, "state", "\"" + batch_state_name(batch.state) + "\"");
  append_raw(out, "spacing_seconds", std::to_string(batch.spacing_seconds));
  append_raw(out, "next_item_index", std::to_string(batch.next_item_index));
  append_bool(out, "stop_after_current", batch.stop_after_current);
  append_raw(out, "item_count", std::to_string(batch.items.size()));
  close_object(out);
  return out;
}

// Each item file carries its own schema_version because parse_batch_item_json checks it without
// seeing batch.json.
std::string batch_item_json(const TestBatchItem& item) {
  std::string out;
  open_object(out);
  append_raw(out, "schema_version", "1");
  append_raw(out, "sequence", std::to_string(item.sequence));
  append_string(out, "item_id", item.item_id);
  append_string(out, "preset_id", item.preset_id);
  append_raw(out, "test_type", "\"" + test_type_name(item.test_type) + "\"");
  append_string(out, "provider", item.provider);
  append_string(out, "target_session_id", item.target_session_id);
  append_string(out, "target_display_name", item.target_display_name);
  append_bool(out, "operation_supported", item.operation_supported);
  append_raw(out, "state", "\"" + item_state_name(item.state) + "\"");
  append_string(out, "test_id", item.test_id);
  append_string(out, "started_at", item.started_at);
  append_string(out, "completed_at", item.completed_at);
  append_string(out, "error", item.error);
  close_object(out);
  return out;
}

// A wrong schema version, an unknown state or an empty id rejects the batch; the other fields fall
// back to defaults. The items stay empty here, and load_batch adds them.
std::optional<TestBatch> parse_batch_json(std::string_view text, const fs::path& directory) {
  const nlohmann::json document = parse_untrusted_json_or_null(text);
  if (json_member_text(document, "schema_version") != "1") return std::nullopt;
  const std::optional<TestBatchState> state =
      parse_batch_state(json_member_text(document, "state"));
  if (!state) return std::nullopt;
  TestBatch batch;
  batch.batch_id = json_member_text(document, "batch_id");
  if (batch.batch_id.empty()) return std::nullopt;
  batch.state = *state;
  batch.created_at = json_member_text(document, "created_at");
  batch.started_at = json_member_text(document, "started_at");
  batch.completed_at = json_member_text(document, "completed_at");
  // A missing value gives 30, and stored ones are forced into 1 to 3600: 0 becomes 1 and 9000
  // becomes 3600.
  batch.spacing_seconds =
      std::clamp(json_member_int_or<std::int32_t>(document, "spacing_seconds", 30), 1, 3600);
  const std::int32_t next = json_member_int_or<std::int32_t>(document, "next_item_index", 0);
  // Without this check a negative number would turn into a huge unsigned index. The upper limit
  // follows in load_batch, once the number of items is known.
  batch.next_item_index = next < 0 ? 0 : static_cast<std::uint64_t>(next);
  batch.stop_after_current = json_member_bool(document, "stop_after_current", false);
  batch.directory = directory;
  return batch;
}

// Type, state, sequence and item_id are required, and a file lacking one of them yields no item.
std::optional<TestBatchItem> parse_batch_item_json(std::string_view text) {
  const nlohmann::json document = parse_untrusted_json_or_null(text);
  if (json_member_text(document, "schema_version") != "1") return std::nullopt;
  const std::optional<TestType> type =
      parse_test_type(trimmed_view(json_member_text(document, "test_type")));
  const std::optional<TestBatchItemState> state =
      parse_item_state(json_member_text(document, "state"));
  if (!type || !state) return std::nullopt;
  TestBatchItem item;
  // The default -1 makes a missing sequence fail the check below, as a stored negative one does.
  item.sequence = json_member_int_or<std::int32_t>(document, "sequence", -1);
  item.item_id = json_member_text(document, "item_id");
  if (item.sequence < 0 || item.item_id.empty()) return std::nullopt;
  item.test_type = *type;
  item.state = *state;
  item.preset_id = json_member_text(document, "preset_id");
  item.provider = json_member_text(document, "provider");
  item.target_session_id = json_member_text(document, "target_session_id");
  item.target_display_name = json_member_text(document, "target_display_name");
  // An item without this field counts as supported.
  item.operation_supported = json_member_bool(document, "operation_supported", true);
  item.test_id = json_member_text(document, "test_id");
  item.started_at = json_member_text(document, "started_at");
  item.completed_at = json_member_text(document, "completed_at");
  item.error = json_member_text(document, "error");
  return item;
}

std::string read_batch_file_text(const fs::path& path) {
  return read_file_text(path);
}

// Creates the parent folder first, then publishes the whole text. `error` is set only on failure,
// so callers must go by the return value.
bool write_batch_file_atomically(const fs::path& target, std::string_view text,
                                 std::string& error) {
  if (const platform::SysError made = platform::create_private_directories(target.parent_path());
      made) {
    error = "could not create batch directory: " + platform::system_message(made.code);
    return false;
  }
  if (const platform::SysError published = platform::publish_file(target, text); published) {
    error = "could not atomically replace batch file: " + platform::errno_text(published.code);
    return false;
  }
  return true;
}

// The batch is not const because the first save fills in its directory. Later saves keep using
// that directory, whatever batches_dir is passed.
bool save_batch(const fs::path& batches_dir, TestBatch& batch, std::string& error) {
  if (batch.batch_id.empty()) {
    error = "batch_id is empty";
    return false;
  }
  if (batch.directory.empty()) batch.directory = batches_dir / batch.batch_id;
  const fs::path items_dir = batch.directory / "items";
  if (const platform::SysError made = platform::create_private_directories(items_dir); made) {
    error = "could not create batch item directory: " + platform::system_message(made.code);
    return false;
  }
  // Items go first and batch.json last. If a new batch fails part-way, its folder has no
  // batch.json and load_batch does not accept it. Sequences must differ within a batch, as two
  // equal ones would write to the same file.
  for (const TestBatchItem& item : batch.items) {
    if (!write_batch_file_atomically(items_dir / item_file_name(item.sequence),
                                     batch_item_json(item), error)) {
      return false;
    }
  }
  return write_batch_file_atomically(batch.directory / "batch.json", batch_json(batch), error);
}

// Only an unreadable batch.json makes this fail. Item files that do not parse are left out, so the
// result can hold fewer items than were saved.
std::optional<TestBatch> load_batch(const fs::path& batches_dir, const std::string& batch_id) {
  const fs::path folder = batches_dir / batch_id;
  std::optional<TestBatch> batch =
      parse_batch_json(read_batch_file_text(folder / "batch.json"), folder);
  if (!batch) return std::nullopt;
  const fs::path items_dir = folder / "items";
  if (is_directory_nothrow(items_dir)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(items_dir)) {
      if (!entry.is_regular_file()) continue;
      if (to_lower_ascii(entry.path().extension().string()) != ".json") continue;
      if (std::optional<TestBatchItem> item =
              parse_batch_item_json(read_batch_file_text(entry.path()))) {
        batch->items.push_back(std::move(*item));
      }
    }
  }
  // Directory iteration has no defined order, so the stored sequence restores the run order.
  std::stable_sort(
      batch->items.begin(), batch->items.end(),
      [](const TestBatchItem& a, const TestBatchItem& b) { return a.sequence < b.sequence; });
  // Items may be missing, so the index is cut to their count: 5 with three items becomes 3,
  // meaning none is left to run.
  batch->next_item_index = std::min<std::uint64_t>(batch->next_item_index, batch->items.size());
  return batch;
}

// A missing or unreadable batches directory gives nullopt, the same as one without a loadable
// batch.
std::optional<TestBatch> load_latest_batch(const fs::path& batches_dir) {
  std::error_code error;
  if (!fs::is_directory(batches_dir, error) || error) return std::nullopt;
  fs::directory_iterator entries(batches_dir, error);
  if (error) return std::nullopt;
  std::optional<TestBatch> latest;
  for (const fs::directory_entry& entry : entries) {
    if (!entry.is_directory()) continue;
    std::optional<TestBatch> batch = load_batch(batches_dir, entry.path().filename().string());
    if (!batch) continue;
    // created_at is compared as text, which needs timestamps of one sortable format. On a tie the
    // greater batch_id wins, so the result does not depend on directory order.
    if (!latest || batch->created_at > latest->created_at ||
        (batch->created_at == latest->created_at && batch->batch_id > latest->batch_id)) {
      latest = std::move(batch);
    }
  }
  return latest;
}

// Changes only the batch in memory; the caller has to save it. Items that already ended keep their
// state, time and error, and next_item_index stays as it was.
void mark_batch_interrupted(TestBatch& batch, const std::string& now) {
  batch.state = TestBatchState::interrupted;
  batch.completed_at = now;
  for (TestBatchItem& item : batch.items) {
    if (is_terminal_item_state(item.state)) continue;
    item.state = TestBatchItemState::interrupted;
    item.completed_at = batch.completed_at;
    // An error recorded earlier says more than the general text, so it is kept.
    if (item.error.empty()) item.error = kBatchItemInterruptedError;
  }
}

// Stops at the first batch that cannot be saved and leaves those after it for another call.
// Repeating is harmless to batches already handled: "interrupted" is not an unfinished state, so
// they are skipped.
bool recover_interrupted_batches(const fs::path& batches_dir, std::string& warning) {
  std::error_code error;
  // No batches directory means nothing to recover, which counts as success.
  if (!fs::is_directory(batches_dir, error) || error) return true;
  fs::directory_iterator entries(batches_dir, error);
  if (error) {
    warning = "could not enumerate batch directory: " + error.message();
    return false;
  }
  for (const fs::directory_entry& entry : entries) {
    if (!entry.is_directory()) continue;
    std::optional<TestBatch> batch = load_batch(batches_dir, entry.path().filename().string());
    if (!batch || !is_unfinished_batch_state(batch->state)) continue;
    // load_batch has set the directory, so the save below goes back into the folder the batch came
    // from.
    mark_batch_interrupted(*batch, utc_timestamp());
    std::string save_error;
    if (!save_batch(batches_dir, *batch, save_error)) {
      warning = save_error;
      return false;
    }
  }
  return true;
}

}  // namespace tamrel

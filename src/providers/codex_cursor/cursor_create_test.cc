/*
 * Runs the header reader, the transcript inventory, chat creation and renaming against real files
 * in a temporary folder, with a fake bridge in the place of Cursor's extension. The fixture points
 * the environment variables at that folder, so each test begins without a database or transcripts
 * and adds the ones it needs. In the creation test the fake bridge writes the transcripts while it
 * answers the command, which puts them on disk before the inventory looks. The same code, 920331,
 * runs through these tests because the request id "abc" hashes to it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "discovery/cursor_discovery.h"
#include "providers/codex_cursor/cursor_composer_headers.h"
#include "providers/codex_cursor/cursor_create.h"
#include "providers/codex_cursor/cursor_rename.h"
#include "providers/codex_cursor/cursor_transcript_inventory.h"
#include "support/cursor_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::add_cursor_header_row;
using testing::cursor_transcript_text;
using testing::FakeCursorBridge;
using testing::read_file;
using testing::ScopedEnv;
using testing::set_cursor_item_table_headers;
using testing::TempDir;
using testing::write_cursor_transcript;
using testing::write_file;
using Json = nlohmann::json;

// Written in lower case, the form in which ids are expected back; several tests feed in the same
// UUID in upper case to check the folding.
constexpr const char* kComposerA = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr const char* kComposerB = "9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

// HOME, APPDATA and the state root in a temp folder; the desktop opener is never reached
// (every bridge here watches its own command folder).
class CursorStoresTest : public ::testing::Test {
 protected:
  // The environment must be in place before a test calls the code under test, since the stores are
  // looked up through these variables. The home folder is created here; the roaming and registry
  // folders appear only when a test or helper writes to them.
  CursorStoresTest()
      : local_("LOCALAPPDATA", (dir_ / "local").string()),
        home_("HOME", (dir_ / "home").string()),
        profile_("USERPROFILE", std::nullopt),
        app_data_("APPDATA", (dir_ / "roaming").string()),
        path_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin") {
    fs::create_directories(dir_ / "home");
  }

  fs::path home() const { return dir_ / "home"; }
  // Lies below the folder given as APPDATA. The "not found" messages quote this exact path, so the
  // tests compare against it.
  fs::path database() const { return dir_ / "roaming/Cursor/User/globalStorage/state.vscdb"; }
  fs::path registry() const { return dir_ / "local" / "Tamrel" / "registry"; }

  // With a time-out of zero the wait makes one pass, sleeps 1 ms and stops. That is enough here
  // because the fake bridge has written its files before the create call goes on to the inventory.
  static CursorCreateOptions quick_create() {
    CursorCreateOptions options;
    options.warmup_timeout = std::chrono::milliseconds(0);
    options.poll_interval = std::chrono::milliseconds(1);
    return options;
  }

  // The request id decides the warm-up code, so changing "abc" would break each expectation of
  // 920331. The requested name differs from every title used in the cases, which shows where a
  // display name came from.
  CreateRequest create_request() {
    CreateRequest request;
    request.request_id = "abc";
    request.provider = "cursor";
    request.requested_name = "Helper";
    request.initial_message = "real question";
    return request;
  }

  // Declared before the environment guards because their initialisers use its path. Members are
  // destroyed in reverse order, so the guards go before the folder does.
  TempDir dir_;
  ScopedEnv local_, home_, profile_, app_data_, path_;
};

TEST_F(CursorStoresTest, HeadersFromBothStorageForms) {
  std::string detail;
  // Nothing has been written yet, so this covers the missing file: an empty list and a text, not
  // an exception.
  EXPECT_TRUE(read_cursor_composer_headers(detail).empty());
  EXPECT_EQ(detail, "Cursor global state database was not found: " + database().string());

  // The JSON has no id of its own, so the header is expected under the id of its row.
  add_cursor_header_row(database(), "row-only", R"({"name": ""})");
  add_cursor_header_row(database(), "both", R"({"composerId": "both", "isArchived": false})");
  // An empty name is passed over and "title" goes before "customTitle", hence "T" below.
  add_cursor_header_row(database(), "titles", R"({"name": "", "title": "T", "customTitle": "C"})");
  // "allComposers" is there but empty, so the entries must come from "composers". The entry "both"
  // completes the header read from the table, while "custom" is new and gives its id as "id" and
  // its time as "createdAt".
  set_cursor_item_table_headers(database(), R"({"allComposers": [], "composers": [
        {"composerId": "both", "name": "Second form", "lastUpdatedAt": 17, "isArchived": true},
        {"id": "custom", "customTitle": "Custom", "createdAt": "2026"}]})");
  detail.clear();
  auto headers = read_cursor_composer_headers(detail);
  EXPECT_EQ(detail, "");
  // Three table rows and one new entry from the document; "both" is listed once although both
  // forms hold it.
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0].composer_id, "row-only");
  EXPECT_EQ(headers[1].title, "Second form");
  // The number 17 in the JSON comes back as text.
  EXPECT_EQ(headers[1].updated_at, "17");
  // The row said false and the document true, and the merged header counts as archived.
  EXPECT_TRUE(headers[1].archived);
  EXPECT_EQ(headers[1].source, "composerHeaders+ItemTable:composer.composerHeaders");
  EXPECT_EQ(headers[2].title, "T");
  EXPECT_EQ(headers[3].title, "Custom");
  EXPECT_EQ(headers[3].updated_at, "2026");
  // Blanks around the id are trimmed, but the case must match, unlike in the comparison of warm-up
  // ids.
  EXPECT_EQ(find_composer_header(headers, "  both ")->title, "Second form");
  EXPECT_FALSE(find_composer_header(headers, "BOTH"));

  // Only "composers", and a document with neither: no headers from the document.
  fs::remove(database());
  set_cursor_item_table_headers(database(), R"({"other": 1})");
  detail.clear();
  EXPECT_TRUE(read_cursor_composer_headers(detail).empty());
  EXPECT_EQ(detail, "Cursor composer headers were not found in composerHeaders or ItemTable.");

  // A file that is no SQLite database.
  write_file(database(), "not a database at all, just some text that is long enough");
  detail.clear();
  EXPECT_TRUE(read_cursor_composer_headers(detail).empty());
  // Only the start of the text is fixed; the rest is SQLite's own message.
  EXPECT_EQ(detail.rfind("Cursor native SQLite inventory query failed: ", 0), 0u) << detail;
}

TEST(CursorTranscripts, PathsTextsAndTurns) {
  struct PathCase {
    fs::path path;
    std::string expected;
  };
  const std::string upper = "3B241101-E2BB-4255-8CAF-4136C566A962";
  // The id may be the folder below "agent-transcripts" or the file's own name, that folder name is
  // matched in any case, and the id comes back in lower case. A file name that is no UUID, or a
  // path without such a folder, gives an empty id.
  const PathCase paths[] = {
      {"/h/.cursor/projects/p/agent-transcripts/" + upper + "/x.jsonl", kComposerA},
      {"/h/.cursor/projects/p/Agent-Transcripts/" + std::string(kComposerA) + ".jsonl", kComposerA},
      {"/h/.cursor/projects/p/agent-transcripts/x.jsonl", ""},
      {"/g/globalStorage/state.json", ""},
  };
  for (const PathCase& c : paths) EXPECT_EQ(composer_id_from_transcript_path(c.path), c.expected);

  // The second mention, "abc", is no full UUID and is left out; the first is folded to lower case.
  EXPECT_EQ(
      composer_ids_in_text(std::string("x cursor:composer:") + upper + " cursor:composer:abc"),
      std::set<std::string>{kComposerA});
  // The id is also recognised as a "conversationId" value, with the blanks inside the quotes
  // ignored.
  EXPECT_EQ(composer_ids_in_text(std::string(R"({"conversationId": " )") + kComposerB + R"( "})"),
            std::set<std::string>{kComposerB});
  EXPECT_TRUE(composer_ids_in_text("cursor:composer:3b241101").empty());

  struct TurnCase {
    std::string text;
    bool completed;
  };
  // The turn counts as completed only when a "turn_ended" record with status success follows the
  // marker; blanks and case in the status do not matter. A user record in between spoils it, an
  // assistant record does not, and a last line without a newline is still read. Lines that are not
  // JSON, or are cut short, are skipped without an error.
  const TurnCase turns[] = {
      {"M\n{\"type\":\"turn_ended\",\"status\":\"Success \"}\n", true},
      {"M\n{\"type\":\"turn_ended\",\"status\":\"error\"}\n", false},
      {"M\n{\"role\":\"user\"}\n{\"type\":\"turn_ended\",\"status\":\"success\"}\n", false},
      {"M\n{\"role\":\"assistant\"}\n{\"type\":\"turn_ended\",\"status\":\"success\"}", true},
      {"x M", false},
      {"M\nnot json\n{\"type\":\"turn_ended\",\"sta", false},
  };
  // The marker is passed with blanks around it, so this loop also covers its trimming.
  for (const TurnCase& c : turns)
    EXPECT_EQ(transcript_turn_completed(c.text, " M "), c.completed) << c.text;
  // A marker of blanks only must not match, or any text would seem to hold it.
  EXPECT_FALSE(transcript_turn_completed("M\n", "  "));

  // Names without an extension are scanned too, and ".hidden" counts as one of them because a
  // leading dot starts no extension.
  for (const char* accepted : {"a.json", "b.JSONL", "c", "d.sqlite3", ".hidden"}) {
    EXPECT_TRUE(is_cursor_scan_file(accepted)) << accepted;
  }
  // The last extension decides, so "f.json.bak" is refused in spite of its ".json".
  for (const char* refused : {"e.png", "f.json.bak"}) EXPECT_FALSE(is_cursor_scan_file(refused));

  // An empty live id is no objection, but one that is given must equal the persisted id,
  // regardless of case. The persisted id must also be a full UUID, which "abc" is not.
  EXPECT_TRUE(is_warmup_identity_ready(true, true, false, kComposerA, ""));
  EXPECT_TRUE(is_warmup_identity_ready(true, true, false, kComposerA, upper));
  EXPECT_FALSE(is_warmup_identity_ready(true, true, false, kComposerA, kComposerB));
  EXPECT_FALSE(is_warmup_identity_ready(true, false, false, kComposerA, ""));
  EXPECT_FALSE(is_warmup_identity_ready(true, true, true, kComposerA, ""));
  EXPECT_FALSE(is_warmup_identity_ready(true, true, false, "abc", ""));
}

TEST(CursorTranscripts, LargeFileReadsHeadAndTailOnly) {
  TempDir dir;
  // The three words are placed to fall into the head, the gap and the tail. With 65536 bytes read
  // at each end, the gap runs from 65536 to 134464, and "MIDDLE" at 100000 lies inside it.
  std::string text(200000, 'x');
  text.replace(10, 6, "HEAD01");
  text.replace(100000, 6, "MIDDLE");
  text.replace(199990, 6, "TAIL01");
  write_file(dir / "t.jsonl", text);
  const std::string read = read_transcript_text(dir / "t.jsonl");
  // Head and tail of 65536 bytes each and one byte more, 131073 in all.
  EXPECT_EQ(read.size(), 65536u * 2 + 1);
  EXPECT_NE(read.find("HEAD01"), std::string::npos);
  EXPECT_NE(read.find("TAIL01"), std::string::npos);
  EXPECT_EQ(read.find("MIDDLE"), std::string::npos);
  write_file(dir / "small.txt", "whole");
  EXPECT_EQ(read_transcript_text(dir / "small.txt"), "whole");
  EXPECT_EQ(read_transcript_text(dir / "missing"), "");
}

TEST_F(CursorStoresTest, InventoryPass) {
  // Taken before any file is written, so the files below are recent enough to be candidates.
  const FileTime start = FileTime::clock::now();
  const std::string upper = "3B241101-E2BB-4255-8CAF-4136C566A962";
  // The folder name is in upper case and the header row below in lower case; the pass must still
  // join the two and report the lower-case id.
  write_cursor_transcript(home(), "p1", upper, cursor_transcript_text("920331", "success"));
  // A marker outside any composer folder is counted, not matched.
  write_file(dir_ / "roaming/Cursor/User/globalStorage/notes.json", "920331");
  // Other bytes around: not UTF-8, and a cut line.
  write_file(home() / ".cursor/projects/p1/agent-transcripts/junk.jsonl", "\xff\xfe{\"type\":");
  add_cursor_header_row(database(), kComposerA, R"({"name": "Warm chat"})");

  CursorWarmupInventory one = inventory_warmup_marker("920331", start, "");
  EXPECT_TRUE(one.marker_found);
  EXPECT_TRUE(one.warmup_turn_completed);
  EXPECT_FALSE(one.ambiguous);
  EXPECT_EQ(one.composer_id, kComposerA);
  EXPECT_EQ(one.title, "Warm chat");
  EXPECT_TRUE(one.persisted_identity_ready);
  // The detail is checked in two pieces because the number of files between them and the path at
  // the end are not fixed here.
  EXPECT_EQ(one.detail.rfind("roots_seen=2 missing_roots=2 files_seen=", 0), 0u) << one.detail;
  EXPECT_NE(one.detail.find(" marker_found=true warmup_turn_completed=true matched_session_count=1 "
                            "inventory_found=true provider_title_found=true "
                            "ignored_non_transcript_marker_matches=1 persisted_identity_ready=true "
                            "first_marker_path="),
            std::string::npos)
      << one.detail;

  // Files older than five seconds before the start are not candidates.
  EXPECT_FALSE(inventory_warmup_marker("920331", start + std::chrono::hours(1), "").marker_found);

  // A second composer with the same marker makes the pass ambiguous.
  write_cursor_transcript(home(), "p2", kComposerB, cursor_transcript_text("920331", "success"));
  CursorWarmupInventory two = inventory_warmup_marker("920331", start, "");
  EXPECT_TRUE(two.ambiguous);
  // No id is offered when there are two candidates, which is why create_cursor_provider tests for
  // ambiguity before it looks at the id.
  EXPECT_EQ(two.composer_id, "");
  EXPECT_NE(two.detail.find("matched_session_count=2"), std::string::npos);

  // With a live composer only its folders under "projects" are walked.
  CursorWarmupInventory live = inventory_warmup_marker("920331", start, kComposerB);
  EXPECT_FALSE(live.ambiguous);
  EXPECT_EQ(live.composer_id, kComposerB);
  EXPECT_TRUE(live.persisted_identity_ready);

  // A database that is no SQLite file: its detail, and no title guessed.
  write_file(database(), "garbage garbage garbage garbage garbage garbage garbage garbage");
  // The reader's failure has to arrive as text in the detail, not as an exception out of the pass.
  CursorWarmupInventory broken = inventory_warmup_marker("920331", start, kComposerB);
  EXPECT_FALSE(broken.inventory_found);
  EXPECT_NE(broken.detail.find(" inventory_detail=Cursor native SQLite inventory query failed: "),
            std::string::npos);
}

TEST_F(CursorStoresTest, WarmupCodeAndMessage) {
  CreateRequest request;
  // The blanks are trimmed before hashing, so " abc " gives the same code as "abc".
  request.request_id = " abc ";
  EXPECT_EQ(make_cursor_warmup_code(request), "920331");
  EXPECT_EQ(make_cursor_warmup_message("920331"),
            "Hello, thank you for helping, I'm going to send the actual question next. 920331. "
            "Stand by, do nothing.");
  CreateRequest message_only;
  message_only.initial_message = " abc ";
  EXPECT_EQ(make_cursor_warmup_code(message_only), "920331");
  // With neither an id nor a message the seed is random, so only the form of the code can be
  // checked: six characters and no leading zero.
  const std::string random = make_cursor_warmup_code(CreateRequest{});
  EXPECT_EQ(random.size(), 6u);
  EXPECT_GE(std::stoi(random), 100000);
}

// What the fake extension does with a create command, per case.
struct CreateCase {
  // Added to the failure messages, since all cases run through the same loop.
  const char* label;
  // Whether the fake bridge accepts the command; `accepted` further down is what the final result
  // must say, and the two differ whenever correlation fails.
  bool accept;
  std::string reported_composer;                                 // in the result file
  std::vector<std::pair<std::string, std::string>> transcripts;  // composer, turn status
  std::string header_title;  // for the persisted composer, when not empty
  std::string state;
  bool accepted;
  std::string correlation;
  std::string error;
  std::string provider_session_id;
  std::string title;
};

// Covers each way out of create_cursor_provider except an identity that is refused after its turn
// completed. The cases follow the order of its checks: refusal, ambiguity, mismatch, no id,
// unproven identity, then success with and without a usable title.
TEST_F(CursorStoresTest, CreateOutcomes) {
  const std::string a = kComposerA;
  const std::string b = kComposerB;
  const std::vector<CreateCase> cases = {
      {"bridge refused",
       false,
       a,
       {},
       "",
       "failed",
       false,
       "cursor_bridge_create_failed",
       "no composer",
       "",
       ""},
      {"ambiguous",
       true,
       "",
       {{a, "success"}, {b, "success"}},
       "",
       "failed",
       false,
       "cursor_warmup_correlation_ambiguous",
       "Cursor warm-up marker matched multiple composer sessions",
       "",
       ""},
      {"mismatch",
       true,
       a,
       {{b, "success"}},
       "",
       "failed",
       false,
       "cursor_warmup_correlation_mismatch",
       "Cursor live Agent ID disagreed with the persisted warm-up transcript",
       "",
       ""},
      {"missing",
       true,
       "",
       {},
       "",
       "failed",
       false,
       "cursor_warmup_correlation_missing",
       "Cursor warm-up completed without a recoverable composer UUID",
       "",
       ""},
      {"not persisted",
       true,
       a,
       {},
       "",
       "created_not_enrolled",
       false,
       "cursor_warmup_persistence_timeout",
       "Cursor created the Agent, but the warm-up marker was not persisted before the discovery "
       "deadline",
       "cursor:composer:" + a,
       ""},
      {"turn open",
       true,
       a,
       {{a, "running"}},
       "",
       "created_not_enrolled",
       false,
       "cursor_warmup_persistence_timeout",
       "Cursor persisted the warm-up transcript, but its turn did not complete before the "
       "deadline",
       "cursor:composer:" + a,
       ""},
      {"titled",
       true,
       a,
       {{a, "success"}},
       "Warm chat",
       "accepted_by_provider",
       true,
       "cursor_warmup_completed_title_correlated",
       "",
       "cursor:composer:" + a,
       "Warm chat"},
      {"pending title",
       true,
       "",
       {{a, "success"}},
       "pending",
       "accepted_by_provider",
       true,
       "cursor_warmup_completed_uuid_correlated",
       "",
       "cursor:composer:" + a,
       "cursor:composer:" + a},
  };
  for (const CreateCase& c : cases) {
    // Each case uses the same code, so a transcript left from the case before would match again
    // and turn a single match into an ambiguous one.
    fs::remove_all(home() / ".cursor");
    fs::remove_all(dir_ / "roaming");
    fs::remove_all(registry());
    FakeCursorBridge::Options options;
    // Runs when the command arrives, thus after the start time was taken. It captures by
    // reference, which holds because the case and the ids outlive the bridge created in this
    // round.
    options.answer = [&](const Json& command) {
      EXPECT_EQ(command["operation"], "create_cursor_composer");
      EXPECT_EQ(command["message_role"], "create_warmup");
      EXPECT_EQ(command["correlation_code"], "920331");
      // These two time limits are the defaults of the bridge options, which quick_create leaves
      // alone; its zero time-out concerns only the wait for the transcript.
      EXPECT_EQ(command["correlation_timeout_ms"], 20000);
      EXPECT_EQ(command["timeout_ms"], 240000);
      EXPECT_EQ(command["requested_name"], "Helper");
      // Each composer gets a project folder of its own, so two entries make two separate sessions
      // with the same marker.
      for (const auto& [composer, status] : c.transcripts) {
        write_cursor_transcript(home(), "p-" + composer, composer,
                                cursor_transcript_text("920331", status));
      }
      if (!c.header_title.empty()) {
        add_cursor_header_row(database(), a, Json{{"name", c.header_title}}.dump());
      }
      // The "details" text is what the refused case expects to find in result.error.
      if (!c.accept) {
        return Json{{"status", "failed"},
                    {"details", "no composer"},
                    {"bridge_id", "bridge-1"},
                    {"surface", "cursor_agent_window"}}
            .dump();
      }
      // The composer may be empty here: the bridge accepts without naming one, and the id has to
      // come from the transcripts.
      return FakeCursorBridge::accepted_result("bridge-1", c.reported_composer);
    };
    FakeCursorBridge bridge(registry(), options);
    CreateResult result = create_cursor_provider(create_request(), quick_create());
    EXPECT_EQ(result.state, c.state) << c.label;
    EXPECT_EQ(result.accepted, c.accepted) << c.label;
    EXPECT_EQ(result.correlation_state, c.correlation) << c.label;
    EXPECT_EQ(result.error, c.error) << c.label;
    EXPECT_EQ(result.provider_session_id, c.provider_session_id) << c.label;
    EXPECT_EQ(result.provider_title, c.title) << c.label;
    EXPECT_EQ(result.initial_message_sent, !c.accept) << c.label;
    EXPECT_EQ(result.requested_name, "Helper") << c.label;
    // The phase text is added only after the bridge accepted, so its absence shows that a refusal
    // returned before the inventory.
    if (c.accept) {
      EXPECT_NE(result.evidence.find(" phase=cursor_warmup_create warmup_code=920331 "),
                std::string::npos)
          << c.label;
    } else {
      EXPECT_EQ(result.evidence.find("phase="), std::string::npos) << c.label;
    }
    // The agent record is filled on success alone; for all other outcomes, even those with a
    // provisional session id, it must stay without one.
    if (c.accepted) {
      EXPECT_EQ(result.agent.display_name, c.title);
      EXPECT_EQ(result.agent.provider_session_id, c.provider_session_id);
      EXPECT_EQ(result.agent.source, "cursor_bridge_completed_warmup_create");
      EXPECT_TRUE(result.agent.sendable);
      EXPECT_NE(result.evidence.find(" persistence_gate=passed "), std::string::npos);
    } else {
      EXPECT_TRUE(result.agent.provider_session_id.empty()) << c.label;
    }
    // Both ids must be in the evidence, as the error text itself names neither.
    if (c.correlation == "cursor_warmup_correlation_mismatch") {
      EXPECT_NE(result.evidence.find(" live_composer_id=" + a + " persisted_composer_id=" + b),
                std::string::npos);
    }
  }
}

TEST_F(CursorStoresTest, RenameVerification) {
  RenameRequest request;
  request.target.display_name = "Old";
  request.target.provider = "cursor";
  request.target.provider_session_id = std::string("cursor:composer:") + kComposerA;
  request.new_name = "New Name";
  CursorRenameOptions quick;
  // Several reads without a pause keep the unverified cases quick while still going through the
  // retries.
  quick.verify_attempts = 3;
  quick.verify_interval = std::chrono::milliseconds(0);

  FakeCursorBridge::Options options;
  // The new name travels as "requested_name", and a rename sends no chat message.
  options.answer = [](const Json& command) {
    EXPECT_EQ(command["operation"], "rename_cursor_composer");
    EXPECT_EQ(command["requested_name"], "New Name");
    EXPECT_EQ(command["message"], "");
    return FakeCursorBridge::accepted_result("bridge-1", kComposerA);
  };
  FakeCursorBridge bridge(registry(), options);

  // No database: accepted but unverified, with the header reader's detail.
  RenameResult missing = rename_cursor_provider(request, quick);
  // Acceptance and verification are separate: the bridge's yes stands although the title could not
  // be read back.
  EXPECT_TRUE(missing.accepted);
  EXPECT_EQ(missing.verification_state, "unverified");
  EXPECT_EQ(missing.error, "Cursor global state database was not found: " + database().string());

  add_cursor_header_row(database(), kComposerA, R"({"name": "new name "})");
  RenameResult near = rename_cursor_provider(request, quick);
  EXPECT_EQ(near.verification_state, "unverified");
  // Header titles are read trimmed; the case still differs.
  EXPECT_EQ(near.verified_provider_title, "new name");
  // The header was read without trouble, so a differing title leaves no error, unlike the missing
  // database above.
  EXPECT_EQ(near.error, "");
  EXPECT_TRUE(near.agent.provider_session_id.empty());

  // Drops the row with the old title, so that the next read finds the new one alone.
  fs::remove(database());
  add_cursor_header_row(database(), kComposerA, R"({"name": "New Name"})");
  quick.verify_attempts = 1;  // verified on the first read
  RenameResult verified = rename_cursor_provider(request, quick);
  EXPECT_EQ(verified.verification_state, "verified");
  EXPECT_EQ(verified.agent.display_name, "New Name");
  EXPECT_EQ(verified.agent.source, "cursor_bridge_rename+cursor_composer_headers");
  EXPECT_NE(verified.evidence.find(" verified_title=New Name"), std::string::npos);

  // A refused rename returns at once, without verification.
  RenameRequest blank = request;
  // The session id is blank and the patch status written next is "fatal"; the bridge still running
  // from above would accept a command, so the refusal must come before one is answered.
  blank.target.provider_session_id = "";
  write_file(dir_ / "local/Tamrel/status/cursor-patch.json", R"({"patch_status": "fatal"})");
  RenameResult refused = rename_cursor_provider(blank, quick);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.verification_state, "");
}

}  // namespace
}  // namespace tamrel

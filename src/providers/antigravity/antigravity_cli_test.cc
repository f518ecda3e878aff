/*
 * Tests the parts that Antigravity CLI sends and creates build on: session ids, lock names and
 * ownership, the search for an MCP entry, titles and workspaces read from agy's data, and the
 * create request file. Most of the file tests go through a temporary root, so they can write,
 * damage or delete files between calls. The lock tests use another process or thread as the rival
 * owner, and keys of their own because the locks reach beyond one test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/text.h"
#include "platform/locks.h"
#include "providers/antigravity/antigravity_cli_create_request.h"
#include "providers/antigravity/antigravity_cli_files.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/antigravity_cli_mcp_config.h"
#include "support/antigravity_cli_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::AntigravityCliRoot;
using testing::kAgyConversation;
using testing::read_file;
using testing::write_file;

// The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
// values other than EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Taking the id out of a session id and judging it are separate steps: unknown text passes through
// the first and is refused by the second.
TEST(AntigravityCliIds, ConversationIdsFromProviderSessionIds) {
  // Hides the function of the same name within this test; the upper-case letters also show that
  // the id's case is kept.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  struct Case {
    std::string session;
    std::string id;
    bool uuid;
  };
  // The prefix is accepted with a hyphen or an underscore and with "session" or "conversation",
  // but just at the start and in lower case. Spaces around the session id and after the prefix are
  // dropped. A prefix behind another provider's is left in place.
  const Case cases[] = {
      {"  antigravity-cli:session: " + upper + "  ", upper, true},
      {"antigravity_cli:conversation:" + upper, upper, true},
      {"antigravity-cli:conversation:" + upper, upper, true},
      {"antigravity_cli:session:" + upper, upper, true},
      {upper, upper, true},
      {"claude_code_cli:session:antigravity-cli:session:" + upper,
       "claude_code_cli:session:antigravity-cli:session:" + upper, false},
      {"Antigravity_cli:conversation:" + upper, "Antigravity_cli:conversation:" + upper, false},
      {"antigravity_cli:conversation:../../" + upper, "../../" + upper, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(antigravity_cli_conversation_id(c.session), c.id) << c.session;
    EXPECT_EQ(is_uuid_text(antigravity_cli_conversation_id(c.session)), c.uuid) << c.session;
  }
  // In order: hyphens in the wrong places at the right length of 36, a letter outside the hex
  // digits, one character too few and one too many.
  for (const std::string bad :
       {"0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
        "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950ee"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

TEST(AntigravityCliIds, OwnershipNamesAndPathKeys) {
  EXPECT_EQ(antigravity_cli_ownership_name(""), "Local\\Tamrel-AntigravityCLI-cbf29ce484222325");
  // A hash below 2^60 is written without leading zeros.
  std::string key;
  // A 64-bit hash fills 16 hex digits, and one below 2^60 has a zero as its first digit. About one
  // key in sixteen qualifies, so the search ends soon.
  for (int i = 0; key.empty(); ++i) {
    if (fnv1a64("conversation:" + std::to_string(i)) < (1ULL << 60))
      key = "conversation:" + std::to_string(i);
  }
  const std::string digits = antigravity_cli_ownership_name(key).substr(
      std::string("Local\\Tamrel-AntigravityCLI-").size());
  // Padding would change the lock's name, and programs that format it differently would no longer
  // exclude each other.
  EXPECT_LT(digits.size(), 16u);
  EXPECT_NE(digits.front(), '0');

  // Dot segments, a trailing slash and letter case do not count, so these spellings lead to one
  // key.
  EXPECT_EQ(path_identity_key("/Work/./Repo/../Repo"), path_identity_key("/work/repo/"));
  EXPECT_EQ(path_identity_key("/work/repo"), "/work/repo");
  // A relative path is resolved against the current folder before it is lowered.
  EXPECT_EQ(path_identity_key("relative/dir"),
            to_lower_ascii((fs::current_path() / "relative/dir").string()));
}

// A lock must time out while another process holds it and become free when that process is killed.
TEST(AntigravityCliOwnership, ADeadHolderLeavesTheLockToTheNextOwner) {
  testing::SendStateRoot state;
  // A key of this test alone: the locks are the user's, shared with tests running beside it.
  const std::string key = "conversation:3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // Built from the same name the acquire call uses, so both sides contend for the same lock file.
  testing::LockHolderProcess holder(
      platform::NamedMutex::lock_path(antigravity_cli_ownership_name(key)));
  AntigravityCliOwnership waited =
      acquire_antigravity_cli_ownership(key, std::chrono::milliseconds(50));
  EXPECT_FALSE(waited.owned);
  EXPECT_EQ(waited.error, "Antigravity CLI operation ownership timed out after 50 ms");

  // A killed process cannot run its own release, so the next acquire works only if the lock ends
  // with its holder.
  holder.kill_hard();
  AntigravityCliOwnership taken = acquire_antigravity_cli_ownership(key);
  EXPECT_TRUE(taken.owned);
  EXPECT_EQ(taken.error, "");
  // Releasing also clears the owned flag of the object passed in.
  release_antigravity_cli_ownership(taken);
  EXPECT_FALSE(taken.owned);
}

// Exclusion must hold inside one process too, and must depend on the key.
TEST(AntigravityCliOwnership, ThreadsExcludeEachOther) {
  testing::SendStateRoot state;
  AntigravityCliOwnership first =
      acquire_antigravity_cli_ownership("create:/tamrel-lock-test/work");
  ASSERT_TRUE(first.owned);
  // Starts as true, so the false expected later must come from the thread's failed attempt.
  bool second_owned = true;
  // Joined at once, so the captured variable is read after the thread has finished and without a
  // race.
  std::thread([&] {
    second_owned = acquire_antigravity_cli_ownership("create:/tamrel-lock-test/work",
                                                     std::chrono::milliseconds(30))
                       .owned;
  }).join();
  EXPECT_FALSE(second_owned);
  // A different key is free even while this thread still holds the first one.
  EXPECT_TRUE(acquire_antigravity_cli_ownership("create:/tamrel-lock-test/other",
                                                std::chrono::milliseconds(30))
                  .owned);
  release_antigravity_cli_ownership(first);
  // The variable is false by now, so a true value proves that the release let another thread in.
  std::thread([&] {
    second_owned = acquire_antigravity_cli_ownership("create:/tamrel-lock-test/work",
                                                     std::chrono::milliseconds(30))
                       .owned;
  }).join();
  EXPECT_TRUE(second_owned);
}

// Offers two config files, the root's global one and one inside the workspace, and searches them
// for a Tamrel entry.
class AntigravityCliMcp : public ::testing::Test {
 protected:
  fs::path workspace_config() const { return root.work() / ".agents" / "mcp_config.json"; }
  // The folder is created first, since the workspace starts without one.
  void write_workspace_config(const std::string& text) const {
    fs::create_directories(workspace_config().parent_path());
    write_file(workspace_config(), text);
  }
  // By default the test program counts as the running one, so entries that launch it are accepted.
  AntigravityCliMcpEntry find(const fs::path& own = testing::tamrel_program()) const {
    return find_antigravity_cli_mcp_entry(root.work(), own);
  }
  AntigravityCliRoot root;
};

// When nothing is found, the error names both files with their own reason, the global one first.
TEST_F(AntigravityCliMcp, MissingFilesAreListedInOrder) {
  fs::remove(root.global_mcp_config());
  const AntigravityCliMcpEntry entry = find();
  EXPECT_TRUE(entry.config_path.empty());
  EXPECT_EQ(entry.error, "No usable Tamrel MCP entry was found in " +
                             root.global_mcp_config().string() + " (missing); " +
                             workspace_config().string() + " (missing)");
}

// An unusable global entry must not hide a good workspace entry, and its reason is reported when
// there is none.
TEST_F(AntigravityCliMcp, EntriesAreJudgedFileByFile) {
  const std::string program = testing::tamrel_program().string();
  // The program's path is spliced between raw string pieces to form an entry that is accepted.
  const std::string good =
      R"({"mcpServers":{"tamrel":{"command":")" + program + R"(","args":["mcp-server"]}}})";
  struct Case {
    const char* name;
    std::string global;
    std::string expected_problem;  // empty: the global file is accepted
  };
  // The first case shows that args may be a plain string and in capitals. A blank command counts
  // as no entry, while a path that leads nowhere has its own message.
  const Case cases[] = {
      {"capital args",
       R"({"mcpServers":{"tamrel":{"command":")" + program + R"(","args":"MCP-SERVER"}}})", ""},
      {"no entry", R"({"mcpServers":{"other":{}}})", " (Tamrel MCP entry missing or invalid)"},
      {"blank command", R"({"mcpServers":{"tamrel":{"command":"  ","args":["mcp-server"]}}})",
       " (Tamrel MCP entry missing or invalid)"},
      {"not json", "{mcpServers:", " (Tamrel MCP entry missing or invalid)"},
      {"no such command",
       R"({"mcpServers":{"tamrel":{"command":"/no/such/tamrel","args":["mcp-server"]}}})",
       " (Tamrel command does not exist)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root.global_mcp_config(), c.global);
    // Clears the good entry written by the case before, so that the global file is first judged
    // alone.
    fs::remove(workspace_config());
    AntigravityCliMcpEntry entry = find();
    if (c.expected_problem.empty()) {
      EXPECT_EQ(entry.config_path, root.global_mcp_config());
      EXPECT_EQ(entry.command, program);
      // An accepted global file ends the search, so the workspace file has no part in this case.
      continue;
    }
    EXPECT_EQ(entry.error, "No usable Tamrel MCP entry was found in " +
                               root.global_mcp_config().string() + c.expected_problem + "; " +
                               workspace_config().string() + " (missing)");
    // A good workspace entry is taken, and the global problem is not reported.
    write_workspace_config(good);
    entry = find();
    EXPECT_EQ(entry.config_path, workspace_config());
    EXPECT_EQ(entry.error, "");
  }
}

// A command without a folder is looked up on PATH, and the program found is then compared with the
// own program.
TEST_F(AntigravityCliMcp, ABareCommandIsFoundOnPathAndAnotherCopyIsRefused) {
  write_file(root.state.bin() / "tamrel", "program");
  root.write_mcp_config("tamrel");
  EXPECT_EQ(find(root.state.bin() / "tamrel").config_path, root.global_mcp_config());

  // Another copy of the program stops the check even though the workspace file would do.
  fs::create_directories(root.work() / "copy");
  // The copy has the same content but another location, and that is enough for it to count as a
  // different program.
  fs::copy_file(testing::tamrel_program(), root.work() / "copy" / "tamrel");
  root.write_mcp_config(root.work() / "copy" / "tamrel");
  write_workspace_config(R"({"mcpServers":{"tamrel":{"command":")" +
                         testing::tamrel_program().string() + R"(","args":["mcp-server"]}}})");
  // Unlike the unusable entries above, a mismatch ends the search at once and returns its own
  // error instead of the list of files.
  const AntigravityCliMcpEntry entry = find();
  EXPECT_TRUE(entry.config_path.empty());
  EXPECT_EQ(entry.error, root.global_mcp_config().string() +
                             " launches a different Tamrel binary than the active provider; "
                             "reinstall and restart before testing callbacks");
  // Without a known own program any existing command is accepted.
  EXPECT_EQ(find(fs::path()).config_path, root.global_mcp_config());
}

// Places the files that agy itself would leave in its data folder, so the readers can be tried on
// chosen text.
class AntigravityCliFiles : public ::testing::Test {
 protected:
  AntigravityCliRoot root;
  // The title file is named after the conversation id, which is how the reader finds it.
  fs::path annotation() const {
    return root.data() / "annotations" / (std::string(kAgyConversation) + ".pbtxt");
  }
  void write_cache(const std::string& text) const {
    fs::create_directories(root.data() / "cache");
    write_file(root.data() / "cache" / "last_conversations.json", text);
  }
};

TEST_F(AntigravityCliFiles, TitlesAreReadFromTheFirstTitleLine) {
  // The first title line wins, and it may be indented but not preceded by other text. A lone quote
  // is kept as text, while a closed pair is removed. Inside quotes \t becomes a tab, a double
  // backslash becomes one, and an unknown escape such as \q keeps just its letter.
  const std::pair<std::string, std::string> cases[] = {
      {"# comment\ntitle: \"say \\\"hi\\\"\"\ntitle: \"second\"\n", "say \"hi\""},
      {"title: \"\n", "\""},
      {"title: \"\"\n", ""},
      {"   title: indented\r\n", "indented"},
      {"name title: x\n", ""},
      {"title:\"a\\tb\\\\c\\q\"", "a\tb\\cq"},
      {"", ""},
  };
  fs::create_directories(annotation().parent_path());
  for (const auto& [text, title] : cases) {
    write_file(annotation(), text);
    EXPECT_EQ(read_antigravity_cli_title(kAgyConversation), title) << text;
  }
}

// The cache file maps folders to conversations, and the reader turns this around.
TEST_F(AntigravityCliFiles, TheCacheMapsEachConversationToTheLastWorkspace) {
  const std::string id = kAgyConversation;
  // Two folders name the same conversation, and "/b/ws", written first but last in key order, is
  // the one kept. The entries for "/c" and "/d" hold no UUID and are skipped, and the padded id
  // under "/e" is trimmed, which leaves two.
  write_cache(R"({"/b/ws":")" + id + R"(","/a/ws":")" + id +
              R"(","/c":"not-a-uuid","/d":{"x":1},"/e":" )" + testing::kAgyOtherConversation +
              R"( "})");
  const auto cache = read_antigravity_cli_last_conversations();
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at(id), "/b/ws");
  EXPECT_EQ(cache.at(testing::kAgyOtherConversation), "/e");
  // Text that does not parse gives an empty map instead of an error.
  write_cache("not json");
  EXPECT_TRUE(read_antigravity_cli_last_conversations().empty());
}

// Follows one conversation through both sources: the cache alone, a valid record, then a record
// whose folder has gone.
TEST_F(AntigravityCliFiles, WorkspacesComeFromTheRecordElseTheCache) {
  const std::string id = kAgyConversation;
  const fs::path cached = root.state.temp() / "cached";
  fs::create_directories(cached);
  write_cache(R"({")" + cached.string() + R"(":")" + id + R"("})");
  // The upper-case id is another conversation for the cache.
  EXPECT_EQ(resolve_antigravity_cli_workspace(upper(id)), fs::path());
  // This lookup also writes the folder it found into the record, as the next check shows.
  EXPECT_EQ(resolve_antigravity_cli_workspace(id), cached);
  EXPECT_EQ(trim_ascii(read_file(antigravity_cli_workspace_record_path(id))), cached.string());

  // A valid record wins over the cache; a stale one is replaced by the cache's folder.
  std::string error;
  // The path is normalised before it is stored, so "x/../." falls away and the work folder itself
  // remains.
  ASSERT_TRUE(write_antigravity_cli_workspace_record(id, root.work() / "x" / ".." / ".", error))
      << error;
  EXPECT_EQ(read_file(antigravity_cli_workspace_record_path(id)), root.work().string() + "\n");
  EXPECT_EQ(resolve_antigravity_cli_workspace(id), root.work());
  // Deleting the folder makes the record stale without touching the record file.
  fs::remove_all(root.work());
  EXPECT_EQ(resolve_antigravity_cli_workspace(id), cached);
  EXPECT_EQ(trim_ascii(read_file(antigravity_cli_workspace_record_path(id))), cached.string());

  // A folder that does not exist is refused, so a record cannot start out stale.
  EXPECT_FALSE(write_antigravity_cli_workspace_record(id, "/no/such/folder", error));
  EXPECT_EQ(error, "Antigravity CLI workspace does not exist: /no/such/folder");
  // The id takes part in the record's path, so "../x" is refused even though the folder is valid.
  EXPECT_FALSE(write_antigravity_cli_workspace_record("../x", cached, error));
  EXPECT_EQ(error, "valid conversation id and workspace are required");
}

// Fixes the file text down to key order, indentation and final line break, then reads it back.
TEST(AntigravityCliCreateRequestFile, TheFileTextIsExact) {
  CreateRequest request;
  // The writer puts in its own provider name whatever the request says.
  request.provider = "something_else";
  // The spaces and the line break must survive: the name is escaped for JSON but not trimmed.
  request.requested_name = "  Name \"q\" \\ \n";
  request.initial_message = "-first\ttask";
  request.expected_reply_to = "tamrel_mailbox:default";
  request.callback_expected = true;
  request.model = "m";
  request.cwd = "/work";
  EXPECT_EQ(antigravity_cli_create_request_text(request, "op1"),
            "{\n"
            "  \"type\": \"antigravity_cli_create_request\",\n"
            "  \"operation_id\": \"op1\",\n"
            "  \"provider\": \"antigravity_cli\",\n"
            "  \"display_name\": \"  Name \\\"q\\\" \\\\ \\n\",\n"
            "  \"initial_message\": \"-first\\ttask\",\n"
            "  \"expected_reply_to\": \"tamrel_mailbox:default\",\n"
            "  \"callback_expected\": true,\n"
            "  \"model\": \"m\",\n"
            "  \"cwd\": \"/work\"\n"
            "}\n");

  testing::TempDir dir;
  // The "op" folder does not exist yet, so the writer has to create it.
  const fs::path file = dir / "op" / "request.json";
  std::string error, operation;
  ASSERT_TRUE(write_antigravity_cli_create_request(file, request, "op1", error)) << error;
  // The operation id comes back twice, through the output argument and as the request id.
  const CreateRequest read = read_antigravity_cli_create_request(file, operation, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(operation, "op1");
  EXPECT_EQ(read.request_id, "op1");
  EXPECT_EQ(read.provider, "antigravity_cli");
  EXPECT_EQ(read.requested_name, request.requested_name);
  EXPECT_EQ(read.initial_message, request.initial_message);
  EXPECT_TRUE(read.callback_expected);
}

// Separates three failures: a file that gives no text, text that is not a create request, and a
// request that lacks a needed field.
TEST(AntigravityCliCreateRequestFile, TheReaderNamesWhatIsWrong) {
  testing::TempDir dir;
  const fs::path file = dir / "request.json";
  // Ends just before the operation id's value, so each case can supply its own.
  const std::string head = R"({"type":"antigravity_cli_create_request","operation_id":)";
  // Starts with a comma and leaves the object open, so a case can add fields before closing it.
  const std::string complete = R"(,"display_name":"N","initial_message":"hi","cwd":"/w")";
  struct Case {
    const char* name;
    const char* text;  // null: no file
    std::string error;
    bool callback = false;
  };
  const std::string unreadable = "could not read Antigravity CLI create request: " + file.string();
  const std::string foreign = "file is not an Antigravity CLI create request: " + file.string();
  // The flag is also taken as true from the string "yes" and the number 1.
  const std::string yes = head + "\"op\"" + complete + ",\"callback_expected\":\"yes\"}";
  const std::string one = head + "\"op\"" + complete + ",\"callback_expected\":1}";
  // An operation id made of spaces counts as missing.
  const std::string blank_op = head + "\"  \"" + complete + "}";
  const std::string no_cwd = head + "\"op\",\"display_name\":\"N\",\"initial_message\":\"hi\"}";
  // A missing and an empty file share one error, and JSON cut off midway is reported as a foreign
  // file, even though its type can still be seen.
  const Case cases[] = {
      {"missing", nullptr, unreadable},
      {"empty", "", unreadable},
      {"torn", "{\"type\":\"antigravity_cli_create_request\",\"oper", foreign},
      {"other type", R"({"type":"delivery_request"})", foreign},
      {"yes", yes.c_str(), "", true},
      {"one", one.c_str(), "", true},
      {"blank operation", blank_op.c_str(), "Antigravity CLI create request is incomplete"},
      {"no cwd", no_cwd.c_str(), "Antigravity CLI create request is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the case before, so a null text really means that no file exists.
    fs::remove(file);
    if (c.text) write_file(file, c.text);
    std::string error, operation;
    const CreateRequest request = read_antigravity_cli_create_request(file, operation, error);
    EXPECT_EQ(error, c.error);
    // In the failing cases the flag must stay false.
    EXPECT_EQ(request.callback_expected, c.callback);
  }
}

}  // namespace
}  // namespace tamrel

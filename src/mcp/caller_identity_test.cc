/*
 * Checks how one tool call is turned into a caller: which id is taken, which name goes with it,
 * and which source is reported. Most tests write provider state or registry rows under a temporary
 * home, send metadata through the whole resolver and compare the resulting fields. The others call
 * the metadata merger, the state readers or the YAML reader directly. Several tests change the
 * stored state between calls, so their steps depend on the order in which they stand.
 */
#include "mcp/caller_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "foundation/state_paths.h"
#include "mcp/provider_state.h"
#include "providers/created_session_claims.h"
#include "registry/registry_transaction.h"
#include "support/discovery_fixtures.h"
#include "support/fifo.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using Json = nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The two ids differ within their first eight characters, the part that ends up in generated names
// such as "Claude Code CLI 1b4e28ba".
constexpr const char* kUuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr const char* kOtherUuid = "9a4e28ba-2fa1-11d2-883f-0016d3cca427";

// Provider state of a fake home: the Codex database, VS Code chat sessions and Copilot
// session folders live where the providers keep them.
class CallerIdentity : public ::testing::Test {
 protected:
  // An empty provider is derived from the host, so a test passes one only to make the two
  // disagree. A null `meta` leaves "_meta" out of the params, while an empty object sends it
  // without members. The params are dumped to text, so each call also goes through the parsing.
  McpCallerIdentity resolve(const std::string& host, const Json& meta,
                            const std::string& provider = "") {
    McpHostConfig config;
    config.host_kind = host;
    config.provider = provider.empty() ? provider_for_mcp_host(host) : provider;
    Json params = {{"name", "tamrel_whoami"}};
    if (!meta.is_null()) params["_meta"] = meta;
    return resolve_mcp_caller_identity(config, params.dump());
  }
  // The table is created only if it does not exist, so one test can add several threads to the
  // same database.
  void add_codex_thread(const std::string& id, const std::string& source,
                        const std::string& title) {
    testing::discovery_sqlite_exec(
        dir_.path() / ".codex" / "sqlite" / "state_5.sqlite",
        "create table if not exists threads(id text, source text, title text);"
        "insert into threads values('" +
            id + "','" + source + "','" + title + "');");
  }
  void add_copilot_session(const std::string& folder, const std::string& yaml, int age_seconds) {
    const auto path = dir_.path() / ".copilot" / "session-state" / folder / "workspace.yaml";
    std::filesystem::create_directories(path.parent_path());
    write_file(path, yaml);
    // The time is set after the write, which would otherwise reset it. The age matters because the
    // most recently changed session is used when none matches the call's id.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }

  // Must stay the first member: the scopes below read its path while they are initialized, and
  // members are initialized in declaration order. Destruction runs in reverse, so the folder also
  // outlives them.
  TempDir dir_;
  ScopedEnv state_{"LOCALAPPDATA", dir_.path().string()};
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv codex_home_{"CODEX_HOME", std::nullopt};
  // The VS Code tests put their chat files below this folder, in "Code/User".
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "AppData").string()};
};

TEST_F(CallerIdentity, MetadataSources) {
  EXPECT_EQ(extract_mcp_call_meta(R"({"_meta":{"a":1},"arguments":{"_meta":{"b":2}}})"),
            R"({"a":1,"b":2})");
  // The outer members win; the arguments' fill only what the outer object lacks.
  EXPECT_EQ(extract_mcp_call_meta(
                R"({"_meta":{"progressToken":1,"senderName":"Outer"},)"
                R"("arguments":{"_meta":{"senderName":"Inner","opencode.sessionId":"ses_1"}}})"),
            R"({"opencode.sessionId":"ses_1","progressToken":1,"senderName":"Outer"})");
  // A null outer "_meta" counts as missing, so the one inside the arguments is used alone.
  EXPECT_EQ(extract_mcp_call_meta(R"({"_meta":null,"arguments":{"_meta":{"b":2}}})"), R"({"b":2})");
  EXPECT_EQ(extract_mcp_call_meta("not json"), "{}");
}

TEST_F(CallerIdentity, ProviderBranches) {
  // The provider's own member is present but empty, so it is passed over for "sessionId", whose
  // blanks are trimmed: " abc " becomes "abc", and the prefix is added only to the session id and
  // key.
  McpCallerIdentity id = resolve("cursor-cli", {{"cursor.sessionId", ""}, {"sessionId", " abc "}});
  EXPECT_EQ(id.sender_session_id, "cursor_cli:session:abc");
  EXPECT_EQ(id.sender_key, id.sender_session_id);
  EXPECT_EQ(id.sender_address, "abc");
  EXPECT_EQ(id.sender_name, "Cursor CLI abc");
  EXPECT_EQ(id.identity_source, "mcp_call_meta+cursor_cli_session_id");
  EXPECT_EQ(id.sender_node, "local");

  // The configured provider decides over the host, which is rewritten to "cursor-cli". The
  // generated name takes eight of the eleven characters: "abcdefghijk" gives "abcdefgh".
  id = resolve("codex", {{"sessionId", "abcdefghijk"}}, "cursor_cli");
  EXPECT_EQ(id.host_kind, "cursor-cli");
  EXPECT_EQ(id.sender_name, "Cursor CLI abcdefgh");

  // With no id at all this provider reports why and which member it expected. The "antigravity"
  // host, given the same empty object, reports the call metadata as its source instead.
  id = resolve("antigravity-cli", Json::object());
  EXPECT_EQ(id.identity_source, "missing");
  EXPECT_EQ(id.missing_reason, "missing_antigravity_cli_conversation_id");
  EXPECT_EQ(id.expected_meta_key, "antigravity.google/conversation_id");
  EXPECT_EQ(id.sender_session_id, "");
  EXPECT_EQ(resolve("antigravity", Json::object()).identity_source, "mcp_call_meta");

  // The "sessionId" here is a valid UUID, so an empty result shows that the choice of member is
  // made first and the check of its form comes afterwards.
  id = resolve("antigravity-cli",
               {{"antigravity.google/conversation_id", "not-a-uuid"}, {"sessionId", kUuid}});
  EXPECT_EQ(id.sender_session_id, "") << "a rejected first value is not passed over";
  EXPECT_EQ(id.identity_source, "mcp_call_meta");

  // The member is accepted with "ID" in capitals, and "agentName" takes the place of a generated
  // name.
  id = resolve("opencode-cli", {{"opencode.sessionID", "ses_12"}, {"agentName", "Builder"}});
  EXPECT_EQ(id.sender_session_id, "opencode_cli:session:ses_12");
  EXPECT_EQ(id.sender_name, "Builder");
  EXPECT_EQ(id.host_label, "OpenCode CLI");
}

TEST_F(CallerIdentity, ClaudeCodeFallsBackToTheConfiguredSession) {
  McpHostConfig config;
  config.host_kind = "claude-code-cli";
  config.provider = "claude_code_cli";
  config.provider_session_id = kUuid;
  config.sender_name = "Reviewer";
  // The params hold no "_meta", so both the session and the name can only come from the
  // configuration.
  McpCallerIdentity id = resolve_mcp_caller_identity(config, "{}");
  EXPECT_EQ(id.sender_session_id, std::string("claude_code_cli:session:") + kUuid);
  EXPECT_EQ(id.sender_name, "Reviewer");
  EXPECT_EQ(id.identity_source, "mcp_config+claude_code_cli_session_id");

  // The configured session is still set, so this shows that an id in the call goes before it.
  id = resolve_mcp_caller_identity(config, Json{{"_meta", {{"sessionId", kOtherUuid}}}}.dump());
  EXPECT_EQ(id.sender_address, kOtherUuid);
  EXPECT_EQ(id.identity_source, "mcp_call_meta+claude_code_cli_session_id");
}

// Claude Code's calls carry only a tool-use id and a progress token; the session is named in
// the server's environment, below every other source.
TEST_F(CallerIdentity, ClaudeCodeSessionFromTheEnvironmentIsTheLastSource) {
  // Neither member names a session, so these calls must get their id from elsewhere.
  const Json claude_meta = {{"claudecode/toolUseId", "toolu_01"}, {"progressToken", 3}};
  McpHostConfig config;
  config.host_kind = "claude-code-cli";
  config.provider = "claude_code_cli";
  config.claude_code_session_id = kUuid;
  // The configuration is captured by reference: the changes made to it further down take effect in
  // the next call.
  const auto resolve_with = [&](const Json& meta) {
    return resolve_mcp_caller_identity(config,
                                       Json{{"name", "tamrel_whoami"}, {"_meta", meta}}.dump());
  };
  McpCallerIdentity id = resolve_with(claude_meta);
  EXPECT_EQ(id.sender_session_id, std::string("claude_code_cli:session:") + kUuid);
  EXPECT_EQ(id.sender_name, "Claude Code CLI 1b4e28ba");
  EXPECT_EQ(id.identity_source, "claude_code_session_id+claude_code_cli_session_id");

  id = resolve_with({{"claude.sessionId", kOtherUuid}});
  EXPECT_EQ(id.sender_address, kOtherUuid) << "the call's own id comes first";
  EXPECT_EQ(id.identity_source, "mcp_call_meta+claude_code_cli_session_id");

  // Now the configured session and the environment's session are both set, with different ids, so
  // the address shows which of the two is preferred.
  config.provider_session_id = kOtherUuid;
  id = resolve_with(claude_meta);
  EXPECT_EQ(id.sender_address, kOtherUuid) << "the session the server was started for";
  EXPECT_EQ(id.identity_source, "mcp_config+claude_code_cli_session_id");

  // The configured session has to be cleared first, or it would hide the cut id. Twenty of the 36
  // characters remain, "1b4e28ba-2fa1-11d2-8", which is rejected and leaves the caller
  // unidentified.
  config.provider_session_id.clear();
  config.claude_code_session_id = std::string(kUuid).substr(0, 20);
  id = resolve_with(claude_meta);
  EXPECT_EQ(id.sender_session_id, "") << "a cut id is no session";
  EXPECT_EQ(id.missing_reason, "missing_claude_code_cli_session_id");
}

TEST_F(CallerIdentity, CursorNameComesFromTheRegistryOnlyWhenItIsATitle) {
  const std::string key = std::string("cursor:composer:") + kUuid;
  // No row exists yet. Unlike the Cursor CLI branch, this one makes up no name from the id but
  // leaves it empty.
  McpCallerIdentity id = resolve("cursor", {{"composerId", kUuid}});
  EXPECT_EQ(id.sender_session_id, key);
  EXPECT_EQ(id.sender_name, "");
  EXPECT_EQ(id.identity_source, "mcp_call_meta+cursor_composer_id");

  id = resolve("cursor", {{"composerId", kUuid}, {"senderName", kUuid}});
  EXPECT_EQ(id.sender_name, "") << "a session key is no name";

  const auto registered = [&](const std::string& display_name) {
    AgentRecord row = testing::sendable_agent(display_name, "cursor", key);
    const auto result = mutate_agents(
        Registry(agents_registry_path()),
        [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
          // The earlier row of this key is removed first, so a second call replaces the title.
          // With two rows the older one would come first and keep supplying the name.
          std::erase_if(rows, [&](const AgentRecord& r) { return r.provider_session_id == key; });
          rows.push_back(row);
          return true;
        },
        {std::chrono::steady_clock::now() + std::chrono::seconds(10), {}, std::nullopt});
    ASSERT_EQ(result.outcome, RegistryMutationOutcome::committed);
  };
  registered("Refactor the parser");
  id = resolve("cursor", {{"composerId", kUuid}});
  EXPECT_EQ(id.sender_name, "Refactor the parser");
  EXPECT_EQ(id.identity_source, "mcp_call_meta+cursor_composer_id+tamrel_registry_title");
  // The registered title is still there, but the name in the call wins, and the source then no
  // longer mentions the registry.
  id = resolve("cursor", {{"composerId", kUuid}, {"senderName", "Named In Meta"}});
  EXPECT_EQ(id.sender_name, "Named In Meta");
  EXPECT_EQ(id.identity_source, "mcp_call_meta+cursor_composer_id");

  // A row named by its session id carries no title.
  registered(kUuid);
  id = resolve("cursor", {{"composerId", kUuid}});
  EXPECT_EQ(id.sender_name, "");
  EXPECT_EQ(id.identity_source, "mcp_call_meta+cursor_composer_id");
}

TEST_F(CallerIdentity, CopilotCliNameComesFromTheRegistryThenTheSession) {
  const std::string key = std::string("copilot_cli:session:") + kUuid;
  // With neither a row nor a session file, the name is generated from the first eight characters
  // of the id.
  McpCallerIdentity id = resolve("copilot-cli", {{"copilot.sessionId", kUuid}});
  EXPECT_EQ(id.sender_name, std::string("Copilot CLI ") + std::string(kUuid).substr(0, 8));

  // A create's first turn: no row yet, the name Copilot keeps for the session.
  add_copilot_session(kUuid, std::string("id: ") + kUuid + "\nname: Copilot Probe\n", 0);
  id = resolve("copilot-cli", {{"copilot.sessionId", kUuid}});
  EXPECT_EQ(id.sender_name, "Copilot Probe");

  const auto registered = [&](const std::string& display_name) {
    AgentRecord row = testing::sendable_agent(display_name, "copilot_cli", key);
    const auto result = mutate_agents(
        Registry(agents_registry_path()),
        [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
          // Replaces the row instead of adding one, so the later call with the key as display name
          // leaves no usable title behind.
          std::erase_if(rows, [&](const AgentRecord& r) { return r.provider_session_id == key; });
          rows.push_back(row);
          return true;
        },
        {std::chrono::steady_clock::now() + std::chrono::seconds(10), {}, std::nullopt});
    ASSERT_EQ(result.outcome, RegistryMutationOutcome::committed);
  };
  // The session file written above is still present, so this shows the registry going before it.
  registered("Registered Pilot");
  id = resolve("copilot-cli", {{"copilot.sessionId", kUuid}});
  EXPECT_EQ(id.sender_name, "Registered Pilot");
  // The call's own name still wins; a row named by its session key is no name.
  id = resolve("copilot-cli", {{"copilot.sessionId", kUuid}, {"senderName", "From Meta"}});
  EXPECT_EQ(id.sender_name, "From Meta");
  // The row's name is now its own session key. It is passed over and the name from the session
  // file returns, although the row itself still matches.
  registered(key);
  id = resolve("copilot-cli", {{"copilot.sessionId", kUuid}});
  EXPECT_EQ(id.sender_name, "Copilot Probe");
}

TEST_F(CallerIdentity, CodexThreadsFromTheStateDatabase) {
  const Json meta = {{"threadId", "T"}, {"x-codex-turn-metadata", {{"turn_id", "U"}}}};
  // The source "vscode" is not "exec" and the thread has no row or claim, so the call ends in the
  // last branch: the id comes from "threadId", the turn from the nested object, and the provider
  // is not changed to Codex CLI.
  add_codex_thread("T", "vscode", "Fix the build");
  McpCallerIdentity id = resolve("codex", meta);
  EXPECT_EQ(id.sender_session_id, "T");
  EXPECT_EQ(id.sender_address, "T");
  EXPECT_EQ(id.turn_id, "U");
  EXPECT_EQ(id.identity_source, "mcp_call_meta");
  EXPECT_EQ(id.host_label, "Codex");

  // The blanks and the capital in " Exec " must not matter. The id is given only in the turn
  // metadata, the last place searched, and the title becomes the name because the call has none.
  add_codex_thread("E", " Exec ", "Nightly run");
  id = resolve("codex", {{"x-codex-turn-metadata", {{"thread_id", "E"}}}});
  EXPECT_EQ(id.sender_provider, "codex_cli");
  EXPECT_EQ(id.host_label, "Codex CLI");
  EXPECT_EQ(id.sender_name, "Nightly run");
  EXPECT_EQ(id.identity_source, "mcp_call_meta+codex_exec_sqlite_thread");

  // The same content as a string yields no thread id, so the exec thread is not found. The
  // metadata as a whole is not empty, which is why the source is still "mcp_call_meta".
  id = resolve("codex", {{"x-codex-turn-metadata", "{\"thread_id\":\"E\"}"}});
  EXPECT_EQ(id.sender_session_id, "") << "turn metadata given as a string is ignored";
  EXPECT_EQ(id.identity_source, "mcp_call_meta");

  // An object without members counts as no metadata, so the source stays at its default.
  id = resolve("codex", Json::object());
  EXPECT_EQ(id.identity_source, "missing");
  EXPECT_EQ(id.sender_session_id, "");
}

// A command-line create's thread calls before the create has enrolled it: while the create
// holds the thread it is a Codex CLI thread named as the create asked, and a desktop row of the
// same id does not change that; other threads, and the thread after the create, are as before.
TEST_F(CallerIdentity, ACodexThreadThatACreateHoldsIsTheCreatesCommandLineThread) {
  add_codex_thread("T", "vscode", "first task");
  const Json meta = {{"x-codex-turn-metadata", {{"thread_id", "T"}, {"turn_id", "U"}}}};
  // This row is found for "T" but is not a Codex CLI one, so the resolver goes on to the claim. A
  // "codex_cli" row would have been used before the claim was looked at.
  testing::add_agents({testing::sendable_agent("Desk", "codex", "T")});
  {
    // The scope must be open before the thread is announced, and the claim lasts only until the
    // end of this block.
    CreatedSessionScope scope("codex_cli", "Planner");
    announce_created_session("T");
    McpCallerIdentity id = resolve("codex", meta);
    EXPECT_EQ(id.sender_provider, "codex_cli");
    EXPECT_EQ(id.sender_session_id, "T");
    EXPECT_EQ(id.sender_name, "Planner");
    EXPECT_EQ(id.turn_id, "U");
    EXPECT_EQ(id.identity_source, "mcp_call_meta+tamrel_create_in_flight_codex_cli");
    // Another thread is not drawn into the create, even while the create is running.
    EXPECT_EQ(resolve("codex", {{"threadId", "T2"}}).sender_provider, "codex");
    // A name in the call goes before "Planner", the name the create asked for.
    EXPECT_EQ(resolve("codex", {{"threadId", "T"}, {"senderName", "Named"}}).sender_name, "Named");
  }
  // The scope has ended, so the same call is a plain Codex thread again.
  EXPECT_EQ(resolve("codex", meta).sender_provider, "codex");
  // Outside a create an announcement claims nothing.
  announce_created_session("T");
  EXPECT_EQ(resolve("codex", meta).sender_provider, "codex");
}

TEST_F(CallerIdentity, CodexDatabaseReaderSkipsBrokenDatabases) {
  // The broken file and the good database lie in two different folders that are both searched.
  // Finding "T2" below proves that the first failure does not end the search.
  write_file(dir_.path() / ".codex" / "sqlite" / "state_5.sqlite", "not a database");
  testing::discovery_sqlite_exec(dir_.path() / ".codex" / "state_5.sqlite",
                                 "create table threads(id text, source text, title text);"
                                 "insert into threads values(' ','x','y');"
                                 "insert into threads values('T2',' exec ',' t ');");
  // The table has a row whose id is a single blank. A blank id must not match it, or a call
  // without an id would take on that thread.
  EXPECT_FALSE(find_codex_thread_state("  ").has_value());
  EXPECT_FALSE(find_codex_thread_state(" ").has_value());
  // The id asked for is trimmed before it is compared, and the stored source and title are trimmed
  // when read: " exec " gives "exec" and " t " gives "t".
  const auto thread = find_codex_thread_state(" T2 ");
  ASSERT_TRUE(thread.has_value());
  EXPECT_EQ(thread->source, "exec");
  EXPECT_EQ(thread->title, "t");
}

TEST_F(CallerIdentity, VsCodeNativeChatsFromSessionStorage) {
  const auto user = dir_.path() / "AppData" / "Code" / "User";
  write_file(user / "workspaceStorage" / "w1" / "chatSessions" / (std::string(kUuid) + ".jsonl"),
             R"({"version":3,"data":{"sessionId":")" + std::string(kUuid) +
                 R"(","customTitle":"Refactor parser"}})");
  // The same stored chat is found for all three hosts, because the lookup comes before the Codex
  // and Copilot branches.
  for (const std::string host : {"vscode", "codex", "vscode-copilot"}) {
    McpCallerIdentity id = resolve(host, {{"sessionId", kUuid}});
    EXPECT_EQ(id.sender_provider, "vscode_native") << host;
    EXPECT_EQ(id.sender_session_id, std::string("vscode_native:session:") + kUuid);
    EXPECT_EQ(id.sender_name, "Refactor parser");
    EXPECT_EQ(id.identity_source, "mcp_call_meta+vscode_native_chat_session_storage");
  }
  // No file exists for this id yet, so only the conversation id identifies the chat. This call
  // must stay ahead of the write below, after which the source would name the chat storage.
  McpCallerIdentity id = resolve("vscode-copilot", {{"vscode.conversationId", kOtherUuid}});
  EXPECT_EQ(id.sender_provider, "vscode_native");
  EXPECT_EQ(id.sender_address, kOtherUuid);
  EXPECT_EQ(id.identity_source, "mcp_call_meta+vscode_native_conversation_id");

  // Several JSON lines are no one document: the file name gives the id, the title is empty.
  write_file(
      user / "globalStorage" / "emptyWindowChatSessions" / (std::string(kOtherUuid) + ".jsonl"),
      "{\"a\":1}\n{\"customTitle\":\"x\"}\n");
  const auto session = find_vscode_native_chat_session(kOtherUuid);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->session_id, kOtherUuid);
  EXPECT_EQ(session->custom_title, "");
}

// A prefixed key with "../" parts must not reach a "*.jsonl" file outside the chat folders.
TEST_F(CallerIdentity, PrefixedVsCodeKeysCannotWalkOutOfTheChatFolders) {
  const auto user = dir_.path() / "AppData" / "Code" / "User";
  // The folder has to exist so that the search has a real place to start from. Six "../" steps
  // lead from it through "w1", "workspaceStorage", "User", "Code" and "AppData" to the temporary
  // folder, where "secret" lies.
  std::filesystem::create_directories(user / "workspaceStorage" / "w1" / "chatSessions");
  write_file(dir_.path() / "secret" / (std::string(kUuid) + ".jsonl"),
             R"({"sessionId":"leaked","customTitle":"Private notes"})");
  const std::string walk = "../../../../../../secret/" + std::string(kUuid);
  // Both spellings of the prefix are tried, first with the reader alone and then through the
  // resolver, where neither the file's title nor its session id may appear.
  for (const std::string prefix : {"vscode_native:session:", "vscode-native:session:"}) {
    EXPECT_FALSE(find_vscode_native_chat_session(prefix + walk).has_value()) << prefix;
    const McpCallerIdentity id = resolve("vscode", {{"sessionId", prefix + walk}});
    EXPECT_NE(id.sender_name, "Private notes") << prefix;
    EXPECT_EQ(id.sender_session_id.find("leaked"), std::string::npos) << prefix;
  }
}

TEST_F(CallerIdentity, CopilotBackedChatsFromSessionState) {
  // No session folder exists yet, so key and address come from the call alone and no session state
  // is named as the source.
  McpCallerIdentity id = resolve("vscode-copilot", {{"sessionId", kUuid}});
  EXPECT_EQ(id.sender_session_id, std::string("copilot_cli:session:") + kUuid);
  EXPECT_EQ(id.sender_address, kUuid);
  EXPECT_EQ(id.sender_provider, "vscode_copilot_backed");
  EXPECT_EQ(id.identity_source, "mcp_call_meta");

  // The three sessions differ in age and in their id line: "s1" has one, the one in "s2" is
  // indented and so not read, and "s3" has none. The newest, "s2", is neither the first nor the
  // last in name order.
  add_copilot_session("s1", std::string("id: ") + kOtherUuid + "\nname: \"Oldest\"\n", 300);
  add_copilot_session("s2", "  id: indented\nname: 'Newest'\n", 10);
  add_copilot_session("s3", "name: Middle\n", 100);
  // No session has this id, so the newest one, ten seconds old, lends its name. The session id
  // still comes from the call.
  id = resolve("vscode-copilot", {{"sessionId", kUuid}});
  EXPECT_EQ(id.sender_session_id, std::string("copilot_cli:session:") + kUuid);
  EXPECT_EQ(id.sender_name, "Newest");
  EXPECT_EQ(id.identity_source, "mcp_call_meta+vscode_copilot_cli_session_state");

  // Without an id in the call, the newest session also supplies the key, and the address repeats
  // it.
  id = resolve("vscode-copilot", Json::object());
  EXPECT_EQ(id.sender_session_id, "s2") << "the folder name when no id line is read";
  EXPECT_EQ(id.sender_address, id.sender_session_id);
  EXPECT_EQ(id.identity_source, "vscode_copilot_cli_session_state");

  // A matching id goes before age: "s1" is the oldest at 300 seconds and is still returned. The
  // prefix of the key is not part of the comparison with the id line.
  const auto matched = find_copilot_session_state(std::string("copilot_cli:session:") + kOtherUuid);
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(matched->name, "Oldest");
}

// A FIFO in place of a workspace.yaml or a chat session file reads as unreadable at once.
TEST_F(CallerIdentity, FifosInPlaceOfProviderFilesAreSkipped) {
  // Opening a FIFO for reading normally waits until a writer appears, and none does here, so a
  // plain open would hang the test.
  testing::make_fifo(dir_.path() / ".copilot" / "session-state" / "s0" / "workspace.yaml");
  add_copilot_session("s1", std::string("id: ") + kOtherUuid + "\nname: Real\n", 10);
  const auto user = dir_.path() / "AppData" / "Code" / "User";
  testing::make_fifo(user / "workspaceStorage" / "w1" / "chatSessions" /
                     (std::string(kUuid) + ".jsonl"));
  // The search has to get past "s0" to reach the readable session "s1".
  McpCallerIdentity id = resolve("vscode-copilot", {{"sessionId", kOtherUuid}});
  EXPECT_EQ(id.sender_name, "Real");
  // An unreadable file gives no session at all, although its name holds the id. A readable file
  // that is not a single JSON document does give one, with an empty title.
  EXPECT_FALSE(find_vscode_native_chat_session(kUuid).has_value());
}

TEST(YamlScalar, TopLevelValues) {
  // The carriage return has to be dropped before the quotes, or the closing quote would not be the
  // last character.
  EXPECT_EQ(read_yaml_top_level_scalar("name: \"Quoted\"\r\n", "name"), "Quoted");
  EXPECT_EQ(read_yaml_top_level_scalar("name: 'Single'", "name"), "Single");
  // Quotes are removed only as a pair, so an unclosed one remains part of the value.
  EXPECT_EQ(read_yaml_top_level_scalar("name: \"Open", "name"), "\"Open");
  // An indented key belongs to a nested level and is not found, which gives an empty string.
  EXPECT_EQ(read_yaml_top_level_scalar("  name: x\n", "name"), "");
}

}  // namespace
}  // namespace tamrel

/*
 * Runs the OpenCode create, send, export, prompt proof and dispatch code against a fake `opencode`
 * program and checks both the returned results and what the fake logged. A test puts session
 * documents into a store folder, picks the fake's behaviour through environment variables and
 * calls the adapter, which starts the fake as a real child process. The timeouts, the environment
 * and the current folder belong to the whole process, so each change to them has to be undone
 * before the next test. Two tests stand apart: one pins the configuration text, the other runs the
 * plug-in under Node.js.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "foundation/json_text.h"
#include "pipeline/provider_dispatch.h"
#include "providers/cli_agents/opencode_export.h"
#include "providers/cli_agents/opencode_provider.h"
#include "providers/cli_agents/opencode_rename.h"
#include "providers/cli_agents/opencode_run_config.h"
#include "providers/cli_agents/opencode_serve.h"
#include "registry/agent_identity.h"
#include "support/fake_provider_home.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// The fake `opencode` first on PATH with its session store, its run log and shortened bounds.
class OpenCodeAdapter : public ::testing::Test {
 protected:
  // The bounds are copied before the first one is overwritten, because the destructor puts that
  // copy back. In the other order the shortened bounds would stay in force for later tests in the
  // same process.
  OpenCodeAdapter() {
    fs::create_directories(dir_ / "store");
    saved_ = opencode_timeouts();
    opencode_timeouts().export_ms = 5000;
    opencode_timeouts().proof_ms = 5000;
    opencode_timeouts().run_ms = 10000;
    opencode_timeouts().serve_life_ms = 10000;
    opencode_timeouts().readiness_ms = 3000;
    opencode_timeouts().readiness_poll_ms = 20;
  }
  ~OpenCodeAdapter() override { opencode_timeouts() = saved_; }

  fs::path work() const { return provider_.work(); }
  fs::path state_mcp() const { return provider_.root() / "mcp"; }

  // Writes the document that the fake exports for this id. Each text becomes a user message of its
  // own with one text part, and an empty list leaves "messages" as an empty array. The id is also
  // the file name, so it must be fit for one.
  void store_session(const std::string& id, const std::string& title, const fs::path& folder,
                     const std::vector<std::string>& user_texts = {}) {
    json messages = json::array();
    for (const std::string& text : user_texts) {
      // json::array says outright that this is a list, since nlohmann reads a brace list of pairs
      // that start with strings as an object.
      messages.push_back({{"info", {{"role", "user"}}},
                          {"parts", json::array({{{"type", "text"}, {"text", text}}})}});
    }
    json document = {{"info", {{"id", id}, {"title", title}, {"directory", folder.string()}}},
                     {"messages", messages}};
    write_file(dir_ / "store" / (id + ".json"), document.dump());
  }
  // Reads the file afresh on each call, so it shows what a run left in the store, including
  // sessions the test did not put there.
  json stored(const std::string& id) {
    return json::parse(read_file(dir_ / "store" / (id + ".json")));
  }

  std::vector<json> runs() const { return provider_.runs(); }
  // Picks the logged calls by their first argument, the subcommand, and keeps their order. The
  // entries are const, and nlohmann does not check an index on const values, so each logged call
  // must have at least one argument.
  std::vector<json> runs_of(const std::string& command) const {
    std::vector<json> found;
    for (const json& run : runs()) {
      if (run["args"][0] == command) found.push_back(run);
    }
    return found;
  }
  // Tells whether a per-run configuration folder outlived its run. A missing parent folder counts
  // as nothing left, and it has to be tested first because directory_iterator throws on a path
  // that does not exist.
  bool run_folders_left() const {
    if (!fs::exists(state_mcp())) return false;
    for (const auto& entry : fs::directory_iterator(state_mcp())) {
      if (entry.path().filename().string().starts_with("opencode-cli-")) return true;
    }
    return false;
  }

  // Builds the target of a send or rename. The session id goes in as given, blanks and bad
  // characters included, so that the tests can see how the adapter treats it.
  AgentRecord agent(const std::string& provider_session_id, const std::string& name = "Ada") {
    AgentRecord row;
    row.agent_id = "agent-1";
    row.display_name = name;
    row.provider = "opencode_cli";
    row.provider_session_id = provider_session_id;
    normalize_agent_record(row);  // as a registry load would
    return row;
  }

  // Stays the first member: members are initialized in the order of their declaration, and dir_
  // and store_ are computed from this one. Destruction runs the other way, so the variables are
  // put back while the folder object still exists.
  testing::FakeProviderHome provider_{{"fake_opencode", {"opencode"}, "FAKE_OPENCODE_LOG"}};
  const fs::path dir_ = provider_.dir();
  ScopedEnv store_{"FAKE_OPENCODE_STORE", (dir_ / "store").string()};
  // From here on the fake's switches start with no value, which gives the plain successful
  // behaviour. A test that wants another one declares its own ScopedEnv on top.
  ScopedEnv new_id_{"FAKE_OPENCODE_NEW_ID", std::nullopt};
  ScopedEnv run_id_{"FAKE_OPENCODE_RUN_ID", std::nullopt};
  ScopedEnv run_output_{"FAKE_OPENCODE_RUN_OUTPUT", std::nullopt};
  ScopedEnv run_exit_{"FAKE_OPENCODE_RUN_EXIT", std::nullopt};
  ScopedEnv run_drop_{"FAKE_OPENCODE_RUN_DROP", std::nullopt};
  ScopedEnv export_{"FAKE_OPENCODE_EXPORT", std::nullopt};
  ScopedEnv export_ok_{"FAKE_OPENCODE_EXPORT_OK_COUNT", std::nullopt};
  ScopedEnv serve_{"FAKE_OPENCODE_SERVE", std::nullopt};
  OpenCodeTimeouts saved_;
};

// Fills in the record by hand, so the export and proof tests do not depend on the search along
// PATH. The nesting test goes through resolve_opencode_executable instead.
OpenCodeExecutable fake_executable(const fs::path& bin) {
  return OpenCodeExecutable{bin / "opencode", bin / "opencode", "1.0.0", 1};
}

// Separates two kinds of failure: lookup_completed is true when the export ran to its end, even if
// the answer was useless, and false when it was cut short.
TEST_F(OpenCodeAdapter, ExportOutcomes) {
  const OpenCodeExecutable exe = fake_executable(provider_.bin());
  store_session("ses_1", " Title ", work(), {"hello", "hello", "hello\n"});

  // The padded id still finds ses_1, and the padded title comes back as "Title", so both are
  // trimmed on the way.
  OpenCodeSessionExport good = export_opencode_session(exe, " ses_1 ");
  ASSERT_TRUE(good.session) << good.error;
  EXPECT_TRUE(good.lookup_completed);
  EXPECT_EQ(good.session->title, "Title");
  EXPECT_EQ(good.session->directory, work());

  // An unknown session makes the fake exit with 1. That is still a finished lookup, so a caller
  // can tell "no such session" from "could not find out".
  OpenCodeSessionExport missing = export_opencode_session(exe, "ses_none");
  EXPECT_TRUE(missing.lookup_completed);
  EXPECT_TRUE(missing.error.starts_with("OpenCode exact session export failed: exit_code=1 "))
      << missing.error;

  struct Case {
    const char* mode;
    bool completed;
    const char* error;
  };
  // The first two rows deliver a whole answer that does not fit, a foreign id or no info object.
  // The last two are stopped by a limit, on size or on time, and so say nothing about the session.
  const Case cases[] = {
      {"other", true, "OpenCode exact session export returned a different session id"},
      {"text", true, "OpenCode exact session export did not contain info"},
      {"huge", false, "OpenCode exact session export exceeded the output limit"},
      {"hang", false, "OpenCode exact session export timed out"},
  };
  for (const Case& c : cases) {
    // Only the hanging export waits out its bound, so only that one is short.
    opencode_timeouts().export_ms = std::string(c.mode) == "hang" ? 300 : 5000;
    // Lives for one turn of the loop, so the next row starts from the fixture's setting.
    ScopedEnv mode("FAKE_OPENCODE_EXPORT", c.mode);
    OpenCodeSessionExport exported = export_opencode_session(exe, "ses_1");
    EXPECT_FALSE(exported.session) << c.mode;
    EXPECT_EQ(exported.lookup_completed, c.completed) << c.mode;
    EXPECT_EQ(exported.error, c.error) << c.mode;
  }
}

TEST_F(OpenCodeAdapter, PromptProof) {
  const OpenCodeExecutable exe = fake_executable(provider_.bin());
  // Searching for "hi" gives 2: the "TEXT" part of the first message, whose role and type match
  // despite case and blanks, and the part of the last message. The file part, the text with a line
  // end, the assistant's message and the message without parts add nothing.
  json messages = json::array({
      {{"info", {{"role", " User "}}},
       {"parts", json::array({{{"type", "TEXT"}, {"text", "hi"}},
                              {{"type", "file"}, {"text", "hi"}},
                              {{"type", "text"}, {"text", "hi\n"}}})}},
      {{"info", {{"role", "assistant"}}},
       {"parts", json::array({{{"type", "text"}, {"text", "hi"}}})}},
      {{"info", {{"role", "user"}}}},
      {{"info", {{"role", "user"}}}, {"parts", json::array({{{"type", "text"}, {"text", "hi"}}})}},
  });
  write_file(dir_ / "store" / "ses_p.json",
             json{{"info", {{"id", "ses_p"}}}, {"messages", messages}}.dump());
  OpenCodePromptProof proof = count_exact_opencode_prompts(exe, "ses_p", "hi", work());
  EXPECT_TRUE(proof.export_succeeded);
  EXPECT_TRUE(proof.session_id_matched);
  EXPECT_EQ(proof.exact_prompt_count, 2u);
  // The 3 is the length of "hi\n", the longest user text here; the three user texts together would
  // give 2 + 3 + 2 = 7. A value above the expected 2 bytes hints at a changed line end.
  EXPECT_EQ(proof.observed_user_text_bytes, 3u);
  EXPECT_EQ(opencode_prompt_proof_evidence(proof, 2),
            "export_succeeded=true session_id_matched=true exact_prompt_count=2 "
            "expected_prompt_bytes=2 observed_user_text_bytes=3");
  // The announcement on standard error stays out of the document but shows in the excerpt.
  EXPECT_NE(proof.output_excerpt.find("Exporting session: ses_p"), std::string::npos);

  // A foreign id leaves export_succeeded true and clears just session_id_matched, so a reader of
  // the proof has to look at both flags.
  ScopedEnv other("FAKE_OPENCODE_EXPORT", "other");
  OpenCodePromptProof mismatched = count_exact_opencode_prompts(exe, "ses_p", "hi", work());
  EXPECT_TRUE(mismatched.export_succeeded);
  EXPECT_FALSE(mismatched.session_id_matched);
  // Covers the "other" setting above until the test ends. The count is 0 here because nothing
  // could be read, which is why 0 means "prompt absent" only together with export_succeeded.
  ScopedEnv fail("FAKE_OPENCODE_EXPORT", "fail");
  OpenCodePromptProof failed = count_exact_opencode_prompts(exe, "ses_p", "hi", work());
  EXPECT_FALSE(failed.export_succeeded);
  EXPECT_EQ(failed.exact_prompt_count, 0u);
}

TEST_F(OpenCodeAdapter, RunConfigurationFiles) {
  // The path holds a two-byte UTF-8 letter, which must pass through unescaped, while the name
  // holds a quote, a backslash and a tab, which must all be escaped. The comparison is byte for
  // byte, so the order of the keys counts as well.
  const std::string text = opencode_config_json_text("/opt/t\xc3\xa4m/tamrel", "A \"q\" \\ \t");
  EXPECT_EQ(text,
            "{\n"
            "  \"$schema\": \"https://opencode.ai/config.json\",\n"
            "  \"plugin\": [\n"
            "    [\"./tamrel-metadata.js\", {\"senderName\": \"A \\\"q\\\" \\\\ \\t\"}]\n"
            "  ],\n"
            "  \"mcp\": {\n"
            "    \"tamrel\": {\n"
            "      \"type\": \"local\",\n"
            "      \"command\": [\"/opt/t\xc3\xa4m/tamrel\", \"mcp-server\", \"--host\", "
            "\"opencode-cli\", \"--provider\", \"opencode_cli\"],\n"
            "      \"enabled\": true,\n"
            "      \"environment\": {\n"
            "        \"TAMREL_MCP_HOST\": \"opencode-cli\",\n"
            "        \"TAMREL_MCP_PROVIDER\": \"opencode_cli\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"tools\": {\n"
            "    \"tamrel_*\": false,\n"
            "    \"tamrel_tamrel_send_message\": true,\n"
            "    \"tamrel_tamrel_whoami\": true,\n"
            "    \"tamrel_tamrel_list_agents\": true\n"
            "  }\n"
            "}\n");
  // Parsing the text back shows that the escapes stand for the name that went in, which the
  // comparison with a hand-written literal cannot show by itself.
  json parsed = json::parse(text);
  EXPECT_EQ(parsed["plugin"][0][1]["senderName"], "A \"q\" \\ \t");

  // The same name twice must give two folders, otherwise one run's cleanup could delete the
  // configuration another run is still reading.
  OpenCodeRunConfiguration first = prepare_opencode_run_configuration("Ada");
  OpenCodeRunConfiguration second = prepare_opencode_run_configuration("Ada");
  ASSERT_TRUE(first.written) << first.error;
  ASSERT_TRUE(second.written) << second.error;
  EXPECT_NE(first.directory, second.directory);
  EXPECT_EQ(first.directory.parent_path(), state_mcp());
  EXPECT_TRUE(first.directory.filename().string().starts_with("opencode-cli-"));
  EXPECT_EQ(read_file(first.plugin_file), opencode_metadata_plugin_text());
  EXPECT_EQ(first.config_file, first.directory / "opencode.json");
  remove_opencode_config_directory(first.directory);
  remove_opencode_config_directory(second.directory);
  // An empty path must be accepted without harm, so that cleanup can be called when no folder was
  // made.
  remove_opencode_config_directory({});
  EXPECT_FALSE(run_folders_left());

  // A folder that cannot be made names its files all the same.
  write_file(dir_ / "blocker", "x");
  // The parent is a regular file, so making a folder below it fails for every user, root included;
  // a folder without write permission would not stop root.
  OpenCodeRunConfiguration blocked =
      write_opencode_run_configuration(dir_ / "blocker" / "sub", "/t", "");
  EXPECT_FALSE(blocked.written);
  EXPECT_EQ(blocked.plugin_file, dir_ / "blocker" / "sub" / "tamrel-metadata.js");
  EXPECT_TRUE(blocked.error.starts_with("could not create OpenCode config directory: "));
}

// Node.js loads the plug-in as OpenCode would and runs its hook over a table of calls.
TEST_F(OpenCodeAdapter, MetadataPluginUnderNode) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  // The .mjs ending makes Node.js treat the text as an ES module without a package.json beside it.
  // The check script imports it by this name.
  write_file(dir_ / "tamrel-metadata.mjs", opencode_metadata_plugin_text());
  write_file(dir_ / "check.mjs", R"js(
import { TamrelOpenCodeMetadata } from "./tamrel-metadata.mjs";
const named = await TamrelOpenCodeMetadata({}, { senderName: "  Ada  " });
const unnamed = await TamrelOpenCodeMetadata({});
const run = async (plugin, tool, args) => {
  const output = { args };
  await plugin["tool.execute.before"]({ tool, sessionID: "ses_1", callID: "call_1" }, output);
  return output.args;
};
const results = [
  await run(named, "other_tool", { a: 1 }),
  await run(named, "tamrel_tamrel_send", ["x"]),
  await run(named, "tamrel_tamrel_send", { a: 1, _meta: { keep: 2, senderName: "Model", provider: "x" } }),
  await run(unnamed, "tamrel_tamrel_send", { _meta: { keep: 2, senderName: "M", sender_name: "M", agentName: "M", agent_name: "M" } }),
];
console.log(JSON.stringify(results));
)js");
  BoundedProcessOptions check;
  check.executable = "/usr/bin/node";
  check.expected_executable = "/usr/bin/node";
  check.arguments = {(dir_ / "check.mjs").string()};
  check.timeout_ms = 20000;
  check.launch_budget = 8;
  check.active_process_limit = 8;
  BoundedProcessResult result = run_bounded_process_timed(check);
  ASSERT_TRUE(bounded_process_succeeded(result)) << result.output;
  // Parses standard output alone, since a warning from Node.js on standard error would make the
  // combined output invalid JSON.
  json out = json::parse(result.standard_output);
  // Calls of foreign tools pass through untouched, and so do arguments that are an array, as an
  // array has no place for a _meta entry.
  EXPECT_EQ(out[0], (json{{"a", 1}}));
  EXPECT_EQ(out[1], json::array({"x"}));
  // The model's own "keep" entry survives, but its senderName and provider give way to the
  // plug-in's values, with the configured name trimmed to "Ada". nlohmann sorts object keys, so
  // the expected text does not depend on the order in which the script added them.
  EXPECT_EQ(
      out[2].dump(),
      R"({"_meta":{"hostKind":"opencode-cli","keep":2,"opencode.callId":"call_1","opencode.sessionId":"ses_1","provider":"opencode_cli","senderName":"Ada","tamrelMetadata":"opencode-plugin-v1"},"a":1})");
  // Without a configured name, all four spellings of the sender are removed rather than left as
  // the model wrote them, so a model cannot name itself.
  EXPECT_EQ(
      out[3].dump(),
      R"({"_meta":{"hostKind":"opencode-cli","keep":2,"opencode.callId":"call_1","opencode.sessionId":"ses_1","provider":"opencode_cli","tamrelMetadata":"opencode-plugin-v1"}})");
}

// Follows a create from request to result: trimmed fields, one run of the program, then an export
// that must contain the message before the session is accepted.
TEST_F(OpenCodeAdapter, CreateProvesTheSessionByExport) {
  CreateRequest request;
  request.provider = "opencode_cli";
  request.requested_name = "  -Ada  ";
  request.model = " prov/model ";
  request.cwd = work().string();
  // Chosen to break if it ever travelled as an argument: a leading dash, quotes, a line end and a
  // trailing blank. It is 17 bytes up to and including the line end plus 12 after it, the 29 in
  // the evidence.
  request.initial_message = "-x \"quoted\" text\nsecond line ";
  ScopedEnv id("FAKE_OPENCODE_NEW_ID", "ses_new");

  CreateResult result = create_opencode_cli_provider(request);
  ASSERT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "created_session");
  EXPECT_EQ(result.provider_session_id, "opencode_cli:session:ses_new");
  EXPECT_EQ(result.provider_title, "-Ada");
  EXPECT_EQ(result.correlation_state, "provider_returned_session_id");
  EXPECT_EQ(result.agent.display_name, "-Ada");
  EXPECT_EQ(result.agent.source, "created_opencode_cli");
  EXPECT_NE(result.evidence.find(" prompt_transport=stdin prompt_bytes=29 "), std::string::npos)
      << result.evidence;
  EXPECT_NE(result.evidence.find(" exact_prompt_count=1 "), std::string::npos);

  std::vector<json> run = runs_of("run");
  ASSERT_EQ(run.size(), 1u);
  // The title is joined to its option by "=" because "-Ada" as a separate argument could be taken
  // for an option. The message is absent here, since it goes in through standard input.
  EXPECT_EQ(run[0]["args"], (json{"run", "--format", "json", "--title=-Ada", "--dir",
                                  work().string(), "--model=prov/model"}));
  EXPECT_EQ(run[0]["stdin"], request.initial_message);
  EXPECT_EQ(run[0]["cwd"], work().string());
  EXPECT_TRUE(run[0]["config_dir"].get<std::string>().starts_with(
      (state_mcp() / "opencode-cli-").string()));
  // The fake logged the configuration's content during the run. The file itself cannot be read at
  // this point, as the run folder is already gone.
  json config = json::parse(run[0]["config"].get<std::string>());
  EXPECT_EQ(config["plugin"][0][1]["senderName"], "-Ada");
  EXPECT_EQ(stored("ses_new")["info"]["title"], "-Ada");
  EXPECT_FALSE(run_folders_left());
}

TEST_F(OpenCodeAdapter, CreateOutcomes) {
  write_file(dir_ / "afile", "x");
  struct Case {
    const char* label;
    std::string cwd;
    std::string message;
    std::vector<std::pair<const char*, const char*>> env;
    const char* error;
    const char* correlation;
  };
  // The rows follow the order of the checks. The first two are refused before any process starts
  // and the other four each start one run. In the last row the run itself succeeds, but "a\nb"
  // comes back with other line ends, so the exact count finds no match.
  const Case cases[] = {
      {"blank message",
       work().string(),
       "  \n ",
       {},
       "OpenCode CLI create requires an initial message",
       "missing_initial_message"},
      {"file as cwd",
       (dir_ / "afile").string(),
       "hi",
       {},
       "OpenCode CLI create requires a valid cwd",
       "missing_cwd"},
      {"no id",
       work().string(),
       "hi",
       {{"FAKE_OPENCODE_RUN_ID", "none"}},
       "OpenCode CLI create succeeded but did not return a session id",
       "missing_created_session_id"},
      {"not json",
       work().string(),
       "hi",
       {{"FAKE_OPENCODE_RUN_OUTPUT", "plain words"}},
       "OpenCode CLI create succeeded but did not return a session id",
       "missing_created_session_id"},
      {"run fails",
       work().string(),
       "hi",
       {{"FAKE_OPENCODE_RUN_EXIT", "3"}},
       "OpenCode CLI create command failed",
       "provider_rejected"},
      {"line ends changed",
       work().string(),
       "a\nb",
       {{"FAKE_OPENCODE_RUN_DROP", "crlf"}},
       "prompt_transport_corrupted",
       "prompt_transport_corrupted"},
  };
  for (const Case& c : cases) {
    // Holds the row's variables until the turn ends; one that lasted longer would steer the next
    // row as well.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    CreateRequest request;
    request.provider = "opencode_cli";
    request.cwd = c.cwd;
    request.initial_message = c.message;
    CreateResult result = create_opencode_cli_provider(request);
    EXPECT_FALSE(result.accepted) << c.label;
    EXPECT_EQ(result.state, "failed") << c.label;
    EXPECT_EQ(result.error, c.error) << c.label << " " << result.evidence;
    EXPECT_EQ(result.correlation_state, c.correlation) << c.label;
    EXPECT_TRUE(result.agent.agent_id.empty()) << c.label;
    EXPECT_FALSE(run_folders_left()) << c.label;
  }
  // Nothing ran for the two checks before the program is looked for.
  EXPECT_EQ(runs_of("run").size(), 4u);
  CreateRequest no_id;
  no_id.provider = "opencode_cli";
  no_id.cwd = work().string();
  no_id.initial_message = "hi";
  // When no id can be found, the program's raw output goes into the evidence, which leaves the
  // user something to diagnose.
  ScopedEnv plain("FAKE_OPENCODE_RUN_OUTPUT", "plain words");
  EXPECT_NE(create_opencode_cli_provider(no_id).evidence.find(" output=plain words"),
            std::string::npos);

  // Comes last because it hides the program from every later call. The request has a message and a
  // valid folder, so it passes both earlier checks and fails at the search for the executable.
  ScopedEnv empty_path("PATH", (dir_ / "nothing").string());
  CreateResult missing = create_opencode_cli_provider(no_id);
  EXPECT_EQ(missing.error, "OpenCode native CLI executable was not found");
  EXPECT_EQ(missing.correlation_state, "missing_executable");
}

TEST_F(OpenCodeAdapter, CreateVariants) {
  // The id as "sessionId", a relative folder, no name, and the message twice in the session.
  ScopedEnv key("FAKE_OPENCODE_RUN_ID", "sessionId");
  // A new session is accepted with a count of 2 too: the proof asks whether the message arrived,
  // not whether it arrived exactly once.
  ScopedEnv twice("FAKE_OPENCODE_RUN_DROP", "twice");
  ScopedEnv id("FAKE_OPENCODE_NEW_ID", "ses_0123456789");
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  CreateRequest request;
  request.provider = "opencode_cli";
  request.cwd = "work";
  request.initial_message = "hi";
  CreateResult result = create_opencode_cli_provider(request);
  // Put back before the ASSERT below, because a failed ASSERT returns from the function and would
  // leave the whole process in the wrong folder.
  fs::current_path(old);
  ASSERT_TRUE(result.accepted) << result.error << " " << result.evidence;
  // The fallback title is built from the first eight characters of the id, so ses_0123456789 gives
  // ses_0123.
  EXPECT_EQ(result.provider_title, "OpenCode CLI ses_0123");
  EXPECT_EQ(result.agent.display_name, "OpenCode CLI ses_0123");
  EXPECT_NE(result.evidence.find(" exact_prompt_count=2 "), std::string::npos);
  json run = runs_of("run").at(0);
  // The id is unknown until the run has answered, so the fallback title cannot be passed here, and
  // both the option and senderName stay empty.
  EXPECT_EQ(run["args"][3], "--title=");
  EXPECT_EQ(run["args"][5], work().string());
  EXPECT_EQ(json::parse(run["config"].get<std::string>())["plugin"][0][1]["senderName"], "");
}

TEST_F(OpenCodeAdapter, SendCountsTheExactPrompt) {
  // The session already contains the very text that is sent next. Finding it afterwards proves
  // nothing, so the send has to show that the count grew, here from 1 to 2.
  store_session("ses_s", "Stored title", work(), {"-m \"q\"\nline"});
  DeliveryRequest request;
  request.target = agent(" opencode_cli:session:ses_s ", "  ");
  request.final_visible_body = "-m \"q\"\nline";
  DeliveryResult result = send_opencode_cli_message(request);
  ASSERT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "provider_write_succeeded");
  EXPECT_EQ(result.method_used, "opencode_cli_run_resume");
  // The result repeats the id as the agent record holds it, blanks included, while the evidence
  // and the command line use the bare ses_s.
  EXPECT_EQ(result.delivered_session_id, " opencode_cli:session:ses_s ");
  EXPECT_NE(result.evidence.find(" resumed_session_id=ses_s prompt_transport=stdin prompt_bytes=11 "
                                 "prompt_integrity=verified_exact_exported_user_text "
                                 "exact_prompt_count_before=1 exact_prompt_count_after=2 "),
            std::string::npos)
      << result.evidence;
  json run = runs_of("run").at(0);
  EXPECT_EQ(run["args"],
            (json{"run", "--format", "json", "--session", "ses_s", "--dir", work().string()}));
  // Has to stand before the second send, since the log keeps growing. A send costs two exports,
  // one on each side of the run.
  EXPECT_EQ(runs_of("export").size(), 2u);
  EXPECT_EQ(run["stdin"], request.final_visible_body);
  // No display name: the exported title is the sender name.
  EXPECT_EQ(json::parse(run["config"].get<std::string>())["plugin"][0][1]["senderName"],
            "Stored title");
  EXPECT_FALSE(run_folders_left());

  // Lost on the way: the count did not grow.
  ScopedEnv drop("FAKE_OPENCODE_RUN_DROP", "1");
  // The first send left the count at 2. This run reports success but stores nothing, so the count
  // stays at 2 and the send is refused although the program did not fail.
  DeliveryResult lost = send_opencode_cli_message(request);
  EXPECT_FALSE(lost.accepted);
  EXPECT_EQ(lost.error, "prompt_transport_corrupted");
  EXPECT_NE(lost.evidence.find(" before_exact_prompt_count=2 "), std::string::npos);
  EXPECT_FALSE(run_folders_left());
}

// Every `tamrel` the tester or the window starts is a bounded child: a deep caller still finds
// OpenCode, and the send goes through.
TEST_F(OpenCodeAdapter, ACallersNestingDepthDoesNotHideOpenCode) {
  store_session("ses_d", "Deep", work(), {});
  DeliveryRequest request;
  request.target = agent("opencode_cli:session:ses_d", "Deep");
  request.final_visible_body = "from deep down";
  // Both turns send the same body to one session, so the second starts with a match already stored
  // and passes only if the count rises again.
  for (const char* depth : {"2", "7"}) {
    ScopedEnv nested("TAMREL_PROCESS_DEPTH", depth);
    ASSERT_TRUE(resolve_opencode_executable().has_value()) << depth;
    DeliveryResult result = send_opencode_cli_message(request);
    EXPECT_TRUE(result.accepted) << depth << " " << result.error << " " << result.evidence;
  }
}

TEST_F(OpenCodeAdapter, LargeExportsAreReadWholeFromAReaderTooSlowForThePipe) {
  // A session of a few tool-using turns: its export passes the 64 KiB that reach a slow pipe.
  std::vector<std::string> turns;
  // Each turn is 6 + 20000 bytes, so six come to 120036, well above 65536.
  for (int i = 0; i < 6; ++i)
    turns.push_back("turn " + std::to_string(i) + std::string(20000, 'y'));
  store_session("ses_big", "Big", work(), turns);
  ScopedEnv cut("FAKE_OPENCODE_EXPORT_CUT", "1");
  const OpenCodeExecutable exe = fake_executable(provider_.bin());
  OpenCodeSessionExport exported = export_opencode_session(exe, "ses_big");
  ASSERT_TRUE(exported.session) << exported.error;
  // Each body is new to the session, so every send must go from 0 to 1. An export cut short could
  // lose the newest message and leave the count at 0.
  for (int i = 0; i < 3; ++i) {
    DeliveryRequest request;
    request.target = agent("opencode_cli:session:ses_big");
    request.final_visible_body = "message " + std::to_string(i);
    DeliveryResult result = send_opencode_cli_message(request);
    EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
    EXPECT_NE(result.evidence.find("exact_prompt_count_before=0 exact_prompt_count_after=1"),
              std::string::npos)
        << result.evidence;
  }
}

TEST_F(OpenCodeAdapter, SendOutcomes) {
  store_session("ses_s", "", work());
  store_session("ses_nodir", "", fs::path());
  store_session("ses_gone", "", dir_ / "gone");
  struct Case {
    const char* label;
    std::string session;
    std::vector<std::pair<const char*, const char*>> env;
    const char* error;
    const char* evidence_start;
  };
  // The rows move through the stages of a send: three fail on the id, three on what the export
  // says about the session, and two get as far as the run.
  const Case cases[] = {
      {"unsafe id",
       "opencode_cli:session:ses.1",
       {},
       "OpenCode provider session id is missing or unsafe",
       "provider_session_id=opencode_cli:session:ses.1"},
      {"option id",
       "opencode_cli:session:-h",
       {},
       "OpenCode provider session id is missing or unsafe",
       "provider_session_id="},
      {"other provider",
       "cursor:ses_s",
       {},
       "OpenCode provider session id is missing or unsafe",
       "provider_session_id=cursor:ses_s"},
      {"unknown",
       "opencode_cli:session:ses_x",
       {},
       "OpenCode session could not be resolved by exact export",
       "session_id=ses_x lookup_completed=true error=OpenCode exact session export failed: "},
      {"no folder",
       "opencode_cli:session:ses_nodir",
       {},
       "OpenCode session does not include a directory",
       "session_id=ses_nodir cwd="},
      {"folder gone",
       "opencode_cli:session:ses_gone",
       {},
       "OpenCode session directory no longer exists",
       "session_id=ses_gone cwd="},
      // One export resolves the session and counts before the run; the second is after it.
      {"proof after fails",
       "opencode_cli:session:ses_s",
       {{"FAKE_OPENCODE_EXPORT_OK_COUNT", "1"}},
       "prompt_transport_corrupted",
       "launcher="},
      {"run fails",
       "opencode_cli:session:ses_s",
       {{"FAKE_OPENCODE_RUN_EXIT", "2"}},
       "OpenCode CLI resume command failed",
       "exit_code=2 "},
  };
  for (const Case& c : cases) {
    // Only the hanging proof waits out its bound, so only that one is short.
    const bool hangs =
        !c.env.empty() && std::string(c.env[0].first) == "FAKE_OPENCODE_EXPORT_OK_COUNT";
    // Set anew for each row, not just for the hanging one, so that the short bound does not carry
    // over to the row after it.
    opencode_timeouts().proof_ms = hangs ? 300 : 5000;
    // Earlier rows have exported too, and a tally left over from them would use up the one good
    // export that a later row allows. Removing a file that is not there is no error.
    fs::remove(dir_ / "store" / "export_count");
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    DeliveryRequest request;
    request.target = agent(c.session);
    request.final_visible_body = "hi";
    DeliveryResult result = send_opencode_cli_message(request);
    EXPECT_FALSE(result.accepted) << c.label;
    EXPECT_EQ(result.state, "failed") << c.label;
    EXPECT_EQ(result.error, c.error) << c.label << " " << result.evidence;
    EXPECT_TRUE(result.evidence.starts_with(c.evidence_start)) << c.label << " " << result.evidence;
    EXPECT_FALSE(run_folders_left()) << c.label;
  }
  // The unsafe ids started no process at all.
  for (const json& run : runs()) EXPECT_NE(run["args"][1], "ses.1");
  // Just the last two rows reach the run; a higher number would mean that a refused session was
  // resumed after all.
  EXPECT_EQ(runs_of("run").size(), 2u);
}

// Each request is bad enough to be refused before a process starts, and each refusal is worded by
// the OpenCode code, so the text itself shows that the dispatcher chose this adapter.
TEST_F(OpenCodeAdapter, DispatchReachesTheAdapter) {
  DeliveryRequest request;
  request.target = agent("opencode_cli:session:has blank");
  EXPECT_EQ(dispatch_provider_send(request).error,
            "OpenCode provider session id is missing or unsafe");
  RenameRequest rename;
  rename.target = agent("opencode_cli:session:has blank");
  rename.new_name = "B";
  EXPECT_EQ(dispatch_provider_rename(rename).error,
            "OpenCode target is missing a safe provider session id");
  CreateRequest create;
  create.provider = "opencode_cli";
  EXPECT_EQ(dispatch_provider_create(create).error,
            "OpenCode CLI create requires an initial message");
}

}  // namespace
}  // namespace tamrel

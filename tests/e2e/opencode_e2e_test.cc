// Drives the built `tamrel` program against the fake `opencode`: create, send and rename of
// "opencode_cli" agents, and the official SDK client over the "opencode.json" that a run wrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "foundation/process_run.h"
#include "pipeline/mailbox_store.h"
#include "registry/registry_transaction.h"
#include "support/json_lines.h"
#include "support/readme_examples.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
using Json = nlohmann::json;

// Runs the built program and the fake `opencode` as child processes and checks what they leave
// behind. The fixture sets HOME and the fake's own variables to paths in one temporary folder, and
// the children inherit them. The fake logs each start as a line of JSON, which runs() reads back,
// while opencode_rows() reads the agents that Tamrel registered. The first test lets Tamrel start
// the fake; the second starts the fake directly and has it call Tamrel's tools.
class OpenCodeEndToEnd : public ::testing::Test {
 protected:
  OpenCodeEndToEnd()
      : home_("HOME", (state_.temp() / "home").string()),
        profile_("USERPROFILE", std::nullopt),
        app_data_("APPDATA", (state_.temp() / "roaming").string()),
        store_("FAKE_OPENCODE_STORE", (state_.temp() / "store").string()),
        log_("FAKE_OPENCODE_LOG", (state_.temp() / "opencode.log").string()),
        new_id_("FAKE_OPENCODE_NEW_ID", "ses_e2e") {
    fs::create_directories(state_.temp() / "home");
    fs::create_directories(state_.temp() / "store");
    // The first test passes this folder as --cwd and expects it again as the --dir argument of the
    // later run.
    fs::create_directories(state_.temp() / "work");
    fs::copy_file(testing::fixture_program("fake_opencode"), state_.bin() / "opencode");
  }

  // Started as a shell starts it, at nesting depth 0: the delivery worker then probes the fake
  // at the depth it has in real use.
  BoundedProcessResult tamrel(const std::vector<std::string>& args) {
    // `env -u` removes the variable and then starts the program, so a depth set in the test's own
    // environment cannot reach it.
    std::vector<std::string> command = {"-u", kChildDepthVariable,
                                        testing::tamrel_program().string()};
    command.insert(command.end(), args.begin(), args.end());
    return run_process("/usr/bin/env", command);
  }

  // Reads the whole log again on each call and keeps the starts whose first argument is the
  // command, in log order. In the first test runs("run")[0] therefore belongs to the create and
  // runs("run")[1] to the send.
  std::vector<Json> runs(const std::string& command) const {
    std::vector<Json> found;
    std::istringstream in(read_file(state_.temp() / "opencode.log"));
    for (std::string line; std::getline(in, line);) {
      Json run = Json::parse(line);
      if (run["args"][0] == command) found.push_back(run);
    }
    return found;
  }

  // Loads the registry file afresh on each call, so a call after a rename sees the new name. Rows
  // of other providers are left out and do not affect the size checks.
  std::vector<AgentRecord> opencode_rows() {
    std::vector<AgentRecord> rows;
    for (const AgentRecord& row :
         load_agents(Registry(state_.root() / "registry" / "agents.tsv"))) {
      if (row.provider == "opencode_cli") rows.push_back(row);
    }
    return rows;
  }

  // Must stay declared before the variables below: members are constructed in declaration order,
  // and their values are paths taken from this one.
  testing::SendStateRoot state_;
  ScopedEnv home_, profile_, app_data_, store_, log_, new_id_;
};

TEST_F(OpenCodeEndToEnd, CreateSendAndRename) {
  BoundedProcessResult created =
      tamrel({"create", "--provider", "opencode_cli", "--name", "Open Helper", "--from", "Console",
              "--body", "first task", "--cwd", (state_.temp() / "work").string()});
  ASSERT_EQ(created.exit_code, 0) << created.output;
  std::vector<AgentRecord> rows = opencode_rows();
  // An ASSERT, because rows[0] is read next and an EXPECT would carry on with an empty vector.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Open Helper");
  // The registered id is the prefix "opencode_cli:session:" followed by the id that
  // FAKE_OPENCODE_NEW_ID told the fake to hand out.
  EXPECT_EQ(rows[0].provider_session_id, "opencode_cli:session:ses_e2e");
  ASSERT_EQ(runs("run").size(), 1u);
  EXPECT_NE(runs("run")[0]["stdin"].get<std::string>().find("first task"), std::string::npos);

  // The leading "-v", the quotes and the line break would show up a body that was parsed as an
  // option, split or cut short on its way.
  const std::string body = "-v a \"quoted\" body\nover two lines";
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Open Helper", "--from", "Console", "--body", body});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  Json result;
  // The delivery result is awaited as an event, since the exit of `send` does not show that the
  // delivery has finished. The first result for this provider ends the wait and is kept for the
  // check below.
  testing::wait_until([&] {
    for (const Json& line :
         testing::events_of_type(state_.events(), "delivery_worker_delivery_result")) {
      if (line.value("provider", "") == "opencode_cli") {
        result = line;
        return true;
      }
    }
    return false;
  });
  EXPECT_EQ(result.value("state", ""), "provider_write_succeeded") << result.dump();
  std::vector<Json> run = runs("run");
  ASSERT_EQ(run.size(), 2u);
  // The whole argument list is compared: the run must continue session ses_e2e in the agent's
  // folder, and the body must not be among the arguments, since it travels on standard input.
  EXPECT_EQ(run[1]["args"], (Json{"run", "--format", "json", "--session", "ses_e2e", "--dir",
                                  (state_.temp() / "work").string()}));
  EXPECT_NE(run[1]["stdin"].get<std::string>().find(body), std::string::npos);
  // OpenCode passes its environment to the MCP server: no nesting depth reaches it, so a reply
  // that server starts probes and delivers as a send from a shell does.
  EXPECT_EQ(run[1].value("depth", "unset"), "");

  // The configuration that run used names the real `tamrel`; the SDK client starts it.
  const Json config = Json::parse(run[1]["config"].get<std::string>());
  EXPECT_EQ(config["mcp"]["tamrel"]["command"][0], testing::tamrel_program().string());
  // The plug-in entry here is a pair, the plug-in and then its options, hence the index 1.
  EXPECT_EQ(config["plugin"][0][1]["senderName"], "Open Helper");
  const fs::path sdk = testing::source_dir() / "tests" / "mcp_sdk";
  // A missing SDK fails the test instead of skipping it, so a pass means that the client really
  // ran.
  ASSERT_TRUE(fs::is_directory(sdk / "node_modules" / "@modelcontextprotocol"));
  write_file(state_.temp() / "opencode.json", config.dump(2));
  BoundedProcessResult listed = run_process("node", {(sdk / "client.mjs").string(), "--config",
                                                     (state_.temp() / "opencode.json").string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  // Only standard output is parsed, so messages on standard error cannot spoil the JSON.
  const Json summary = Json::parse(listed.standard_output);
  EXPECT_EQ(summary["name"], "tamrel");
  EXPECT_FALSE(summary["tools"].empty());

  BoundedProcessResult renamed = tamrel({"rename", "--agent", "Open Helper", "--name", "Open Two"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.output;
  rows = opencode_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Open Two");
  // The rename has to reach the session's own stored title as well as the registry row.
  EXPECT_EQ(Json::parse(read_file(state_.temp() / "store" / "ses_e2e.json"))["info"]["title"],
            "Open Two");
  // The log is not cleared during the test, so this count covers the create and the send as well
  // as the rename.
  EXPECT_EQ(runs("serve").size(), 1u);
  // No run folder is left behind.
  if (fs::exists(state_.root() / "mcp")) {
    for (const auto& entry : fs::directory_iterator(state_.root() / "mcp")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("opencode-cli-")) << entry.path();
    }
  }
}

// A session the user starts, under the README's configuration as the user copies it: the plug-in
// line is what names the session in its calls of Tamrel's tools, as OpenCode loads it.
TEST_F(OpenCodeEndToEnd, TheReadmeConfigurationIdentifiesASessionTheUserStarted) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "the fake loads plug-ins with node";
  // Either variable could point to a configuration outside the throw-away home, and the file
  // written below would then not be the one in use.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv config_dir("OPENCODE_CONFIG_DIR", std::nullopt);
  const fs::path home = state_.temp() / "home";
  // Where the installation puts the program and the plug-in.
  fs::create_directories(home / ".tamrel" / "bin");
  fs::create_symlink(testing::tamrel_program(), home / ".tamrel" / "bin" / "tamrel");
  fs::create_directories(home / ".tamrel" / "mcp" / "opencode");
  fs::copy_file(testing::source_dir() / "src" / "providers" / "cli_agents" / "tamrel-metadata.js",
                home / ".tamrel" / "mcp" / "opencode" / "tamrel-metadata.js");
  const Json readme = testing::readme_opencode_config(home);
  // Without this key the case that erases it would be the same as the README case and prove
  // nothing.
  ASSERT_TRUE(readme.contains("plugin")) << readme.dump(2);

  // The user's session asks Tamrel who it is; the answer's text.
  const auto whoami = [&](const Json& config, const std::string& session) {
    // Every call overwrites the same file, so the cases must run one after the other.
    write_file(home / ".config" / "opencode" / "opencode.json", config.dump(2));
    ScopedEnv id("FAKE_OPENCODE_NEW_ID", session);
    ScopedEnv call("FAKE_OPENCODE_TOOL_CALL", Json{{"tool", "tamrel_whoami"}}.dump());
    // The fake is started directly and not through `tamrel create`, which makes this a session
    // that Tamrel did not start.
    const BoundedProcessResult run =
        run_process((state_.bin() / "opencode").string(), {"run", "--format", "json", "hi"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::istringstream lines(run.standard_output);
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a line that is not JSON gives a discarded value, for which
      // is_object() is false, so the line is skipped.
      const Json event = Json::parse(line, nullptr, false);
      if (event.is_object() && event.value("type", "") == "tool_result") {
        return event["result"]["result"]["content"][0]["text"].get<std::string>();
      }
    }
    // FAIL() cannot be used here, because it returns no value and this lambda returns a string.
    ADD_FAILURE() << run.output;
    return std::string();
  };
  // Each variant differs from the README's configuration in the "plugin" key alone, so a different
  // answer can only come from that key.
  Json without_plugin = readme;
  without_plugin.erase("plugin");
  Json package_name = readme;  // a bare name is a package to OpenCode, not the placed file
  package_name["plugin"] = {"tamrel-metadata.js"};
  Json missing_file = readme;
  // The plug-in was placed in .tamrel/mcp/opencode, while this URL names .tamrel itself, where
  // there is no such file.
  missing_file["plugin"] = {"file://" + (home / ".tamrel" / "tamrel-metadata.js").string()};
  struct Case {
    std::string name;
    Json config;
    bool identified;
  };
  const std::vector<Case> cases = {{"as the README says", readme, true},
                                   {"without the plug-in line", without_plugin, false},
                                   {"a package name", package_name, false},
                                   {"a file that is not there", missing_file, false}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each case has its own id, ses_user0 to ses_user3, so an answer that names an earlier case's
    // session cannot pass.
    const std::string session = "ses_user" + std::to_string(i);
    const std::string text = whoami(cases[i].config, session);
    if (cases[i].identified) {
      // For the first case the answer must contain "Session ID: opencode_cli:session:ses_user0".
      EXPECT_NE(text.find("Session ID: opencode_cli:session:" + session), std::string::npos)
          << text;
    } else {
      // Compared as a whole, so an answer that adds a guessed session to the refusal fails too.
      EXPECT_EQ(text, "No OpenCode CLI session id was provided in this MCP tool call.");
    }
  }

  // The same session sends, and its answer can come back to it.
  write_file(home / ".config" / "opencode" / "opencode.json", readme.dump(2));
  // These two last until the end of the test; those inside whoami ended with each call. The loop
  // did not use the id ses_user9, so the reply address checked below can only come from this run.
  ScopedEnv id("FAKE_OPENCODE_NEW_ID", "ses_user9");
  ScopedEnv call("FAKE_OPENCODE_TOOL_CALL",
                 Json{{"tool", "tamrel_send_message"},
                      {"args", {{"to", "mailbox"}, {"body", "hello from my own session"}}}}
                     .dump());
  const BoundedProcessResult sent =
      run_process((state_.bin() / "opencode").string(), {"run", "--format", "json", "send it"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  // The exit code alone does not show that the tool call succeeded, so the output is also searched
  // for an error result. The search is on raw text and relies on JSON written without a space
  // after the colon.
  EXPECT_EQ(sent.standard_output.find("\"isError\":true"), std::string::npos) << sent.output;
  std::vector<MailboxMessage> messages;
  // The message may arrive after the fake has exited. The lambda fills the outer vector, and the
  // ASSERT guards the reads of messages[0] below.
  ASSERT_TRUE(testing::wait_until([&] {
    messages = read_mailbox_messages(state_.mailbox());
    return !messages.empty();
  })) << sent.output;
  EXPECT_TRUE(messages[0].sender_resolved);
  EXPECT_NE(messages[0].final_visible_body.find("hello from my own session"), std::string::npos);
  // The visible body must carry the sender's full session id as the address for a reply; without
  // it an answer could not find its way back to this session.
  EXPECT_NE(messages[0].final_visible_body.find("\"to\": \"opencode_cli:session:ses_user9\""),
            std::string::npos)
      << messages[0].final_visible_body;
}

}  // namespace
}  // namespace tamrel

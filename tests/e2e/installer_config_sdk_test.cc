// The MCP entries the installer writes, read back by independent readers (python3's json and
// tomllib) and started through the official MCP SDK client exactly as written: each starts the
// real `tamrel mcp-server` for its host, on the user's state root.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "foundation/text.h"
#include "installer/config/codex_config.h"
#include "installer/config/codex_plugin_files.h"
#include "installer/config/mcp_config_entries.h"
#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ConfigLogFixture;
using testing::FixtureHome;
using testing::read_file;
using testing::write_file;

// Reads one entry with python3's own readers and prints it as JSON:
//   python3 -c SCRIPT FILE ROOT_KEY NAME   (a ".toml" file: ROOT_KEY is the table holding NAME)
constexpr const char* kReadEntry = R"(
import json, sys, tomllib
path, root, name = sys.argv[1:4]
if path.endswith(".toml"):
    with open(path, "rb") as f:
        document = tomllib.load(f)
else:
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
print(json.dumps(document[root][name]))
)";

// The three values after the script become sys.argv[1:4]. If the file or key is missing, python
// exits with an error and prints nothing to standard output; parsing with exceptions off then
// gives a discarded value instead of throwing, and the callers' is_object() checks catch it.
Json read_entry(const fs::path& file, const std::string& root, const std::string& name) {
  const BoundedProcessResult read =
      run_process("python3", {"-c", kReadEntry, file.string(), root, name});
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_EQ(read.exit_code, 0) << read.output;
  return Json::parse(read.standard_output, nullptr, false);
}

// Starts the entry through the SDK client (as Codex would when `filtered`), lists the tools and
// calls the version tool.
Json run_entry(const Json& entry, bool filtered, const fs::path& scratch) {
  // The flag goes into a copy, so the entry under test keeps exactly what the installer wrote.
  Json request = entry;
  request["filtered"] = filtered;
  const fs::path file = scratch / "entry.json";
  // Each call overwrites the same request file, so entries must be run one after another.
  write_file(file, request.dump());
  const fs::path client = testing::source_dir() / "tests" / "mcp_sdk" / "client.mjs";
  const BoundedProcessResult run = run_process("node", {client.string(), "--entry", file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return Json::parse(run.standard_output, nullptr, false);
}

// The last "host_config_resolved" line of the server log under the state root.
Json last_resolved_host(const fs::path& state_root) {
  // Stays null when the log is missing or holds no such event, which callers detect with
  // is_object().
  Json last;
  const fs::path log = state_root / "logs" / "mcp-server.jsonl";
  if (!fs::exists(log)) return last;
  for (const auto& line : split_string(read_file(log), '\n')) {
    // The text after the final newline is an empty string; it parses to a discarded value and is
    // passed over. The object check must come first, because value() throws on anything that is
    // not an object.
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "host_config_resolved") last = event;
  }
  return last;
}

class InstallerConfigSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing SDK shows up as this
    // one message.
    ASSERT_TRUE(fs::is_directory(testing::source_dir() / "tests" / "mcp_sdk" / "node_modules" /
                                 "@modelcontextprotocol"))
        << "the SDK is installed by scripts/setup.sh (npm ci in tests/mcp_sdk)";
  }

  // Compares the written command, arguments and environment first, then starts the entry and
  // checks what the server logged about itself. An ASSERT here leaves only this helper, so a
  // caller that loops goes on to its next entry.
  void expect_entry_serves(const Json& entry, bool filtered, const std::string& host,
                           const std::string& provider) {
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry.at("command"), program_.string());
    EXPECT_EQ(entry.at("args"), Json({"mcp-server", "--host", host, "--provider", provider}));
    // A braced list of pairs that each begin with a string becomes a JSON object, while the flat
    // list of strings above becomes an array.
    EXPECT_EQ(entry.at("env"),
              Json({{"TAMREL_MCP_HOST", host}, {"TAMREL_MCP_PROVIDER", provider}}));
    const Json result = run_entry(entry, filtered, home_.dir.path());
    ASSERT_TRUE(result.is_object());
    EXPECT_FALSE(result.at("tools").empty());
    EXPECT_EQ(result.at("version"), "Tamrel version\n\ntamrel 0.1.0");
    // Read only after the client has finished. Entries run in the same test share one log, so the
    // last event belongs to the entry just started.
    const Json resolved = last_resolved_host(state_root_);
    ASSERT_TRUE(resolved.is_object()) << "no server log under " << state_root_;
    EXPECT_EQ(resolved.value("host_kind", ""), host);
    EXPECT_EQ(resolved.value("provider", ""), provider);
  }

  FixtureHome home_;
  // Built from home_, which must therefore be declared first.
  fs::path state_root_ = home_.home / ".local" / "state" / "tamrel";
  fs::path program_ = testing::tamrel_program();  // what the entries must run
};

TEST_F(InstallerConfigSdk, EveryJsonEntryStartsTheServerForItsHost) {
  ConfigLogFixture f;
  // The installed program as an install root holds it; its status folder takes the record.
  const fs::path program = home_.dir / "install" / "bin" / "tamrel";
  fs::create_directories(program.parent_path());
  // A link lets the entries name a path inside the install root while still running the built
  // program. program_ has to follow it, since the helper compares the command with that path.
  fs::create_symlink(testing::tamrel_program(), program);
  program_ = program;
  // All the installers run before anything is read back. The two VS Code ones write to the same
  // mcp.json under different names, so finding both later shows that neither removed the other's
  // entry.
  install_cursor_mcp(program, f.log);
  install_claude_mcp(program, f.log);
  install_vscode_native_mcp(program, f.log);
  install_vscode_copilot_mcp(program, f.log);
  install_antigravity_mcp(program, f.log);
  const fs::path& h = home_.home;
  struct Case {
    fs::path file;
    std::string root, name, host, provider;
  };
  const std::vector<Case> cases = {
      {h / ".cursor" / "mcp.json", "mcpServers", "tamrel", "cursor", "cursor"},
      {h / ".claude.json", "mcpServers", "tamrel", "claude-code-cli", "claude_code_cli"},
      {h / ".claude" / "settings.json", "mcpServers", "tamrel", "claude-code-cli",
       "claude_code_cli"},
      {h / ".config" / "Code" / "User" / "mcp.json", "servers", "tamrel-vscode-native", "vscode",
       "vscode_native"},
      {h / ".config" / "Code" / "User" / "mcp.json", "servers", "tamrel-vscode-copilot",
       "vscode-copilot", "vscode_copilot_backed"},
      {h / ".gemini" / "config" / "mcp_config.json", "mcpServers", "tamrel", "antigravity",
       "antigravity"},
  };
  for (const auto& c : cases) {
    // The name is part of the trace because two cases share one file.
    SCOPED_TRACE(c.file.string() + " " + c.name);
    expect_entry_serves(read_entry(c.file, c.root, c.name), false, c.host, c.provider);
  }
}

TEST_F(InstallerConfigSdk, CodexTableStartsTheServerOnTheUsersStateRootThroughCodexsFilter) {
  ConfigLogFixture f;
  const fs::path config = home_.home / ".codex" / "config.toml";
  // The user's own model setting and server table are there first, so the installer has to add to
  // an existing file and leave it valid TOML.
  write_file(config, "model = \"o3\"\n[mcp_servers.other]\ncommand = \"x\"\n");
  install_codex_direct_mcp(testing::tamrel_program(), f.log);
  Json entry = read_entry(config, "mcp_servers", "tamrel");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry.at("startup_timeout_sec"), 30);
  // These are the variables the entry asks to have passed on when its environment is filtered. The
  // comparison covers their order as well.
  EXPECT_EQ(entry.at("env_vars"), Json({"LOCALAPPDATA", "XDG_STATE_HOME", "USERPROFILE", "APPDATA",
                                        "XDG_CONFIG_HOME", "XDG_DATA_HOME", "CODEX_HOME"}));
  expect_entry_serves(entry, true, "codex", "codex");
  EXPECT_FALSE(fs::exists(home_.home / ".tamrel")) << "a second state root appeared";
}

TEST_F(InstallerConfigSdk, CodexPluginEntryStartsTheServerOnTheUsersStateRootThroughCodexsFilter) {
  const fs::path file = home_.dir / "plugin" / ".mcp.json";
  // No installer runs here: the formatted text is written out directly. The file name must end in
  // something other than ".toml" for the reader script to choose its JSON branch.
  write_file(file, format_codex_plugin_mcp_json(testing::tamrel_program()));
  Json entry = read_entry(file, "mcpServers", "tamrel");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry.at("env_vars"), Json({"LOCALAPPDATA", "XDG_STATE_HOME", "USERPROFILE", "APPDATA",
                                        "XDG_CONFIG_HOME", "XDG_DATA_HOME", "CODEX_HOME"}));
  expect_entry_serves(entry, true, "codex", "codex");
  EXPECT_FALSE(fs::exists(home_.home / ".tamrel")) << "a second state root appeared";
}

}  // namespace
}  // namespace tamrel

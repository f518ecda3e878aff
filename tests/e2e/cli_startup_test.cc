#include <gtest/gtest.h>

#include "cli_harness.h"
#include "mcp/cli_run.h"
#include "platform/http_client.h"

namespace tamrel {
namespace {

using testing::CliRun;
using testing::CliStateRoot;
using testing::golden;
using testing::run_cli;

// The HTTP and TLS libraries are loaded on their first use and SQLite is linked in, so commands
// that need none of them do not pay for their chains of libraries at start-up.
TEST(CliStartup, CommandsWithoutHttpTlsOrDatabaseLoadNoneOfTheirLibraries) {
  CliStateRoot state;
  // The first command writes the registry, whose publish takes a digest.
  ASSERT_EQ(run_cli({"status"}).exit_code, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"list", "agents"}, {"mcp-server"}}) {
    // The dynamic loader reports every library it looks for on standard error.
    CliRun run = run_cli(args, {{"LD_DEBUG", "libs"}});
    EXPECT_EQ(run.exit_code, 0) << args.front();
    EXPECT_NE(run.err.find("libc.so"), std::string::npos) << "no loader report: " << run.err;
    for (const char* library : {"libcurl", "libssl", "libcrypto", "libsqlite3"}) {
      EXPECT_EQ(run.err.find(library), std::string::npos) << args.front() << " " << library;
    }
  }
}

TEST(CliStartup, CommandsWithoutHttpWorkWhenTheHttpLibraryCannotBeLoaded) {
  CliStateRoot state;
  platform::set_http_library_file_for_testing("libtamrel-no-such-http-library.so.0");
  const CliRunResult list = run_cli_in_process({"list", "agents"});
  const CliRunResult status = run_cli_in_process({"status"});
  platform::set_http_library_file_for_testing("");
  EXPECT_EQ(list.exit_code, 0) << list.stderr;
  EXPECT_EQ(list.stdout, golden("list_agents_fresh.txt", state.root()));
  EXPECT_EQ(status.exit_code, 0) << status.stderr;
}

// Help and a mistyped option are answered before a server binds anything or makes a pairing
// code: a server that started would never end on its own.
TEST(CliStartup, ServeCommandsAnswerHelpAndRefuseUnknownOptionsWithoutServing) {
  CliStateRoot state;
  const std::vector<std::vector<std::string>> servers = {
      {"api", "serve"}, {"relay-server", "serve"}, {"a2a", "serve", "--no-auth"}};
  for (const std::vector<std::string>& server : servers) {
    SCOPED_TRACE(server.front());
    for (const char* help : {"--help", "-h"}) {
      std::vector<std::string> args = server;
      args.insert(args.end(), {"--port", "0", help});
      const CliRun run = run_cli(args);
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("usage:"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("tpc-"), std::string::npos) << run.out;
    }
    const std::pair<std::vector<std::string>, std::string> unknown[] = {
        {{"--bogus"}, "--bogus"}, {{"--port", "0", "stray"}, "stray"}, {{"--Port", "1"}, "--Port"}};
    for (const auto& [extra, named] : unknown) {
      std::vector<std::string> args = server;
      args.insert(args.end(), extra.begin(), extra.end());
      const CliRun run = run_cli(args);
      EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.starts_with("unknown option: " + named + "\n")) << run.err;
      EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
    }
  }
}

// A value option without its value, or given twice, is refused as an unknown option is: a
// script's `--port "$PORT"` with an empty variable must not land on the default port, and a
// second value must not be dropped in silence.
TEST(CliStartup, ServeCommandsRefuseAMissingOrRepeatedValueWithoutServing) {
  CliStateRoot state;
  const std::vector<std::vector<std::string>> servers = {
      {"api", "serve"}, {"relay-server", "serve"}, {"a2a", "serve", "--no-auth"}};
  const std::pair<std::vector<std::string>, std::string> faults[] = {
      {{"--port"}, "option needs a value: --port"},
      {{"--port", ""}, "option needs a value: --port"},
      {{"--port", " "}, "option needs a value: --port"},
      {{"--host"}, "option needs a value: --host"},
      {{"--host", "--port", "45999"}, "option needs a value: --host"},
      {{"--port", "45999", "--port", "45998"}, "option given more than once: --port"},
      {{"--host", "127.0.0.1", "--port", "45999", "--host", "127.0.0.2"},
       "option given more than once: --host"},
  };
  for (const std::vector<std::string>& server : servers) {
    SCOPED_TRACE(server.front());
    for (const auto& [extra, refusal] : faults) {
      std::vector<std::string> args = server;
      args.insert(args.end(), extra.begin(), extra.end());
      SCOPED_TRACE(::testing::PrintToString(args));
      // A server that started would never end on its own, nor print nothing.
      const CliRun run = run_cli(args);
      EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.starts_with(refusal + "\n")) << run.err;
      EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
    }
  }
}

// A port out of range is named with the value given, before anything is bound.
TEST(CliStartup, ServeCommandsNameAPortOutOfRange) {
  CliStateRoot state;
  const std::vector<std::vector<std::string>> servers = {
      {"api", "serve"}, {"relay-server", "serve"}, {"a2a", "serve", "--no-auth"}};
  for (const std::vector<std::string>& server : servers) {
    for (const char* port : {"99999", "0", "99999999999"}) {
      std::vector<std::string> args = server;
      args.insert(args.end(), {"--port", port});
      SCOPED_TRACE(::testing::PrintToString(args));
      const CliRun run = run_cli(args);
      EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err,
                std::string("tamrel error: port must be between 1 and 65535: ") + port + "\n");
    }
  }
}

// A folder variable that is empty or relative is ignored: the state and the sealing key land
// under the home folder, whatever folder the command is started from.
TEST(CliStartup, AnEmptyOrRelativeFolderVariableLeavesTheCurrentFolderAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"XDG_STATE_HOME", ""},     {"XDG_STATE_HOME", "rel"}, {"XDG_CONFIG_HOME", ""},
      {"XDG_CONFIG_HOME", "rel"}, {"LOCALAPPDATA", ""},      {"USERPROFILE", ""},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    testing::TempDir dir;
    const std::filesystem::path home = dir / "home", scratch = dir / "scratch";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(scratch);
    testing::ScopedEnv h("HOME", home.string()), a("LOCALAPPDATA", std::nullopt),
        b("USERPROFILE", std::nullopt), c("XDG_STATE_HOME", std::nullopt),
        d("XDG_CONFIG_HOME", std::nullopt), set(name, std::string(value));
    // The node's token is sealed with the user's key, in the configuration folder.
    const BoundedProcessResult added = run_process_in_directory(
        testing::tamrel_program().string(),
        {"node", "add", "--id", "n1", "--api-url", "https://n1.example", "--access-token", "t1"},
        {}, scratch);
    EXPECT_EQ(added.exit_code, 0) << added.standard_output << added.standard_error;
    EXPECT_TRUE(std::filesystem::exists(home / ".tamrel" / "registry" / "nodes.tsv"));
    EXPECT_TRUE(std::filesystem::exists(home / ".config" / "tamrel" / "user-secret.key"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
  }
}

}  // namespace
}  // namespace tamrel

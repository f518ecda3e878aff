/*
 * Drives whole invocations through run_tamrel with both output streams captured, then checks the
 * exit code, the text on each stream and the files left behind. State goes below a temporary
 * LOCALAPPDATA or a SendStateRoot, apart from one test that unsets the variables on purpose. The
 * option readers are also tested directly, without a command. Several tests spell out usage lines
 * or count them, so an edit to kUsageLines in dispatch.cc usually has to be repeated here.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

struct CliRun {
  int code;
  std::string out;
  std::string err;
};

// Both captures start before the run and are collected after it. The braces evaluate from left to
// right, so `out` and `err` get their streams in that order. GoogleTest allows one capture per
// stream at a time, so calls of run() must not be nested.
CliRun run(const Arguments& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_tamrel(args);
  return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

TEST(Dispatch, HelpVersionAndUsageTouchNoState) {
  testing::TempDir dir;
  testing::ScopedEnv root("LOCALAPPDATA", dir.path().string());
  const CliRun none = run({});
  // Bare `tamrel` prints the same usage as `--help` but returns 2, which lets a script tell a
  // missing command from a request for help.
  EXPECT_EQ(none.code, 2);
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(none.out.rfind("usage:\n  tamrel send --to <agent>", 0), 0u);
  EXPECT_NE(none.out.find("\n  tamrel a2a serve [--host 127.0.0.1] [--port 37661] [(--token-file"),
            std::string::npos);
  // The heading plus 42 usage forms makes 43 line breaks. Adding or removing a form in kUsageLines
  // changes this number.
  EXPECT_EQ(std::count(none.out.begin(), none.out.end(), '\n'), 43);
  EXPECT_EQ(run({"-h"}).code, 0);
  EXPECT_EQ(run({"--help", "send"}).code, 0);
  // Words after `version` are ignored rather than refused.
  const CliRun version = run({"version", "extra"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "tamrel 0.1.0\n");
  // The missing directory shows that the invocations above were answered before prepare_state.
  EXPECT_FALSE(fs::exists(dir / "Tamrel"));
}

TEST(Dispatch, UnknownWordsPrepareStateThenPrintUsage) {
  testing::TempDir dir;
  testing::ScopedEnv root("LOCALAPPDATA", dir.path().string());
  // Each list misses the table in its own way: `Send` differs in case, `help` lacks its dashes,
  // and `relay-session` has no "--stdio" in second place, once because it is absent and once
  // because `x` pushed it to third.
  for (const Arguments& args : std::vector<Arguments>{
           {"Send"}, {"help"}, {"relay-session"}, {"relay-session", "x", "--stdio"}}) {
    const CliRun r = run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out.rfind("usage:\n", 0), 0u);
  }
  // State exists although no command ran, since dispatch prepares it before searching the table.
  // The mailbox row checked next comes from the same step.
  EXPECT_TRUE(fs::exists(dir / "Tamrel" / "test-runs"));
  EXPECT_NE(
      testing::read_file(dir / "Tamrel" / "registry" / "agents.tsv").find("tamrel_mailbox:default"),
      std::string::npos);
}

TEST(Dispatch, UnresolvableStateRootIsTheErrorLine) {
  // With all four variables unset there is nothing left to derive a state root from.
  testing::ScopedEnv a("LOCALAPPDATA", std::nullopt), b("XDG_STATE_HOME", std::nullopt),
      c("USERPROFILE", std::nullopt), d("HOME", std::nullopt);
  // A real command and a made-up word must fail alike, because preparation throws before the table
  // is consulted. `send` therefore never gets to complain about its missing options.
  for (const Arguments& args : std::vector<Arguments>{{"send"}, {"nonsense"}}) {
    const CliRun r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "tamrel error: could not resolve state directory: LOCALAPPDATA, USERPROFILE, and "
              "HOME are unset\n");
  }
}

// A send reads the registry once, whatever kind of row it goes to, and takes no registry lock
// when it changes no row; the lock file appears only when a registry write takes the lock.
TEST(Dispatch, ASendReadsTheRegistryOnceAndTakesNoLock) {
  struct Case {
    std::string target;
    std::string provider;
  };
  // One target for each kind of row, among them the built-in mailbox, which is a registry row like
  // the others.
  const Case cases[] = {
      {"Planner", "codex_cli"},
      {"Desk", "codex"},
      {"Helper", "claude_code_cli"},
      {"tamrel_mailbox:default", "tamrel_mailbox"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh root, so nothing written by the previous send can affect this one.
    testing::SendStateRoot state;
    const fs::path registry = state.root() / "registry" / "agents.tsv";
    // A desktop row and a command-line row of two different threads: nothing to fold.
    testing::write_file(
        registry,
        serialize_agents_tsv({testing::sendable_agent("Planner", "codex_cli", "th-1"),
                              testing::sendable_agent("Desk", "codex", "th-2"),
                              testing::sendable_agent(
                                  "Helper", "claude_code_cli",
                                  "claude_code_cli:session:0f8fad5b-d9cb-469f-a165-70867728950e"),
                              build_builtin_mailbox_record()}));
    // Taken before the send and compared in full at the end, so that even a rewrite with reordered
    // or reformatted rows would be noticed.
    const std::string text = testing::read_file(registry);
    std::error_code ec;
    // Clears any lock file left from setting up the case; one found after the run must then come
    // from the send itself. The error_code overload keeps a failed removal from throwing.
    fs::remove(registry_lock_path(registry), ec);
    // The counter keeps running across cases, so only the difference over this one run is
    // meaningful.
    const std::size_t reads = registry_file_reads();
    const CliRun sent = run({"send", "--to", c.target, "--from", "Console", "--body", "hi"});
    EXPECT_EQ(sent.code, 0) << c.target << sent.out << sent.err;
    EXPECT_NE(sent.out.find("Provider: " + c.provider), std::string::npos) << sent.out;
    // The single read has to cover the mailbox check, the sender and the target, which is what the
    // lookup plan in prepare_state is for.
    EXPECT_EQ(registry_file_reads() - reads, 1u) << c.target;
    EXPECT_FALSE(fs::exists(registry_lock_path(registry))) << c.target;
    EXPECT_EQ(testing::read_file(registry), text) << c.target;
  }
}

// The readers work by position and judge nothing. A name at the end of the list gives an empty
// value, `--to --body x` gives `--body` as the value of `--to`, and a repeated option gives its
// first value. Telling the user about such input is left to the option check tested further below.
TEST(Arguments, OptionValueFlagsAndIntegers) {
  EXPECT_EQ(option_value({"send", "--to"}, "--to"), "");
  EXPECT_EQ(option_value({"send", "--to", "--body", "x"}, "--to"), "--body");
  EXPECT_EQ(option_value({"--to", "a", "--to", "b"}, "--to"), "a");
  // The flag is found although it stands where the value of `--to` would be.
  EXPECT_TRUE(has_flag({"send", "--to", "--strict"}, "--strict"));
  // Blank candidates are skipped and the chosen one comes back trimmed: " b " becomes "b".
  EXPECT_EQ(first_non_empty_trimmed({" ", " b ", "c"}), "b");
  EXPECT_EQ(parse_int_option(" -4 "), -4);
  EXPECT_EQ(parse_int_option("+7"), 7);
  // A number is read whole: a mistyped value is refused, never cut short.
  for (const char* text : {"3s", "38999x", "abc", "", " ", "-", "1 2", "0x10", "1.5"}) {
    try {
      parse_int_option(text);
      // Reached only if the text was accepted, which is the failure here; without it a missing
      // exception would go unnoticed.
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      // The message repeats the text untrimmed, so for " " it ends in two spaces.
      EXPECT_EQ(e.what(), std::string("not a whole number: ") + text);
    }
  }
  // The digits are well formed but 99999999999 is above 2147483647, the top of a 32-bit int. That
  // is a different exception type from the one for malformed text, so a caller can tell the two
  // apart.
  try {
    parse_int_option("99999999999");
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "number out of range: 99999999999");
  }
}

// Every command that reads options refuses a faulty command line with a line on standard error
// before it does anything; the command's own usage follows, not every command's.
TEST(Dispatch, OptionFaultsAreRefusedWithTheirReasonAndTheCommandsUsage) {
  testing::TempDir dir;
  testing::ScopedEnv root("LOCALAPPDATA", dir.path().string());
  // `code` varies by command: send refuses with 2, create with 1. `fault` is the first line of
  // standard error without its line break. The `serve` cases have no `tamrel <command>:` in front,
  // unlike the faults worded by refuse_faulty_options.
  struct Case {
    Arguments args;
    int code;
    std::string fault;
    std::string usage;  // the command whose lines alone the usage shows
  };
  // Three kinds of fault recur: a missing value, a repeated option and an unknown word. An option
  // that is followed by another option name counts as lacking its value, so `--to --body x` blames
  // `--to`. Repeating a plain flag is no fault: the case with `--report` and `--all-local` given
  // twice is refused only for the stray `x`.
  const Case cases[] = {
      {{"send", "--to", "a", "--body"}, 2, "tamrel send: option needs a value: --body", "send"},
      {{"send", "--to", "--body", "x"}, 2, "tamrel send: option needs a value: --to", "send"},
      {{"send", "--to", "a", "--body", "x", "--body", "y"},
       2,
       "tamrel send: option given more than once: --body",
       "send"},
      {{"send", "--to", "a", "--bodyy", "x"}, 2, "tamrel send: unknown option: --bodyy", "send"},
      {{"create", "--provider", "codex", "--name", "A", "--name", "B"},
       1,
       "tamrel create: option given more than once: --name",
       "create"},
      {{"create", "--provider", "codex", "--name", "A", "--stdin", "extra"},
       1,
       "tamrel create: unknown option: extra",
       "create"},
      {{"rename", "--agent", "a", "--name"},
       1,
       "tamrel rename: option needs a value: --name",
       "rename"},
      {{"a2a", "send", "--to", "a", "--text", "x", "--text", "y"},
       2,
       "tamrel a2a send: option given more than once: --text",
       "a2a"},
      {{"a2a", "get-task", "--id"}, 2, "tamrel a2a get-task: option needs a value: --id", "a2a"},
      {{"a2a", "push", "drain", "--limit", "1", "extra"},
       2,
       "tamrel a2a push: unknown option: extra",
       "a2a"},
      {{"registry", "add-agent", "--name", "A", "--provider", "codex", "--session", "s1",
        "--session", "s2"},
       1,
       "tamrel registry add-agent: option given more than once: --session",
       "registry add-agent"},
      {{"registry", "add-node", "--id", "n1", "--host"},
       1,
       "tamrel registry add-node: option needs a value: --host",
       "registry add-node"},
      {{"node", "add", "--id", "--api-url", "https://n1"},
       1,
       "tamrel node add: option needs a value: --id",
       "node add"},
      {{"node", "verify", "--id", "n1", "--fast"},
       1,
       "tamrel node verify: unknown option: --fast",
       "node verify"},
      {{"a2a", "serve", "--port", "38999x"},
       2,
       "option needs a whole number: --port 38999x",
       "a2a"},
      {{"a2a", "serve", "--port", "abc"}, 2, "option needs a whole number: --port abc", "a2a"},
      // The API family's usage names the relay server's serve too.
      {{"api", "serve", "--port", "1e3"}, 2, "option needs a whole number: --port 1e3", ""},
      // The commands that once took any word. Doctor and smoke test answer with their usage
      // code, since their 2 says a provider failed.
      {{"status", "--json"}, 2, "tamrel status: unknown option: --json", "status"},
      {{"status", "agents"}, 2, "tamrel status: unknown option: agents", "status"},
      {{"list", "agents", "--all"}, 2, "tamrel list agents: unknown option: --all", "list agents"},
      {{"doctor", "inventory", "--fix"},
       1,
       "tamrel doctor inventory: unknown option: --fix",
       "doctor inventory"},
      {{"provider", "smoke-test", "--all-local", "--wait-second", "0"},
       1,
       "tamrel provider smoke-test: unknown option: --wait-second",
       "provider smoke-test"},
      {{"provider", "smoke-test", "--all-local", "--test-id"},
       1,
       "tamrel provider smoke-test: option needs a value: --test-id",
       "provider smoke-test"},
      {{"provider", "smoke-test", "--all-local", "--report", "--report", "--all-local", "x"},
       1,
       "tamrel provider smoke-test: unknown option: x",
       "provider smoke-test"},
      {{"api", "pairing-code", "--length", "8"},
       2,
       "tamrel api pairing-code: unknown option: --length",
       "api pairing-code"},
      {{"api", "send", "--url", "http://127.0.0.1:9", "--access-token", "t", "--to", "a", "--body",
        "x", "--bodyy", "y"},
       2,
       "tamrel api send: unknown option: --bodyy",
       "api send"},
      {{"api", "send", "--url", "http://127.0.0.1:9", "--to", "a", "--to", "b"},
       2,
       "tamrel api send: option given more than once: --to",
       "api send"},
      {{"mcp-server", "--hots", "codex"},
       2,
       "tamrel mcp-server: unknown option: --hots",
       "mcp-server"},
      {{"mcp-server", "--host", "codex", "--provider"},
       2,
       "tamrel mcp-server: option needs a value: --provider",
       "mcp-server"},
  };
  for (const Case& c : cases) {
    const CliRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.fault;
    // The line break right after the fault pins down where the message ends, and the usage has to
    // follow on the same stream.
    EXPECT_TRUE(r.err.starts_with(c.fault + "\nusage:\n  tamrel ")) << r.err;
    // An empty `usage` skips the line check, for the case whose usage reaches beyond one command.
    if (!c.usage.empty()) {
      // Same rule as in print_command_usage: a line belongs if it equals the form or continues it
      // with a space. For `a2a` this rejects a line of `a2a-relay-session`. The heading and the
      // fault itself do not start with two spaces and `tamrel`, so they are passed over.
      const std::string own = "  tamrel " + c.usage;
      for (const std::string& line : split_string(r.err, '\n')) {
        if (line.starts_with("  tamrel ")) {
          EXPECT_TRUE(line == own || line.starts_with(own + " ")) << c.fault << ": " << line;
        }
      }
    }
    // Nothing of the command ran: each would have said something on standard output.
    EXPECT_EQ(r.out, "") << c.fault;
  }
  // Nothing was sent: the first case would have found no agent "a" and said so on stdout.
  EXPECT_FALSE(fs::exists(dir / "Tamrel" / "logs" / "delivery.jsonl"));
  // The `mcp-server` cases must be refused before the server starts, so its log may not exist
  // either.
  EXPECT_FALSE(fs::exists(dir / "Tamrel" / "logs" / "mcp-server.jsonl"));

  // The sound forms of the commands that once took any word still run.
  const CliRun code = run({"api", "pairing-code"});
  EXPECT_EQ(code.code, 0) << code.err;
  EXPECT_FALSE(code.out.empty());
  const CliRun listed = run({"list", "agents"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  // No agent was added in this test; the mailbox row is there because dispatch enrols it while
  // preparing the state.
  EXPECT_NE(listed.out.find("Tamrel Mailbox"), std::string::npos) << listed.out;
}

// A family's word without its subcommand, or with one it does not have, shows the family's own
// usage; an unknown subcommand is named first.
TEST(Dispatch, AMissingOrUnknownSubcommandShowsTheFamilysUsage) {
  testing::TempDir dir;
  testing::ScopedEnv root("LOCALAPPDATA", dir.path().string());
  // Both texts are compared whole, so `err` includes its line break and is empty where nothing
  // should be reported.
  struct Case {
    Arguments args;
    std::string err;
    std::string out;
  };
  // Written out in full instead of being taken from the table under test, so a changed word or a
  // changed order of the three forms shows up as a difference.
  const std::string registry =
      "usage:\n"
      "  tamrel registry add-agent --name <agent> --provider <provider> --session "
      "<provider-session-id> [--node <node>] [--source <source>] [--sender-address "
      "<raw-session-uuid>] [--raw-meta <json>] [--promote-name]\n"
      "  tamrel registry remove-agent --name <agent> [--provider <provider>] [--session "
      "<provider-session-id>] [--node <node>]\n"
      "  tamrel registry add-node --id <node-id> (--host <host> --user <ssh-user> | --api-url "
      "<url>) [--key <ssh-key-path>] [--access-token-file <file|-> | --access-token <token>] "
      "[--pairing-code <legacy-alias>] [--transport "
      "<auto|a2a|a2a-relay|a2a-ssh|api|ssh|legacy-api|legacy-ssh>] [--name <display-name>]\n";
  // The two ways to go wrong differ only on standard error: `registry frob` names `frob`, while a
  // bare `registry` says nothing there. The usage on standard output is the same for both.
  // Matching is exact, so `Agents` is not `agents` and `smoke` is not `smoke-test`.
  const Case cases[] = {
      {{"registry", "frob"}, "tamrel registry: unknown subcommand: frob\n", registry},
      {{"registry"}, "", registry},
      // A subcommand is a word of its own: an option in its place is no subcommand either.
      {{"registry", "--name", "x"}, "tamrel registry: unknown subcommand: --name\n", registry},
      {{"list", "Agents"},
       "tamrel list: unknown subcommand: Agents\n",
       "usage:\n  tamrel list agents\n"},
      {{"doctor"}, "", "usage:\n  tamrel doctor inventory\n"},
      {{"provider", "smoke", "--all-local"},
       "tamrel provider: unknown subcommand: smoke\n",
       "usage:\n  tamrel provider smoke-test --all-local [--test-id <uuid>] [--wait-seconds <n>] "
       "[--report]\n"},
  };
  for (const Case& c : cases) {
    const CliRun r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out) << c.err;
  }
  // Checked in pieces, since the `node add` form is long: the start fixes the first two forms and
  // the next line finds the third.
  const CliRun node = run({"node", "remove", "--id", "n1"});
  EXPECT_EQ(node.err, "tamrel node: unknown subcommand: remove\n");
  EXPECT_TRUE(node.out.starts_with("usage:\n  tamrel node list\n  tamrel node add ")) << node.out;
  EXPECT_NE(node.out.find("\n  tamrel node verify --id <node-id>\n"), std::string::npos);
  // The heading and three node forms make four lines; a higher count would mean that a form of
  // another command slipped in.
  EXPECT_EQ(std::count(node.out.begin(), node.out.end(), '\n'), 4);
}

TEST(Dispatch, AWordThatNamesNoCommandIsNamed) {
  testing::TempDir dir;
  testing::ScopedEnv root("LOCALAPPDATA", dir.path().string());
  // A misspelt command is named alone, without the options that followed it.
  const CliRun unknown = run({"sned", "--to", "a"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "tamrel: unknown command: sned\n");
  EXPECT_TRUE(unknown.out.starts_with("usage:\n"));
  // Here the word is known but lacks its "--stdio", so the message says how to run it instead of
  // calling it unknown.
  EXPECT_EQ(run({"relay-session"}).err,
            "tamrel: relay-session runs only as \"relay-session --stdio\"\n");
}

}  // namespace
}  // namespace tamrel

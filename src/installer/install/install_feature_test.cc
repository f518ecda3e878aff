/*
 * Drives the install feature dispatcher through a table of cases and checks the raised message,
 * the log lines and the files left on disk. Each case gets a fresh fixture; its setup may alter
 * the payload, manifest or registry, or run earlier features there, before the feature under test
 * runs once. The check then sees that fixture and the result of the last run only. A second test
 * pins which feature ids count as optional.
 */
#include "installer/install/install_feature.h"

#include <functional>

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "installer/core/installer_layout.h"
#include "installer/providers/app_lifecycle_state.h"
#include "registry/node_registry.h"
#include "support/install_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::CommandRun;
using testing::InstallFixture;
using testing::read_file;
using testing::write_file;

// The layout is built inside the run from the arguments and log the fixture passes in. The lambda
// can return 0 unconditionally because the dispatcher reports failure by throwing; that message
// comes back in the result's error field. The final false makes each run noninteractive.
CommandRun run_feature(InstallFixture& f, const std::string& feature) {
  return f.run(
      [&](const Arguments& args, InstallerHelperLog& log) {
        run_install_feature(feature, build_installer_layout(args, log), log, false);
        return 0;
      },
      {"install-step", feature});
}

// A stand-in for the installed program: the right version, a working status and "discover"
// answers by node id (n2 is excluded, n4 fails).
void install_scripted_program(const InstallFixture& f) {
  // The node id is the script's fourth argument. For n5 both tests fail and leave a nonzero status
  // behind, so the closing "exit 0" is needed to make such a node, and the status command,
  // succeed.
  write_file(f.installed_exe(),
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  --version) echo 'tamrel 0.1.0' ;;\n"
             "  discover) [ \"$4\" = n2 ] && exit 2; [ \"$4\" = n4 ] && exit 1 ;;\n"
             "esac\n"
             "exit 0\n");
  // Features start this file as a child process, so it needs the execute bit.
  fs::permissions(f.installed_exe(), fs::perms::owner_all);
}

// The manifest lies beside the payload folder, not in it. Writing it replaces the fixture's own,
// so an entry left out of the list is really absent for the case.
void write_manifest(const InstallFixture& f, const std::vector<testing::ManifestEntry>& entries) {
  write_file(f.payload.parent_path() / "manifest.json", testing::artifact_manifest_text(entries));
}

// Hashes the file as it is now, so a case that changes a payload program must do that before it
// asks for the hash.
std::string payload_sha(const InstallFixture& f, const std::string& name) {
  return testing::file_sha256_text(f.payload / name);
}

// Reduces the log to the discovery children that were started, in start order: a line beginning
// "discover[codex] begin: " yields "discover[codex]". Comparing the whole vector therefore checks
// order and absence as well as presence.
std::vector<std::string> child_labels(const CommandRun& run) {
  std::vector<std::string> labels;
  for (const std::string& line : run.log) {
    // Other lines about the same child also start with its label; asking for " begin: " counts a
    // child once, at its start.
    const auto at = line.find(" begin: ");
    if (line.starts_with("discover[") && at != std::string::npos)
      labels.push_back(line.substr(0, at));
  }
  return labels;
}

// The loopback host keeps the record from naming a real machine; fields not set here keep their
// defaults.
NodeRecord node(const std::string& id, bool enabled = true) {
  NodeRecord record;
  record.node_id = id;
  record.host = "127.0.0.1";
  record.enabled = enabled;
  return record;
}

// The lifecycle state of a close that was blocked, as the close feature records it.
void record_blocked_close(InstallFixture& f, const std::string& scope) {
  // Writing the state needs a log, so the setup opens one in a folder of its own.
  InstallerHelperLog quiet = open_helper_log(f.home.dir / "setup-logs", {}, "setup");
  InstallerLayout layout;
  // Only the install root is filled in, so the state is stored under the same root that the
  // feature run reads later.
  layout.install_root = f.install_root();
  ProviderAppLifecycleState state;
  state.scope = scope;
  state.close_attempted = true;
  state.close_status = "blocked";
  write_provider_app_lifecycle_state(layout, state, quiet);
}

// One row of the table. An error that starts with "*" is matched as a substring without the star,
// which suits messages ending in a path or hash; other errors must match in full. The setup and
// check may be left empty, and the loop tests them first because calling an empty std::function
// throws.
struct FeatureCase {
  std::string name;
  std::string feature;
  std::function<void(InstallFixture&)> setup;
  std::string error;  // empty: the feature succeeds
  std::function<void(const InstallFixture&, const CommandRun&)> check;
};

// A state root on a mount that gives every file an execute bit, with the user's own backups:
// install's sweeps take none of it.
const char* const kUsersStateFiles[] = {"mailbox/messages/m1.json", "registry/agents.tsv",
                                        "registry/agents.tsv.bak",  "logs/events.jsonl",
                                        "a2a/tasks/t1.json",        "notes~"};

// Each file holds its own relative path as text and gets mode 0755, so a sweep that went by the
// execute bit alone would take it for a program.
void write_users_state_files(const InstallFixture& f) {
  for (const char* name : kUsersStateFiles) {
    write_file(f.install_root() / name, name);
    fs::permissions(f.install_root() / name, fs::perms(0755));
  }
}

// Checks presence only; the contents and modes are not compared.
void expect_users_state_files(const InstallFixture& f) {
  for (const char* name : kUsersStateFiles) {
    EXPECT_TRUE(fs::exists(f.install_root() / name)) << name;
  }
}

TEST(InstallFeature, Branches) {
  // Some lambdas in the table capture this string by reference, so it has to outlive the loop at
  // the end of the test.
  const std::string old_program = "#!/bin/sh\necho old\n";
  const std::vector<FeatureCase> cases = {
      {"unknown id",
       "no-such-feature",
       {},
       "Unknown install feature: no-such-feature",
       [](const InstallFixture&, const CommandRun& run) {
         // The prefix covers both the begin and the completed line. Equality with a single begin
         // line shows that an unknown id is announced but never reported as completed.
         EXPECT_EQ(run.lines_starting("Install feature "),
                   std::vector<std::string>{"Install feature begin: no-such-feature"});
       }},
      {"known id in another case",
       "Local-exe",
       {},
       "Unknown install feature: Local-exe",
       [](const InstallFixture& f, const CommandRun&) {
         // The id is not folded to lower case, so "Local-exe" must not reach the step that
         // installs the program.
         EXPECT_FALSE(fs::exists(f.installed_exe()));
       }},
      {"fresh install",
       "local-exe",
       {},
       "",
       [](const InstallFixture& f, const CommandRun& run) {
         EXPECT_EQ(read_file(f.installed_exe()), read_file(f.payload / "tamrel"));
         // The step also copies the manifest into the install root, where mailbox-tester and
         // finalize look for it later.
         EXPECT_EQ(read_file(f.install_root() / "manifest.json"),
                   read_file(f.payload.parent_path() / "manifest.json"));
         EXPECT_TRUE(run.logged("Installed tamrel hash matches artifact manifest."));
         EXPECT_TRUE(run.logged("Version verification output: tamrel 0.1.0"));
         EXPECT_EQ(run.lines_starting("Install feature completed: local-exe").size(), 1u);
       }},
      {"a state root whose every file is a program", "local-exe",
       [](InstallFixture& f) {
         write_users_state_files(f);
         // prepare runs over the same root first, so the user's files have to survive that feature
         // as well as the program step.
         EXPECT_EQ(run_feature(f, "prepare").error, "");
       },
       "",
       [](const InstallFixture& f, const CommandRun& run) {
         expect_users_state_files(f);
         EXPECT_TRUE(run.lines_starting("Removed unexpected installed EXE: ").empty());
       }},
      {"identical programs", "local-exe",
       [](InstallFixture& f) {
         // copy_file does not create folders, so bin has to exist before the packaged bytes are
         // put there.
         fs::create_directories(f.installed_exe().parent_path());
         fs::copy_file(f.payload / "tamrel", f.installed_exe());
       },
       "",
       [](const InstallFixture&, const CommandRun& run) {
         EXPECT_TRUE(run.logged(
             "Installed tamrel already matches the packaged binary; preserving active MCP "
             "server processes and skipping binary replacement."));
         // No move line means the installed file was left in place. The hash line below shows that
         // skipping the replacement does not skip the verification.
         EXPECT_TRUE(run.lines_starting("Moved installed").empty());
         EXPECT_TRUE(run.logged("Installed tamrel hash matches artifact manifest."));
       }},
      {"upper-case hash with blanks", "local-exe",
       [](InstallFixture& f) {
         std::string upper = payload_sha(f, "tamrel");
         // The cast to unsigned char matters because toupper is undefined for negative char
         // values.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The hash is the right one, only upper-cased and padded with blanks, so the case passes
         // only if the manifest value is trimmed and compared without regard to case.
         write_manifest(f, {{"payload/tamrel.exe", "  " + upper + " "}});
       },
       "",
       [](const InstallFixture&, const CommandRun& run) {
         EXPECT_TRUE(run.logged("Installed tamrel hash matches artifact manifest."));
       }},
      {"manifest without the entry", "local-exe",
       [&](InstallFixture& f) {
         write_file(f.installed_exe(), old_program);
         // The manifest is well formed and names another program, so the failure is a missing
         // entry and not a missing file.
         write_manifest(f, {{"payload/tamrel-tester.exe", payload_sha(f, "tamrel-tester")}});
       },
       "Installed artifact manifest is missing payload/tamrel.exe SHA256.",
       [&](const InstallFixture& f, const CommandRun& run) {
         // The old program must survive byte for byte, which holds only while verification comes
         // before replacement. The manifest is not copied either, so the root never describes a
         // program it does not hold.
         EXPECT_EQ(read_file(f.installed_exe()), old_program);
         EXPECT_TRUE(run.lines_starting("Installed tamrel sha256=").empty());
         EXPECT_FALSE(fs::exists(f.install_root() / "manifest.json"));
       }},
      {"payload program unlike its manifest", "local-exe",
       [&](InstallFixture& f) {
         write_file(f.installed_exe(), old_program);
         // Stores the tester's hash under the main program's name: a valid digest that belongs to
         // other bytes.
         write_manifest(f, {{"payload/tamrel.exe", payload_sha(f, "tamrel-tester")}});
       },
       "*hash does not match artifact manifest. expected=",
       [&](const InstallFixture& f, const CommandRun&) {
         EXPECT_EQ(read_file(f.installed_exe()), old_program);
       }},
      {"missing manifest", "local-exe",
       [](InstallFixture& f) { fs::remove(f.payload.parent_path() / "manifest.json"); },
       "*Installer artifact manifest source is missing: ",
       [](const InstallFixture& f, const CommandRun&) {
         EXPECT_FALSE(fs::exists(f.installed_exe()));
       }},
      {"real test runner", "mailbox-tester",
       [](InstallFixture& f) { EXPECT_EQ(run_feature(f, "local-exe").error, ""); }, "",
       [](const InstallFixture& f, const CommandRun& run) {
         EXPECT_TRUE(run.logged(
             "Installed tamrel-tester hash matches artifact manifest and test-all help is "
             "callable."));
         // The manifest calls this program payload/tamrel-tester.exe, while the payload and the
         // installed file carry the name without the extension.
         EXPECT_EQ(read_file(f.install_root() / "bin" / "tamrel-tester"),
                   read_file(f.payload / "tamrel-tester"));
         // The mailbox window lands beside it, where the PATH finds it.
         EXPECT_EQ(read_file(f.install_root() / "bin" / "tamrel-mailbox"),
                   read_file(f.payload / "tamrel-mailbox"));
         EXPECT_TRUE(run.logged("Installed tamrel-mailbox hash matches artifact manifest."));
       }},
      {"mailbox window unlike its manifest", "mailbox-tester",
       [](InstallFixture& f) {
         EXPECT_EQ(run_feature(f, "local-exe").error, "");
         // The manifest still holds the hash of the former bytes, so changing the payload file
         // alone produces the mismatch.
         write_file(f.payload / "tamrel-mailbox", "#!/bin/sh\necho changed\n");
       },
       "*Installed tamrel-mailbox hash does not match artifact manifest.",
       [](const InstallFixture& f, const CommandRun&) {
         // After the mismatch no copy of the window may remain in bin, where a user could start
         // it.
         EXPECT_FALSE(fs::exists(f.install_root() / "bin" / "tamrel-mailbox"));
       }},
      {"program step again", "local-exe",
       [](InstallFixture& f) {
         EXPECT_EQ(run_feature(f, "local-exe").error, "");
         // The order matters: mailbox-tester verifies against the manifest that local-exe placed.
         // The feature under test then runs local-exe a second time over both extra programs.
         EXPECT_EQ(run_feature(f, "mailbox-tester").error, "");
       },
       "",
       [](const InstallFixture& f, const CommandRun&) {
         // The stray-program sweep knows the programs the install placed.
         EXPECT_TRUE(fs::exists(f.install_root() / "bin" / "tamrel-tester"));
         EXPECT_TRUE(fs::exists(f.install_root() / "bin" / "tamrel-mailbox"));
       }},
      {"OpenCode plug-in", "mcp-wrapper",
       [](InstallFixture& f) { EXPECT_EQ(run_feature(f, "local-exe").error, ""); }, "",
       [](const InstallFixture& f, const CommandRun& run) {
         const fs::path placed = f.install_root() / "mcp" / "opencode" / "tamrel-metadata.js";
         EXPECT_EQ(read_file(placed),
                   read_file(f.payload / "plugins" / "opencode" / "tamrel-metadata.js"));
         EXPECT_TRUE(run.logged("Placed the OpenCode metadata plug-in: " + placed.string()));
       }},
      {"test runner without the manifest",
       "mailbox-tester",
       {},
       "*Mailbox tester verification requires missing artifact manifest: ",
       [](const InstallFixture& f, const CommandRun&) {
         // local-exe has not run, so the install root has no manifest, and the tester must not be
         // placed unverified.
         EXPECT_FALSE(fs::exists(f.install_root() / "bin" / "tamrel-tester"));
       }},
      {"fake test runner",
       "mailbox-tester",
       [](InstallFixture& f) {
         write_file(f.payload / "tamrel-tester", "#!/bin/sh\necho 'usage: something else'\n");
         fs::permissions(f.payload / "tamrel-tester", fs::perms::owner_all);
         // The manifest is rewritten with the fake tester's own hash, so the hash check passes and
         // the failure comes from the help output. This has to precede local-exe, which copies the
         // manifest into the install root.
         write_manifest(f, {{"payload/tamrel.exe", payload_sha(f, "tamrel")},
                            {"payload/tamrel-tester.exe", payload_sha(f, "tamrel-tester")}});
         EXPECT_EQ(run_feature(f, "local-exe").error, "");
       },
       "Installed tamrel-tester command verification failed. output=usage: something else\n",
       {}},
      {"full discovery", "local-discovery",
       [](InstallFixture& f) { EXPECT_EQ(run_feature(f, "local-exe").error, ""); }, "",
       [](const InstallFixture&, const CommandRun& run) {
         // Eight children in a fixed order; a provider added, dropped or moved changes this list.
         EXPECT_EQ(child_labels(run),
                   (std::vector<std::string>{
                       "discover[codex]", "discover[vscode-native]", "discover[vscode-copilot]",
                       "discover[antigravity]", "discover[antigravity-cli]", "discover[cursor]",
                       "discover[claude-code-cli]", "discover[copilot-cli]"}));
         EXPECT_TRUE(run.logged("Local discovery end."));
       }},
      {"core discovery", "local-discovery-no-cursor", install_scripted_program, "",
       [](const InstallFixture&, const CommandRun& run) {
         // The same order as full discovery without discover[cursor], so seven children instead of
         // eight.
         EXPECT_EQ(child_labels(run),
                   (std::vector<std::string>{
                       "discover[codex]", "discover[vscode-native]", "discover[vscode-copilot]",
                       "discover[antigravity]", "discover[antigravity-cli]",
                       "discover[claude-code-cli]", "discover[copilot-cli]"}));
       }},
      {"remote discovery over no nodes", "remote-discovery", install_scripted_program, "",
       [](const InstallFixture&, const CommandRun& run) {
         // With no nodes to visit, no child starts, yet the begin and end lines are still logged
         // and the feature succeeds.
         EXPECT_TRUE(child_labels(run).empty());
         EXPECT_TRUE(run.logged("Remote discovery begin."));
         EXPECT_TRUE(run.logged("Remote discovery end."));
       }},
      {"remote discovery with an excluded node", "remote-discovery",
       [](InstallFixture& f) {
         install_scripted_program(f);
         fs::create_directories(nodes_registry_path().parent_path());
         // n2 makes the scripted program exit with 2, which stands for an excluded node and not
         // for a failure. n4 would exit with 1, but it is disabled and so must not be started.
         write_nodes(nodes_registry_path(), {node("n1"), node("n2"), node("n4", false)});
       },
       "",
       [](const InstallFixture&, const CommandRun& run) {
         EXPECT_EQ(child_labels(run),
                   (std::vector<std::string>{"discover[remote:n1]", "discover[remote:n2]"}));
         EXPECT_TRUE(run.logged("Remote discovery end."));
       }},
      {"remote discovery with a failing node", "remote-discovery",
       [](InstallFixture& f) {
         install_scripted_program(f);
         fs::create_directories(nodes_registry_path().parent_path());
         // The failing node comes first, so the case can tell whether the loop goes on after a
         // failure.
         write_nodes(nodes_registry_path(), {node("n4"), node("n5")});
       },
       "Remote discovery failed for node 'n4'.",
       [](const InstallFixture&, const CommandRun& run) {
         // n5 is missing from the list because discovery stops at the first node that fails.
         EXPECT_EQ(child_labels(run), std::vector<std::string>{"discover[remote:n4]"});
       }},
      {"finalize without a manifest", "finalize",
       [](InstallFixture& f) {
         // Seeds a warning, so that finalize has something to show and must log that the dialog is
         // suppressed in a noninteractive run.
         write_file(f.install_root() / "logs" / "installer-warnings.log", "[t] feature=path x\n");
       },
       "",
       [](const InstallFixture&, const CommandRun& run) {
         EXPECT_TRUE(run.lines_starting("Final artifact manifest: ").empty());
         // Either line is accepted, depending on whether the agent registry can be read, but the
         // two counts must add up to one.
         EXPECT_EQ(run.lines_starting("REGISTRY_SUMMARY agents=").size() +
                       run.lines_starting("WARNING: registry summary unavailable").size(),
                   1u)
             << testing::join_lines(run.log);
         EXPECT_TRUE(
             run.logged("Installer warning dialog suppressed for noninteractive execution."));
       }},
      {"finalize after the program step", "finalize",
       [](InstallFixture& f) { EXPECT_EQ(run_feature(f, "local-exe").error, ""); }, "",
       [](const InstallFixture& f, const CommandRun& run) {
         const fs::path manifest = f.install_root() / "manifest.json";
         // The expected hash is taken from the installed manifest, not from the payload's.
         // Comparing the whole vector also requires that the line appears exactly once.
         EXPECT_EQ(run.lines_starting("Final artifact manifest: "),
                   std::vector<std::string>{"Final artifact manifest: " + manifest.string() +
                                            " sha256=" + testing::file_sha256_text(manifest) +
                                            " source_git_head=0123abcd package_version=0.1.0"});
       }},
      {"cursor-mcp after a blocked close", "cursor-mcp",
       [](InstallFixture& f) {
         install_scripted_program(f);
         record_blocked_close(f, "cursor");
       },
       "",
       [](const InstallFixture& f, const CommandRun&) {
         // A blocked close does not hold back cursor-mcp, which still writes its configuration.
         // The extension and patch cases below refuse under the same recorded state.
         EXPECT_TRUE(fs::exists(f.home.home / ".cursor" / "mcp.json"));
       }},
      {"cursor-extension after a blocked close", "cursor-extension",
       [](InstallFixture& f) {
         install_scripted_program(f);
         record_blocked_close(f, "cursor");
       },
       "Cursor extension mutation blocked because selected-provider close did not complete.",
       [](const InstallFixture& f, const CommandRun&) {
         // The refusal has to come before any change, so not even the extensions folder may
         // appear.
         EXPECT_FALSE(fs::exists(f.home.home / ".cursor" / "extensions"));
       }},
      {"cursor-patch after a blocked close",
       "cursor-patch",
       [](InstallFixture& f) { record_blocked_close(f, "cursor"); },
       "Cursor patch mutation blocked because selected-provider close did not complete.",
       {}},
      {"copilot-cli-patch without an app.js",
       "copilot-cli-patch",
       {},
       "Copilot CLI metadata patch failed: no Copilot CLI app.js target was discovered.",
       [](const InstallFixture& f, const CommandRun&) {
         // This feature is in the optional set, yet the dispatcher still throws; turning the
         // failure into a warning is left to its caller. No status file may suggest that a patch
         // took place.
         EXPECT_FALSE(fs::exists(f.install_root() / "status" / "copilot-cli-patch.json"));
       }},
      {"mcp entry without the installed program",
       "claude-mcp",
       {},
       "*Install feature 'claude-mcp' requires missing file: ",
       [](const InstallFixture& f, const CommandRun&) {
         // The installed program is required before the provider's file is touched, so no entry
         // can point at a program that is not there.
         EXPECT_FALSE(fs::exists(f.home.home / ".claude.json"));
       }},
  };
  for (const FeatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row keeps files and registry entries of one case out of the next.
    InstallFixture f;
    if (c.setup) c.setup(f);
    const CommandRun run = run_feature(f, c.feature);
    if (c.error.starts_with("*")) {
      EXPECT_NE(run.error.find(c.error.substr(1)), std::string::npos) << run.error;
    } else {
      EXPECT_EQ(run.error, c.error);
    }
    // Exactly one begin line is right even when the setup ran other features, because each run
    // returns its own log.
    EXPECT_EQ(run.lines_starting("Install feature begin: ").size(), 1u);
    // The completed line is tied to success: one when no error is expected, none when the feature
    // throws.
    EXPECT_EQ(run.lines_starting("Install feature completed: ").size(), c.error.empty() ? 1u : 0u);
    if (c.check) c.check(f, run);
  }
}

TEST(InstallFeature, SoftFailureSet) {
  for (const char* soft :
       {"path", "mcp-wrapper", "provider-lifecycle-restart", "codex-plugin", "cursor-discovery",
        "remote-discovery", "local-discovery-core", "copilot-cli-patch"}) {
    EXPECT_TRUE(is_optional_install_feature(soft)) << soft;
  }
  // Besides features that must end the installation, the list holds near misses: "Path" differs
  // from the optional "path" only in case, and an unknown or empty id is not optional.
  for (const char* hard :
       {"running-app-detection", "prepare", "local-exe", "mailbox-tester", "finalize",
        "msi-rollback-cache-repair", "Path", "no-such-feature", ""}) {
    EXPECT_FALSE(is_optional_install_feature(hard)) << hard;
  }
}

}  // namespace
}  // namespace tamrel

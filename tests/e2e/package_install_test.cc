// The installation package as a user meets it: staged from this build's programs (the sanitizer
// build, since a Release build inside a test would take as long as the suite), installed and
// removed by an unprivileged account in a throw-away home with the fake provider programs.
// Root runs the test, so that it can start the installer as that account through setpriv.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "foundation/digest.h"
#include "foundation/process_run.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "platform/security.h"
#include "support/named_process.h"
#include "support/readme_examples.h"
#include "support/temp_dir.h"
#include "support/vscode_bundle_fixtures.h"
#include "support/vscode_install_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

uid_t package_user() {
  return 62000 + static_cast<uid_t>(::getpid() % 1000);
}

// Another account of the machine, whose programs run beside every install of these tests.
uid_t other_account() {
  return package_user() + 1000;
}

// Every entry below the folder, with its owner and mode; links are not followed.
struct Entry {
  uid_t owner = 0;
  mode_t mode = 0;
};
std::map<std::string, Entry> tree(const fs::path& root) {
  std::map<std::string, Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const auto identity = platform::file_identity(item.path());
    if (!identity) continue;
    entries[fs::relative(item.path(), root).string()] = {identity->owner, identity->mode & 07777};
  }
  return entries;
}

// Every entry below the folder with its mode and its bytes (a link's target), to show that a
// run changed nothing at all.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const fs::file_status status = fs::symlink_status(item.path());
    std::string value = std::to_string(static_cast<int>(status.permissions())) + ":";
    if (fs::is_symlink(status)) {
      value += "link:" + fs::read_symlink(item.path()).string();
    } else if (fs::is_regular_file(status)) {
      value += read_file(item.path());
    }
    entries[fs::relative(item.path(), root).string()] = value;
  }
  return entries;
}

std::string names(const std::map<std::string, Entry>& entries) {
  std::string text;
  for (const auto& [name, entry] : entries) text += name + "\n";
  return text;
}

class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install as another user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
    fs::permissions(dir.path(), fs::perms(0755));
    const BoundedProcessResult staged =
        run_process("/bin/bash", {(testing::source_dir() / "scripts" / "stage_package.sh").string(),
                                  testing::tamrel_program().parent_path().string(),
                                  (dir / "out").string(), "--no-archive"});
    ASSERT_EQ(staged.exit_code, 0) << staged.output;
    package = trim_ascii(split_string(trim_ascii(staged.standard_output), '\n').back());
    ASSERT_TRUE(fs::exists(package / "install.sh")) << staged.output;

    fs::create_directories(fakes);
    fs::copy_file(testing::fixture_program("fake_codex"), fakes / "codex");
    for (const fs::path& folder : {home, temp}) {
      fs::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
      fs::permissions(folder, fs::perms(0700));
    }
    // The user's own files, which the install edits and the removal must give back unchanged;
    // the profile's and config.toml's last lines have no line break. The .bash_profile, as
    // account templates and tool installers write it, makes bash's login shells read neither
    // .profile nor anything after it.
    user_files = {{".profile", "# my profile\nexport EDITOR=vi"},
                  {".bash_profile", "[ -f ~/.bashrc ] && . ~/.bashrc\n"},
                  {".claude.json", "{\n  \"numStartups\": 3\n}\n"},
                  {".codex/config.toml", "model = \"o3\""}};
    for (const auto& [name, text] : user_files) {
      write_file(home / name, text);
      ASSERT_EQ(::chown((home / name).c_str(), user, user), 0);
      ASSERT_EQ(::chown((home / name).parent_path().c_str(), user, user), 0);
    }
    // Another account's idle Codex and VS Code, as on a shared machine: every install and
    // removal below runs beside them, and none may wait on them or end them.
    fs::create_directories(others_dir);
    ASSERT_EQ(::chown(others_dir.c_str(), other, other), 0);
    for (const char* name : {"codex", "code"}) {
      other_programs.push_back(start_as_other(others_dir / name));
    }
  }

  // A program of the other account, running once this returns; ended with the test.
  std::unique_ptr<testing::NamedProcess> start_as_other(const fs::path& program) {
    const fs::path ready = others_dir / (program.filename().string() + ".pid");
    auto process = std::make_unique<testing::NamedProcess>(
        program, std::vector<std::string>{"pid:" + ready.string(), "sleep:600000"}, other);
    EXPECT_TRUE(testing::wait_for_file(ready, 10000)) << program;
    return process;
  }

  // Runs the installer as root for root's own home: a throw-away home of root's.
  BoundedProcessResult as_root(const std::vector<std::string>& command) {
    for (const fs::path& folder : {root_home, root_temp}) fs::create_directories(folder);
    std::vector<std::string> args = {"-i", "HOME=" + root_home.string(),
                                     "TMPDIR=" + root_temp.string(),
                                     "PATH=" + fakes.string() + ":/usr/bin:/bin",
                                     "FAKE_CODEX_LOG=" + (root_temp / "codex.jsonl").string()};
    args.insert(args.end(), command.begin(), command.end());
    return run_process("/usr/bin/env", args);
  }

  // The other account's programs are still running.
  void expect_other_programs_running() {
    for (const auto& process : other_programs) {
      EXPECT_EQ(process->wait_for_end(0), -1) << process->program() << " was ended";
    }
  }

  // Runs a program as the package's user with a clean environment of the throw-away home.
  BoundedProcessResult as_user(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--reuid=" + std::to_string(user),
                                     "--regid=" + std::to_string(user),
                                     "--clear-groups",
                                     "/usr/bin/env",
                                     "-i",
                                     "HOME=" + home.string(),
                                     "TMPDIR=" + temp.string(),
                                     "PATH=" + fakes.string() + ":/usr/bin:/bin",
                                     "FAKE_CODEX_LOG=" + (temp / "codex.jsonl").string()};
    args.insert(args.end(), command.begin(), command.end());
    return run_process("/usr/bin/setpriv", args);
  }

  testing::TempDir dir;
  uid_t user = package_user();
  fs::path home = dir / "home";
  fs::path temp = dir / "tmp";
  fs::path fakes = dir / "fakes";
  fs::path package;
  std::map<std::string, std::string> user_files;
  uid_t other = other_account();
  fs::path others_dir = dir / "other";
  fs::path root_home = dir / "root-home";
  fs::path root_temp = dir / "root-tmp";
  std::vector<std::unique_ptr<testing::NamedProcess>> other_programs;
};

// Every helper log's text below the state root.
std::string helper_logs(const fs::path& state_root) {
  std::string text;
  for (const auto& item : fs::directory_iterator(state_root / "logs")) {
    if (item.path().filename().string().starts_with("installer-helper-")) {
      text += read_file(item.path());
    }
  }
  return text;
}

// An `ldd` that finds every library but those named here for a program, as on a machine that
// lacks their packages.
void write_ldd(const fs::path& fakes, const std::string& program, const std::string& library) {
  write_file(fakes / "ldd", "#!/bin/sh\ncase \"$1\" in\n  */" + program +
                                ")\n    printf '\\tlinux-vdso.so.1 (0x00007ffc)\\n\\t" + library +
                                " => not found\\n' ;;\n  *) exec /usr/bin/ldd \"$@\" ;;\nesac\n");
  fs::permissions(fakes / "ldd", fs::perms(0755));
}

TEST_F(PackageInstall, InstallsForTheUserAndTakesItAllAway) {
  // A default Debian installation has no toolkit for the mailbox window.
  write_ldd(fakes, "tamrel-mailbox", "libfltk.so.1.3");
  const BoundedProcessResult installed =
      as_user({"/bin/bash", (package / "install.sh").string(), "--codex-module-selected"});
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  // One line per step, and none of the helper logs' lines.
  EXPECT_TRUE(installed.standard_output.starts_with(
      "install: Tamrel installed successfully.\n"
      "install-step claude-mcp: Tamrel install feature completed: claude-mcp\n"
      "install-step mailbox-tester: Tamrel install feature completed: mailbox-tester\n"))
      << installed.standard_output;
  EXPECT_TRUE(installed.standard_output.ends_with("The installer's logs are in " +
                                                  (home / ".tamrel" / "logs").string() + "/.\n"))
      << installed.standard_output;
  EXPECT_EQ(installed.standard_output.find("\n["), std::string::npos) << installed.standard_output;
  // The window is optional: a warning that names the package, and the install succeeds.
  EXPECT_NE(installed.standard_output.find(
                "WARNING: tamrel-mailbox cannot start: missing libfltk.so.1.3\n"
                "  Install the Debian packages: sudo apt-get install libfltk1.3\n"),
            std::string::npos)
      << installed.standard_output;
  EXPECT_EQ(installed.standard_output.find("ERROR: "), std::string::npos)
      << installed.standard_output;

  // Everything made in the home is the user's, with the modes of a user's own install.
  const fs::path program = home / ".tamrel" / "bin" / "tamrel";
  const auto entries = tree(home);
  for (const auto& [name, entry] : entries) EXPECT_EQ(entry.owner, user) << name;
  EXPECT_EQ(entries.at(".tamrel/bin/tamrel").mode, 0755u);
  EXPECT_EQ(entries.at(".tamrel/bin/tamrel-tester").mode, 0755u);
  // What the README tells a user to run or load is where it says.
  EXPECT_EQ(entries.at(".tamrel/bin/tamrel-mailbox").mode, 0755u);
  EXPECT_EQ(read_file(home / ".tamrel" / "bin" / "tamrel-mailbox"),
            read_file(package / "payload" / "tamrel-mailbox"));
  const std::string plugin = testing::readme_opencode_config(home)["plugin"][0].get<std::string>();
  ASSERT_TRUE(plugin.starts_with("file://")) << plugin;
  EXPECT_EQ(read_file(plugin.substr(7)), read_file(testing::source_dir() / "src" / "providers" /
                                                   "cli_agents" / "tamrel-metadata.js"));
  EXPECT_EQ(entries.at(".config/environment.d/60-tamrel-path.conf").mode, 0644u);
  EXPECT_EQ(read_file(program), read_file(package / "payload" / "tamrel"));
  EXPECT_NE(read_file(home / ".claude.json").find("\"tamrel\""), std::string::npos);
  EXPECT_NE(read_file(home / ".codex" / "config.toml").find("[mcp_servers.tamrel]"),
            std::string::npos);
  EXPECT_TRUE(read_file(home / ".bash_profile").starts_with(user_files[".bash_profile"] + "\n"));
  EXPECT_EQ(read_file(home / ".profile"), user_files[".profile"]);
  EXPECT_NE(installed.standard_output.find(
                "Open a new terminal (or log in again) to find 'tamrel' on the PATH: login shells "
                "get it from " +
                (home / ".bash_profile").string() + ".\n"),
            std::string::npos)
      << installed.standard_output;

  // A new login shell finds the program.
  const BoundedProcessResult login = as_user({"/bin/bash", "-lc", "command -v tamrel"});
  EXPECT_EQ(login.standard_output, program.string() + "\n") << login.output;

  const BoundedProcessResult status = as_user({program.string(), "status"});
  ASSERT_EQ(status.exit_code, 0) << status.output;
  for (const std::string& line : std::vector<std::string>{
           "Installed tamrel: " + program.string(), "Installed exe matches manifest: yes",
           "Runtime role: Linux local coordinator"}) {
    EXPECT_NE(status.standard_output.find(line + "\n"), std::string::npos)
        << line << "\n"
        << status.standard_output;
  }

  // A command-line program that cannot start fails the install, naming the package.
  write_ldd(fakes, "bin/tamrel", "libssl.so.3");
  const BoundedProcessResult broken = as_user({"/bin/bash", (package / "install.sh").string()});
  EXPECT_EQ(broken.exit_code, 1) << broken.output;
  EXPECT_NE(broken.standard_output.find("ERROR: tamrel cannot start: missing libssl.so.3\n"
                                        "  Install the Debian packages: sudo apt-get install "
                                        "libssl3\n"),
            std::string::npos)
      << broken.standard_output;
  EXPECT_NE(broken.standard_output.find("  tamrel lacks shared libraries\n"), std::string::npos);
  fs::remove(fakes / "ldd");

  // A payload whose program does not match its manifest replaces nothing.
  const std::string before = read_file(program);
  write_file(package / "payload" / "tamrel", read_file(package / "payload" / "tamrel") + "x");
  const BoundedProcessResult tampered = as_user({"/bin/bash", (package / "install.sh").string()});
  EXPECT_NE(tampered.exit_code, 0);
  EXPECT_NE(tampered.output.find("Installed tamrel hash does not match artifact manifest"),
            std::string::npos)
      << tampered.output;
  EXPECT_EQ(read_file(program), before);
  EXPECT_NE(tampered.standard_output.find("install: failed (exit 1)\n"), std::string::npos);
  // The first failed step ends the install: the steps after it would fail the same way.
  EXPECT_EQ(tampered.standard_output.find("install-step"), std::string::npos)
      << tampered.standard_output;
  EXPECT_NE(tampered.standard_output.find("  Details: " + (home / ".tamrel" / "logs").string()),
            std::string::npos)
      << tampered.standard_output;

  const BoundedProcessResult removed = as_user({"/bin/bash", (package / "uninstall.sh").string()});
  ASSERT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_TRUE(removed.standard_output.starts_with("cleanup: Tamrel cleanup completed.\n"))
      << removed.standard_output;
  EXPECT_EQ(removed.standard_output.find("\n["), std::string::npos) << removed.standard_output;
  for (const auto& [name, text] : user_files) EXPECT_EQ(read_file(home / name), text) << name;
  EXPECT_FALSE(fs::exists(program));
  EXPECT_FALSE(fs::exists(home / ".config" / "environment.d" / "60-tamrel-path.conf"));
  const BoundedProcessResult after = as_user({"/bin/bash", "-lc", "command -v tamrel"});
  EXPECT_EQ(after.standard_output, "");
  // Left: the user's files and the installer's logs, which the removal keeps on purpose.
  std::string files;
  for (const auto& [name, entry] : tree(home)) {
    if (fs::is_regular_file(fs::symlink_status(home / name)) && !name.starts_with(".tamrel/logs/"))
      files += name + "\n";
  }
  EXPECT_EQ(files, ".bash_profile\n.claude.json\n.codex/config.toml\n.profile\n");
}

// Asking either script or any installer command for its usage, or giving a script an argument
// it does not take, changes nothing in an installed home: not the PATH block, not the providers'
// files, not the state root, not even a helper log.
TEST_F(PackageInstall, HelpAndUsageErrorsChangeNothing) {
  const BoundedProcessResult installed =
      as_user({"/bin/bash", (package / "install.sh").string(), "--codex-module-selected"});
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  const auto before = contents(home);
  ASSERT_TRUE(before.contains(".tamrel/registry")) << "the install left no registry";
  const std::string install_sh = (package / "install.sh").string();
  const std::string uninstall_sh = (package / "uninstall.sh").string();
  const std::string installer = (package / "payload" / "tamrel-installer").string();
  const struct {
    std::vector<std::string> command;
    int exit_code;
    std::string shown;  // at the start of standard output (exit 0) or standard error
  } cases[] = {
      {{"/bin/bash", install_sh, "--help"}, 0, "usage: ./install.sh "},
      {{"/bin/bash", install_sh, "--codex-module-selected", "-h"}, 0, "usage: ./install.sh "},
      {{"/bin/bash", uninstall_sh, "--help"}, 0, "usage: ./uninstall.sh "},
      {{"/bin/bash", uninstall_sh, "--install-root", "/x", "-h"}, 0, "usage: ./uninstall.sh "},
      {{installer, "install", "-h"}, 0, "usage:\n  tamrel-installer install ["},
      {{installer, "install", "--help"}, 0, "usage:\n  tamrel-installer install ["},
      {{installer, "install", "help"}, 0, "usage:\n  tamrel-installer install ["},
      {{installer, "install-step", "claude-mcp", "--help"},
       0,
       "usage:\n  tamrel-installer install-step <feature>"},
      {{installer, "remove-feature", "-h"}, 0, "usage:\n  tamrel-installer remove-feature "},
      {{installer, "cleanup", "--help"}, 0, "usage:\n  tamrel-installer cleanup ["},
      {{installer, "cleanup", "help"}, 0, "usage:\n  tamrel-installer cleanup ["},
      {{installer, "cursor-preflight", "-h"}, 0, "usage:\n  tamrel-installer cursor-preflight "},
      {{installer, "cleanup-cursor", "-h"}, 0, "usage:\n  tamrel-installer cleanup-cursor "},
      {{installer, "restore-cursor-uninstall", "-h"},
       0,
       "usage:\n  tamrel-installer restore-cursor-uninstall "},
      {{installer, "restore-vscode-uninstall", "-h"},
       0,
       "usage:\n  tamrel-installer restore-vscode-uninstall "},
      {{installer, "rollback-cursor", "-h"}, 0, "usage:\n  tamrel-installer rollback-cursor "},
      {{installer, "commit-cursor", "-h"}, 0, "usage:\n  tamrel-installer commit-cursor "},
      {{installer, "patch-vscode", "-h"}, 0, "usage:\n  tamrel-installer patch-vscode "},
      {{installer, "diagnose-vscode-patch", "-h"},
       0,
       "usage:\n  tamrel-installer diagnose-vscode-patch "},
      {{installer, "--command=diagnose-vscode-file", "-h"},
       0,
       "usage:\n  tamrel-installer --command=diagnose-vscode-file "},
      {{installer, "--command=patch-vscode-file", "--help"},
       0,
       "usage:\n  tamrel-installer --command=patch-vscode-file "},
      {{installer, "patch-copilot-cli", "-h"}, 0, "usage:\n  tamrel-installer patch-copilot-cli "},
      {{installer, "--command=patch-copilot-cli-file", "-h"},
       0,
       "usage:\n  tamrel-installer --command=patch-copilot-cli-file "},
      {{installer, "patch-cursor", "-h"}, 0, "usage:\n  tamrel-installer patch-cursor "},
      {{"/bin/bash", install_sh, "--codex"}, 2, "install.sh: unknown argument: --codex\n"},
      {{"/bin/bash", install_sh, "help"}, 2, "install.sh: unknown argument: help\n"},
      {{"/bin/bash", uninstall_sh, "--yes"}, 2, "uninstall.sh: unknown argument: --yes\n"},
      {{installer, "cleanup", "--install-root", (home / ".tamrel").string(), "--install-root",
        (dir / "other").string()},
       2,
       "tamrel-installer: --install-root is given more than once\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_strings(c.command, " "));
    const BoundedProcessResult run = as_user(c.command);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    const std::string& shown = c.exit_code == 0 ? run.standard_output : run.standard_error;
    EXPECT_TRUE(shown.starts_with(c.shown)) << run.output;
    EXPECT_TRUE(contents(home) == before) << "the home changed";
  }
  // A value the script passes on is checked by the installer's first step, which refuses it
  // before it writes anything; the steps after it do not run.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--install-root"},
        std::vector<std::string>{"--install-root", "", "--codex-module-selected"},
        std::vector<std::string>{"--install-root", "--codex-module-selected"}}) {
    std::vector<std::string> command = {"/bin/bash", install_sh};
    command.insert(command.end(), args.begin(), args.end());
    SCOPED_TRACE(join_strings(command, " "));
    const BoundedProcessResult run = as_user(command);
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_TRUE(run.standard_output.starts_with(
        "install: failed (exit 2)\n  tamrel-installer: --install-root needs a folder\n"))
        << run.output;
    EXPECT_EQ(run.standard_output.find("install-step"), std::string::npos) << run.output;
    EXPECT_TRUE(contents(home) == before) << "the home changed";
  }
}

// VS Code extracted by root into the user's data folder stands for a root-owned /usr/share/code:
// the user's install refuses, naming the file, before it closes VS Code or installs anything.
TEST_F(PackageInstall, AnEditorTheUserCannotWriteIsRefusedBeforeItIsClosed) {
  const fs::path share = home / ".local" / "share";
  fs::create_directories(share);
  for (const fs::path& folder : {home / ".local", share}) {
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
  }
  const fs::path app = testing::make_vscode_app(share, "code");
  fs::permissions(share / "code", fs::perms(0755));
  const auto before = contents(home);
  const BoundedProcessResult refused =
      as_user({"/bin/bash", (package / "install.sh").string(), "--vscode-copilot-module-selected"});
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_TRUE(refused.standard_output.starts_with(
      "install: failed (exit 1)\n  VS Code MCP host patch requires root because this user cannot "
      "write " +
      testing::agent_host_path(app).string() +
      "; VS Code was not closed and nothing was changed.\n"))
      << refused.output;
  EXPECT_FALSE(fs::exists(home / ".tamrel" / "status" / "provider-app-lifecycle-vscode.json"));
  EXPECT_FALSE(fs::exists(home / ".tamrel" / "bin" / "tamrel"));
  // Outside the state root, where the refusal's helper log lies, nothing changed.
  auto outside_state_root = [](std::map<std::string, std::string> entries) {
    std::erase_if(entries, [](const auto& entry) { return entry.first.starts_with(".tamrel"); });
    return entries;
  };
  EXPECT_TRUE(outside_state_root(contents(home)) == outside_state_root(before));

  // The same tree as the user's own is patched.
  for (const auto& item : fs::recursive_directory_iterator(share / "code")) {
    ASSERT_EQ(::lchown(item.path().c_str(), user, user), 0);
  }
  ASSERT_EQ(::chown((share / "code").c_str(), user, user), 0);
  const BoundedProcessResult own =
      as_user({"/bin/bash", (package / "install.sh").string(), "--vscode-copilot-module-selected"});
  EXPECT_EQ(own.standard_output.find("cannot write"), std::string::npos) << own.output;
  EXPECT_NE(read_file(testing::agent_host_path(app)), testing::agent_host_bundle()) << own.output;
}

// Another account's `codex` and `code` are not the installing account's: a user's install and
// removal, and root's for root's own home, neither wait on them nor signal them.
TEST_F(PackageInstall, AnotherAccountsProgramsAreNeitherWaitedOnNorSignalled) {
  const BoundedProcessResult installed =
      as_user({"/bin/bash", (package / "install.sh").string(), "--codex-module-selected"});
  EXPECT_EQ(installed.exit_code, 0) << installed.output;
  expect_other_programs_running();
  const std::string logs = helper_logs(home / ".tamrel");
  EXPECT_NE(logs.find("PROVIDER_APP_CLOSE_END scope=codex result=already_stopped"),
            std::string::npos)
      << logs;
  for (const auto& process : other_programs) {
    EXPECT_EQ(logs.find("pid=" + std::to_string(process->pid()) + " "), std::string::npos) << logs;
  }
  const BoundedProcessResult removed = as_user({"/bin/bash", (package / "uninstall.sh").string()});
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  expect_other_programs_running();

  const std::string installer = (package / "payload" / "tamrel-installer").string();
  const BoundedProcessResult as_root_installed =
      as_root({installer, "install", "--codex-module-selected", "--noninteractive"});
  EXPECT_EQ(as_root_installed.exit_code, 0) << as_root_installed.output;
  expect_other_programs_running();
  const std::string root_logs = helper_logs(root_home / ".tamrel");
  for (const auto& process : other_programs) {
    EXPECT_EQ(root_logs.find("pid=" + std::to_string(process->pid()) + " "), std::string::npos)
        << root_logs;
  }
  const BoundedProcessResult as_root_removed = as_root({installer, "cleanup", "--noninteractive"});
  EXPECT_EQ(as_root_removed.exit_code, 0) << as_root_removed.output;
  expect_other_programs_running();
}

// Root patching a VS Code that another account runs from the same folder: the account's editor
// holds the files, so the install refuses before its first step, naming the process and its
// user, and signals nothing.
TEST_F(PackageInstall, ARootPatchOfAnEditorAnotherAccountRunsIsRefused) {
  const fs::path share = root_home / ".local" / "share";
  const fs::path app = testing::make_vscode_app(share, "code");
  for (const fs::path& folder : {root_home, root_home / ".local", share}) {
    fs::permissions(folder, fs::perms(0755));
  }
  const fs::path editor = share / "code" / "code";
  const auto running = start_as_other(editor);
  const BoundedProcessResult refused =
      as_root({(package / "payload" / "tamrel-installer").string(), "install",
               "--vscode-copilot-module-selected", "--noninteractive"});
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  const std::string user = platform::user_name_of(other);
  EXPECT_NE(
      refused.standard_error.find(
          "FATAL: VS Code MCP host patch refused: another account's process holds a file "
          "this step must replace: " +
          (share / "code").string() + " is in use by pid=" + std::to_string(running->pid()) +
          " name='code' reason='vscode' path='" + editor.string() + "' user='" + user +
          "'. The installer never closes another account's programs: ask " + user + " to close it"),
      std::string::npos)
      << refused.output;
  EXPECT_EQ(running->wait_for_end(0), -1) << "the other account's editor was ended";
  expect_other_programs_running();
  EXPECT_EQ(read_file(testing::agent_host_path(app)), testing::agent_host_bundle());
  EXPECT_FALSE(fs::exists(root_home / ".tamrel" / "status" / "provider-app-lifecycle-vscode.json"));
}

TEST_F(PackageInstall, RootOverAnotherUsersHomeChangesNothing) {
  const auto before = tree(home);
  const BoundedProcessResult refused =
      run_process("/usr/bin/env", {"-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                   (package / "payload" / "tamrel-installer").string(), "install",
                                   "--noninteractive"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.standard_error.find("FATAL: tamrel-installer is running as root over " +
                                        home.string() + ", which belongs to " +
                                        platform::user_name_of(user) + ";"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(names(tree(home)), names(before));

  // Through the script the refusal is told once, and no later step runs.
  const BoundedProcessResult script =
      run_process("/usr/bin/env", {"-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin", "/bin/bash",
                                   (package / "install.sh").string()});
  EXPECT_EQ(script.exit_code, 1);
  const std::string& out = script.standard_output;
  EXPECT_TRUE(
      out.starts_with("install: failed (exit 1)\n  tamrel-installer is running as root "
                      "over " +
                      home.string()))
      << script.output;
  EXPECT_EQ(out.find("running as root"), out.rfind("running as root")) << out;
  EXPECT_EQ(out.find("install-step"), std::string::npos) << out;
  EXPECT_EQ(names(tree(home)), names(before));
}

}  // namespace
}  // namespace tamrel

/*
 * Runs replace_installed_program and verify_program_against_manifest on real files in temporary
 * folders and compares what they leave: the installed bytes, the log lines, the folder entries and
 * the exact error texts. The replacement tests start from a fixture that lays out a payload, a
 * manifest vouching for it and an install folder. The kill test makes its call in a forked child,
 * so that a signal can cut the replacement while the parent lives on to look at the files. The
 * calls pass no record root, so the placement record plays no part here.
 */
#include "installer/core/program_placement.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "foundation/digest.h"
#include "foundation/process_run.h"
#include "installer/core/installer_files.h"
#include "support/install_payload.h"
#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The manifest knows the program by this name, while the file on disk is plain "tamrel"; the hash
// mismatch texts expected below use the plain name.
constexpr const char* kLogicalName = "payload/tamrel.exe";

// The paths are built from one another, so the member order matters: `dir` comes first and
// `installed` before `retired_dir`.
struct ProgramStepFixture {
  TempDir dir;
  fs::path source = dir / "payload" / "tamrel";
  fs::path manifest = dir / "manifest.json";
  fs::path installed = dir / "install" / "bin" / "tamrel";
  fs::path retired_dir = installed.parent_path() / "retired-runtime";
  // Makes the install folder but no installed file, so a test begins as a first install; one that
  // wants an upgrade writes `installed` itself.
  ProgramStepFixture() {
    write_file(source, "new program");
    vouch_for(source);
    fs::create_directories(installed.parent_path());
  }
  // Rewrites the manifest with a single entry holding the hash the file has now. A test that
  // changes the payload afterwards must call this again, or the replacement is refused.
  void vouch_for(const fs::path& program) const {
    testing::write_payload_file(
        manifest,
        testing::artifact_manifest_text({{kLogicalName, testing::file_sha256_text(program)}}));
  }
  PackagedProgram program() const { return {source, manifest, kLogicalName}; }
  // A missing folder counts as empty, because directory_iterator would throw on it. The order of
  // the entries is unspecified, so compare whole lists only when one entry is expected.
  std::vector<fs::path> entries(const fs::path& folder) const {
    std::vector<fs::path> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
  }
};

// Accepts "tamrel-", 32 lower-case hex digits and ".retired", 7 + 32 + 8 = 47 characters. The
// search for a non-hex character starts at index 7 and must stop at index 39, the dot of
// ".retired"; a shorter or longer run of digits fails.
bool is_retired_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() == std::string("tamrel-").size() + 32 + std::string(".retired").size() &&
         name.rfind("tamrel-", 0) == 0 && name.ends_with(".retired") &&
         name.find_first_not_of("0123456789abcdef", 7) == 7 + 32;
}

TEST(ReplaceInstalledProgram, FirstInstallOnlyCopies) {
  ProgramStepFixture p;
  ConfigLogFixture f;
  replace_installed_program(p.program(), p.installed, f.log);
  EXPECT_EQ(read_file(p.installed), "new program");
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"COPIED " + p.source.string() + " -> " +
                                                 p.installed.string()}));
  // With no regular file to retire, retire_installed_program returns before it creates this
  // folder.
  EXPECT_FALSE(fs::exists(p.retired_dir));
  EXPECT_EQ(p.entries(p.installed.parent_path()), std::vector<fs::path>{p.installed});
}

TEST(ReplaceInstalledProgram, IdleProgramIsRetiredAndDeletedAtOnce) {
  ProgramStepFixture p;
  write_file(p.installed, "old program");
  ConfigLogFixture f;
  replace_installed_program(p.program(), p.installed, f.log);
  EXPECT_EQ(read_file(p.installed), "new program");
  // An upgrade leaves no empty "retired-runtime" behind.
  EXPECT_FALSE(fs::exists(p.retired_dir));
  const auto lines = f.lines();
  // Fatal on purpose: the lines below index three entries.
  ASSERT_EQ(lines.size(), 3u);
  const std::string moved_prefix =
      "Moved installed tamrel aside without terminating active MCP server processes: " +
      p.installed.string() + " -> ";
  ASSERT_EQ(lines[0].rfind(moved_prefix, 0), 0u) << lines[0];
  // The name holds a random id, so the test takes it from the log and checks its form; the file
  // itself is already gone by now.
  const fs::path retired = lines[0].substr(moved_prefix.size());
  EXPECT_EQ(retired.parent_path(), p.retired_dir);
  EXPECT_TRUE(is_retired_name(retired)) << retired;
  EXPECT_EQ(lines[1], "COPIED " + p.source.string() + " -> " + p.installed.string());
  EXPECT_EQ(lines[2], "Removed retired Tamrel runtime immediately: " + retired.string());
}

// Whatever stops a replacement stops it before the installed program changes, and leaves no
// copy behind.
TEST(ReplaceInstalledProgram, ARefusedProgramLeavesTheInstalledOneAsItWas) {
  // The expected error is a function because its text holds paths and hashes that exist only once
  // the case has its own fixture.
  struct Case {
    const char* name;
    std::function<void(ProgramStepFixture&)> arrange;
    std::function<std::string(const ProgramStepFixture&)> error;
  };
  // Each case fails in verify_program_against_manifest, which runs before any folder, temporary
  // copy or retired link is made.
  const Case cases[] = {
      {"missing payload", [](ProgramStepFixture& p) { fs::remove(p.source); },
       [](const ProgramStepFixture& p) {
         return "installer payload file missing: " + p.source.string();
       }},
      {"payload unlike its manifest",
       [](ProgramStepFixture& p) { write_file(p.source, "a program nobody vouched for"); },
       [](const ProgramStepFixture& p) {
         // The expected hash is still that of "new program": the fixture vouched for those bytes,
         // and the case rewrote the payload without vouching again.
         return "Installed tamrel hash does not match artifact manifest. expected=" +
                sha256_hex("new program") + " actual=" + testing::file_sha256_text(p.source);
       }},
      {"no manifest", [](ProgramStepFixture& p) { fs::remove(p.manifest); },
       [](const ProgramStepFixture& p) {
         return "Installer artifact manifest source is missing: " + p.manifest.string() +
                ". Run the installer from an unpacked package (dist/tamrel-<version>/), where "
                "manifest.json lies beside payload/.";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, since `arrange` deletes or rewrites its files.
    ProgramStepFixture p;
    write_file(p.installed, "old program");
    c.arrange(p);
    ConfigLogFixture f;
    EXPECT_EQ(message_of([&] { replace_installed_program(p.program(), p.installed, f.log); }),
              c.error(p));
    EXPECT_EQ(read_file(p.installed), "old program");
    EXPECT_EQ(p.entries(p.installed.parent_path()), std::vector<fs::path>{p.installed});
  }
}

// A shell program that answers "--version" only when its last line is there, so a copy cut
// anywhere short of its end gives no version.
std::string versioned_program(const std::string& version) {
  // The middle line is a shell comment of 16 MiB, which gives the copy enough work for a signal to
  // land inside it. Versions "1" and "2" give files of equal length, so only their bytes tell them
  // apart.
  return "#!/bin/sh\n# " + std::string(16u << 20, version[0]) + "\necho tamrel " + version + "\n";
}

// Runs one replacement in a child process and sends it `signal` `delay` after the start (never
// when `delay` is negative); returns how long the child ran.
std::chrono::microseconds replace_in_child_signalled_after(const ProgramStepFixture& p, int signal,
                                                           std::chrono::microseconds delay) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  // The child leaves through _exit, so it runs none of the destructors or exit handlers it
  // inherited from the test process.
  if (child == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
    // The child's log lies outside the install folder, so it can't show up among the entries
    // checked there.
    InstallerHelperLog log = open_helper_log(p.dir / "child-logs", {}, "child");
    replace_installed_program(p.program(), p.installed, log);
    _exit(0);
  }
  // A failed fork returns -1, and kill(-1) would signal every process the user may signal, hence
  // the check. A child that has already ended stays a zombie until waitpid, so its pid can't
  // belong to another process yet.
  if (child > 0 && delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    kill(child, signal);
  }
  int status = 0;
  // After this wait the child no longer touches the files, so the caller reads a settled state.
  // The status goes unused because a killed child is an expected outcome.
  if (child > 0) waitpid(child, &status, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A replacement killed at any point, by SIGKILL or SIGINT, leaves the old program or the new
// one, whole and runnable; what a killed copy leaves beside it is named so the sweeps find it.
// Where the kills land depends on the machine; every outcome is checked the same way.
TEST(ReplaceInstalledProgram, AKilledReplacementLeavesAWholeProgram) {
  ProgramStepFixture p;
  const std::string versions[] = {"1", "2"};
  write_file(p.installed, versioned_program(versions[0]));
  fs::permissions(p.installed, fs::perms(0755));
  // Each round installs the version that is not installed.
  auto arrange_other = [&](const std::string& installed_text) {
    // Text of version 1 selects "2"; anything else selects "1".
    const std::string& next = installed_text == versioned_program("1") ? versions[1] : versions[0];
    write_file(p.source, versioned_program(next));
    // Whichever version a round leaves in place is run afterwards, so both need the executable
    // bit.
    fs::permissions(p.source, fs::perms(0755));
    p.vouch_for(p.source);
  };
  arrange_other(read_file(p.installed));
  // The negative delay sends no signal, so this full run gives the longest delay worth trying. If
  // it takes 40 ms, the kills below fall anywhere from 0 to 40 ms after the start.
  const auto whole = replace_in_child_signalled_after(p, SIGKILL, std::chrono::microseconds(-1));
  ASSERT_EQ(read_file(p.installed), versioned_program(versions[1]));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> anywhere(0, whole.count());
  // Even rounds use SIGKILL and odd ones SIGINT, eight of each.
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The last round may have left either version, so the next payload is chosen from what is
    // installed now.
    arrange_other(read_file(p.installed));
    replace_in_child_signalled_after(p, round % 2 == 0 ? SIGKILL : SIGINT,
                                     std::chrono::microseconds(anywhere(random)));
    const std::string now = read_file(p.installed);
    const bool old_or_new = now == versioned_program("1") || now == versioned_program("2");
    // Prints the size alone, since the text itself runs to 16 MiB.
    ASSERT_TRUE(old_or_new) << "installed program of " << now.size() << " bytes";
    // Running the program shows that its last line is there and that it can still be executed.
    const BoundedProcessResult ran = run_process(p.installed.string(), {"--version"});
    EXPECT_EQ(ran.exit_code, 0);
    const std::string version = now == versioned_program("1") ? "1" : "2";
    EXPECT_EQ(ran.standard_output, "tamrel " + version + "\n") << ran.output;
  }
  // Leftovers pile up over the rounds, so one look at the end covers them all. A kill during the
  // copy leaves a temporary file; one between the link and its deletion leaves a retired name.
  const PathList temps = stale_publish_temps(p.installed);
  for (const fs::path& entry : p.entries(p.installed.parent_path())) {
    const bool known = entry == p.installed || entry == p.retired_dir ||
                       std::find(temps.begin(), temps.end(), entry) != temps.end();
    EXPECT_TRUE(known) << entry;
  }
  for (const fs::path& entry : p.entries(p.retired_dir)) EXPECT_TRUE(is_retired_name(entry));
}

// Calls the check directly, with no installed file, so each message comes from the manifest and
// the payload alone.
TEST(ProgramManifestCheck, MessagesBeforeAnythingIsInstalled) {
  TempDir dir;
  const fs::path program = dir / "tamrel";
  write_file(program, "packaged program");
  const std::string hash = sha256_file_hex(program);
  std::string upper = hash;
  // toupper is undefined for a negative char, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string missing_manifest = "Installer artifact manifest source is missing: ";
  const fs::path manifest = dir / "manifest.json";
  auto entry = [](const std::string& name, const std::string& sha) {
    return R"({"artifacts":[{"logical_name":")" + name + R"(","sha256":")" + sha + R"("}]})";
  };
  struct Case {
    const char* name;
    std::string manifest_text;  // empty: no manifest file
    std::string error;          // empty: passes
  };
  // A manifest that does not parse gives the same message as one without the entry. The 64 letters
  // "a" have the length of a real SHA-256, so that case reaches the comparison of hashes.
  const Case cases[] = {
      {"exact", entry("payload/tamrel.exe", hash), ""},
      {"upper case and blanks", entry("payload/tamrel.exe", "  " + upper + " "), ""},
      {"no manifest", "", missing_manifest + manifest.string() + kUnpackedPackageHint},
      {"no entry for the program", entry("payload/tamrel-tester.exe", hash),
       "Installed artifact manifest is missing payload/tamrel.exe SHA256."},
      {"manifest that does not parse", "{",
       "Installed artifact manifest is missing "
       "payload/tamrel.exe SHA256."},
      {"another program", entry("payload/tamrel.exe", std::string(64, 'a')),
       "Installed tamrel hash does not match artifact manifest. expected=" + std::string(64, 'a') +
           " actual=" + hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the manifest of the case before must go or "no manifest"
    // would find it.
    fs::remove(manifest);
    if (!c.manifest_text.empty()) write_file(manifest, c.manifest_text);
    EXPECT_EQ(message_of([&] {
                verify_program_against_manifest(program, manifest, "payload/tamrel.exe",
                                                missing_manifest);
              }),
              c.error.empty() ? "(nothing raised)" : c.error);
  }
  // The manifest is checked before the program, so it must be present and valid for the missing
  // program to be what is reported.
  write_file(manifest, entry("payload/tamrel-tester.exe", hash));
  EXPECT_EQ(message_of([&] {
              verify_program_against_manifest(dir / "tamrel-tester", manifest,
                                              "payload/tamrel-tester.exe", missing_manifest);
            }),
            "installer payload file missing: " + (dir / "tamrel-tester").string());
}

}  // namespace
}  // namespace tamrel

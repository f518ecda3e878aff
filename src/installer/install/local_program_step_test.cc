/*
 * Checks the program replacement and the manifest check on small text files in temporary folders.
 * The replacement tests compare file contents, the retired folder and the exact log lines for a
 * first install, an update and a failed copy. The manifest test walks a table of manifest texts
 * and compares the message raised for each.
 */
#include "installer/install/local_program_step.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Members are initialised in declaration order, and each path is built from one above it, so their
// order must stay. The bin folder exists at the start but holds no program; a test that wants an
// update writes one.
struct ProgramStepFixture {
  TempDir dir;
  fs::path source = dir / "payload" / "tamrel";
  fs::path installed = dir / "install" / "bin" / "tamrel";
  fs::path retired_dir = installed.parent_path() / "retired-runtime";
  ProgramStepFixture() {
    write_file(source, "new program");
    fs::create_directories(installed.parent_path());
  }
  // directory_iterator throws when the folder is missing, so this is only for tests in which an
  // installed program was moved aside.
  std::vector<fs::path> retired_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(retired_dir)) files.push_back(entry.path());
    return files;
  }
};

// For "tamrel-", 32 hex digits and ".retired" the length is 7 + 32 + 8 = 47. The search from index
// 7 must stop at index 39, the dot, which proves that all 32 characters between are lower-case hex
// digits.
bool is_retired_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() == std::string("tamrel-").size() + 32 + std::string(".retired").size() &&
         name.rfind("tamrel-", 0) == 0 && name.ends_with(".retired") &&
         name.find_first_not_of("0123456789abcdef", 7) == 7 + 32;
}

TEST(ReplaceInstalledProgram, FirstInstallOnlyCopies) {
  ProgramStepFixture p;
  ConfigLogFixture f;
  replace_installed_program(p.source, p.installed, f.log);
  EXPECT_EQ(read_file(p.installed), "new program");
  // Comparing all lines also rules out a move or removal line.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"COPIED " + p.source.string() + " -> " +
                                                 p.installed.string()}));
  EXPECT_FALSE(fs::exists(p.retired_dir));
}

TEST(ReplaceInstalledProgram, IdleProgramIsRetiredAndDeletedAtOnce) {
  ProgramStepFixture p;
  write_file(p.installed, "old program");
  ConfigLogFixture f;
  replace_installed_program(p.source, p.installed, f.log);
  EXPECT_EQ(read_file(p.installed), "new program");
  EXPECT_TRUE(p.retired_files().empty());
  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string moved_prefix =
      "Moved installed tamrel aside without terminating active MCP server processes: " +
      p.installed.string() + " -> ";
  ASSERT_EQ(lines[0].rfind(moved_prefix, 0), 0u) << lines[0];
  // The random id cannot be predicted, so the retired path is cut out of the first log line and
  // used again to check the last one.
  const fs::path retired = lines[0].substr(moved_prefix.size());
  EXPECT_EQ(retired.parent_path(), p.retired_dir);
  EXPECT_TRUE(is_retired_name(retired)) << retired;
  EXPECT_EQ(lines[1], "COPIED " + p.source.string() + " -> " + p.installed.string());
  EXPECT_EQ(lines[2], "Removed retired Tamrel runtime immediately: " + retired.string());
}

TEST(ReplaceInstalledProgram, MissingPayloadPutsTheOldProgramBack) {
  ProgramStepFixture p;
  write_file(p.installed, "old program");
  // The source disappears while an old program is installed, so the move succeeds, the copy fails
  // and the way back is exercised.
  fs::remove(p.source);
  ConfigLogFixture f;
  EXPECT_EQ(message_of([&] { replace_installed_program(p.source, p.installed, f.log); }),
            "installer payload file missing: " + p.source.string());
  EXPECT_EQ(read_file(p.installed), "old program");
  // The folder is created before the move and is not taken away again; only the retired file
  // leaves it, back to its old name.
  EXPECT_TRUE(fs::is_directory(p.retired_dir));
  EXPECT_TRUE(p.retired_files().empty());
}

TEST(ProgramManifestCheck, MessagesBeforeAnythingIsInstalled) {
  TempDir dir;
  const fs::path program = dir / "tamrel";
  write_file(program, "packaged program");
  const std::string hash = sha256_file_hex(program);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string missing_manifest = "Installer artifact manifest source is missing: ";
  const fs::path manifest = dir / "manifest.json";
  // Builds a manifest with a single artifact. The values go in unescaped, so they must not contain
  // quotes or backslashes.
  auto entry = [](const std::string& name, const std::string& sha) {
    return R"({"artifacts":[{"logical_name":")" + name + R"(","sha256":")" + sha + R"("}]})";
  };
  struct Case {
    const char* name;
    std::string manifest_text;  // empty: no manifest file
    std::string error;          // empty: passes
  };
  // The text "{" does not parse, yet it gives the same message as a missing entry, because the
  // lookup yields an empty hash in both cases. The last row uses 64 letters "a", a hash of the
  // right length that the program does not have.
  const Case cases[] = {
      {"exact", entry("payload/tamrel.exe", hash), ""},
      {"upper case and blanks", entry("payload/tamrel.exe", "  " + upper + " "), ""},
      {"no manifest", "", missing_manifest + manifest.string()},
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
    // Clears the previous row's manifest, without which the row for no manifest would read a stale
    // one. Removing a file that is not there is no error, so the first row passes too.
    fs::remove(manifest);
    if (!c.manifest_text.empty()) write_file(manifest, c.manifest_text);
    EXPECT_EQ(message_of([&] {
                verify_program_against_manifest(program, manifest, "payload/tamrel.exe",
                                                missing_manifest);
              }),
              c.error.empty() ? "(nothing raised)" : c.error);
  }
  // The manifest is present and has the tester's entry, but no such program was written, so only
  // the check for the program file can fail.
  write_file(manifest, entry("payload/tamrel-tester.exe", hash));
  EXPECT_EQ(message_of([&] {
              verify_program_against_manifest(dir / "tamrel-tester", manifest,
                                              "payload/tamrel-tester.exe", missing_manifest);
            }),
            "installer payload file missing: " + (dir / "tamrel-tester").string());
}

}  // namespace
}  // namespace tamrel

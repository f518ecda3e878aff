/*
 * Checks how editor command lines become programs to start, using small files in temporary folders
 * with PATH and the current folder set per test. The first tests go through
 * `resolve_editor_cli_invocation` as a whole: direct programs, wrappers and the limit on the
 * upward search. The later ones check the PATH helpers piece by piece, then the search itself, and
 * finally the stricter rule for root. Most expectations include the exact `detail` text, so
 * rewording a message in the resolver means changing it here.
 */
#include "installer/config/editor_cli_resolution.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/platform_overrides.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

void write_program(const fs::path& path) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  // Replaces the mode with 0700: the owner may execute, and nobody else may write, which the root
  // rule also accepts.
  fs::permissions(path, fs::perms::owner_all);
}

// Runs the test body from `folder`, so relative commands resolve against it.
struct CurrentFolder {
  // The member initialiser runs before the constructor body, so the old folder is saved before the
  // change. Declare this after the `TempDir`, so that the old folder is restored before the
  // temporary one is destroyed.
  fs::path old = fs::current_path();
  explicit CurrentFolder(const fs::path& folder) { fs::current_path(folder); }
  ~CurrentFolder() { fs::current_path(old); }
};

TEST(EditorCliResolution, TableOfCommandLines) {
  TempDir dir;
  write_program(dir / "bin" / "code");
  write_program(dir / "tools" / "cursor");
  write_file(dir / "tools" / "notes.txt", "x");
  write_file(dir / "tools" / "run.ps1", "x");
  write_file(dir / "plain" / "code", "not executable");
  fs::create_directories(dir / "folder");
  write_program(dir / "here" / "code");  // in the current folder, never found by name
  // `plain/code` is behind `bin/code` on PATH and has no execute bit; the table reaches it only by
  // its path, to get the refusal.
  ScopedEnv path("PATH", (dir / "bin").string() + ":" + (dir / "plain").string());
  CurrentFolder here(dir / "here");
  const std::vector<std::string> args = {"--install-extension", "/p/x.vsix", "--force"};
  struct Case {
    std::string command;
    bool resolved;
    std::string detail;
    fs::path program;
  };
  // Relative commands start from `dir/here`, and the expected programs are absolute with `..`
  // already resolved. Unresolved cases leave the program empty because the loop never compares it.
  // For `../plain/code` the detail ends after the colon, since the file has no extension to name.
  const std::vector<Case> cases = {
      {"code", true, "direct executable CLI", dir / "bin" / "code"},
      {(dir / "tools" / "cursor").string(), true, "direct executable CLI",
       dir / "tools" / "cursor"},
      {"../tools/cursor", true, "direct executable CLI", dir / "tools" / "cursor"},
      {"./code", true, "direct executable CLI", dir / "here" / "code"},
      {(dir / "tools" / "missing").string(),
       false,
       "editor CLI is not a regular file: " + (dir / "tools" / "missing").string(),
       {}},
      {(dir / "folder").string(),
       false,
       "editor CLI is not a regular file: " + (dir / "folder").string(),
       {}},
      {"nosuch",
       false,
       "editor CLI command could not be resolved to an absolute regular file from the current "
       "directory or PATH: nosuch",
       {}},
      {"../tools/run.ps1", false, "unsupported editor CLI file type: .ps1", {}},
      {"../plain/code", false, "unsupported editor CLI file type: ", {}},
      {"", false, "editor CLI path is empty", {}},
  };
  for (const auto& c : cases) {
    const EditorCliInvocation got = resolve_editor_cli_invocation(c.command, args);
    EXPECT_EQ(got.resolved, c.resolved) << c.command;
    EXPECT_EQ(got.detail, c.detail) << c.command;
    if (!c.resolved) continue;
    EXPECT_EQ(got.program, c.program) << c.command;
    EXPECT_EQ(got.arguments, args);
    EXPECT_TRUE(got.environment.empty());
    EXPECT_EQ(got.working_folder, c.program.parent_path());
  }
}

TEST(EditorCliResolution, CommandWrapperRunsTheEditorsOwnExecutableInNodeMode) {
  TempDir dir;
  const fs::path editor = dir / "Microsoft VS Code";
  write_file(editor / "resources" / "app" / "out" / "cli.js", "");
  write_program(editor / "Code.exe");
  // The upper-case name shows that both the extension and the stem are matched without regard to
  // case. The wrapper's own folder has no script, so the search succeeds one level up.
  write_file(editor / "bin" / "CODE.CMD", "");
  write_file(editor / "bin" / "editor.cmd", "");
  const EditorCliInvocation got = resolve_editor_cli_invocation(
      editor / "bin" / "CODE.CMD", {"--install-extension", "v", "--force"});
  ASSERT_TRUE(got.resolved) << got.detail;
  EXPECT_EQ(got.program, editor / "Code.exe");
  EXPECT_EQ(got.arguments,
            (std::vector<std::string>{(editor / "resources" / "app" / "out" / "cli.js").string(),
                                      "--install-extension", "v", "--force"}));
  EXPECT_EQ(got.environment, (std::vector<std::pair<std::string, std::string>>{
                                 {"VSCODE_DEV", ""}, {"ELECTRON_RUN_AS_NODE", "1"}}));
  EXPECT_EQ(got.working_folder, editor);
  EXPECT_EQ(got.detail, "native Electron CLI entry point derived from command wrapper");
  // The stem `editor` stands for no known executable, so the answer comes before any folder is
  // searched, even though `Code.exe` is just above.
  EXPECT_EQ(resolve_editor_cli_invocation(editor / "bin" / "editor.cmd", {}).detail,
            "unsupported editor command wrapper: editor.cmd");
}

TEST(EditorCliResolution, WrapperSearchLooksAtEightFoldersOnly) {
  TempDir dir;
  for (const int depth : {7, 8}) {
    fs::path wrapper_folder = dir / ("d" + std::to_string(depth));
    // Keeps the top folder before the loop below appends the nested levels to `wrapper_folder`.
    const fs::path editor = wrapper_folder;
    for (int i = 0; i < depth; ++i) wrapper_folder /= "n";
    write_file(editor / "resources" / "app" / "out" / "cli.js", "");
    write_program(editor / "Cursor.exe");
    write_file(wrapper_folder / "cursor.cmd", "");
    const EditorCliInvocation got =
        resolve_editor_cli_invocation(wrapper_folder / "cursor.cmd", {});
    // The wrapper's folder counts first: seven levels up is the eighth folder examined.
    EXPECT_EQ(got.resolved, depth == 7) << depth;
    // With eight levels the editor's folder is the ninth, one past `kEditorFolderSearchDepth`, so
    // the search gives up although both files exist.
    if (depth == 8) {
      EXPECT_EQ(got.detail,
                "command wrapper was found, but its native editor executable and "
                "resources/app/out/cli.js could not be derived");
    }
  }
}

TEST(EditorCliResolution, PathListPieces) {
  // The colon inside the quotes does not split, and the quotes stay on the piece. The two colons
  // at the end yield two empty pieces, four in all.
  EXPECT_EQ(split_path_list("\"/a:b\":/c::"), (std::vector<std::string>{"\"/a:b\"", "/c", "", ""}));
  EXPECT_EQ(parse_path_list_entry(" \"/a:b\" "), fs::path("/a:b"));
  EXPECT_EQ(parse_path_list_entry("\"/a"), std::nullopt);
  EXPECT_EQ(parse_path_list_entry("/a\""), std::nullopt);
  // A single quote character is both the first and the last one, yet it does not make a pair.
  EXPECT_EQ(parse_path_list_entry("\""), std::nullopt);
  EXPECT_EQ(parse_path_list_entry("\"\""), std::nullopt);
  EXPECT_EQ(parse_path_list_entry("  "), std::nullopt);
  EXPECT_EQ(command_candidates_with_extensions("code"),
            (std::vector<fs::path>{"code", "code.exe", "code.com"}));
  EXPECT_EQ(command_candidates_with_extensions("code.cmd"), (std::vector<fs::path>{"code.cmd"}));
  EXPECT_TRUE(paths_equal("/a/b", "/a//b"));
  EXPECT_FALSE(paths_equal("/a/b", "/a/b/"));
}

TEST(EditorCliResolution, PathSearchSkipsQuotedRelativeAndStrayEntries) {
  // Fixes the answer to whether the process is elevated, so only the execute bit decides even when
  // the tests run as root.
  platform::testing::ScopedElevation user(false);
  TempDir dir;
  write_program(dir / "odd:name" / "code");
  write_program(dir / "later" / "code");
  {
    ScopedEnv path("PATH", "\"" + (dir / "odd:name").string() + "\":" + (dir / "later").string());
    EXPECT_EQ(search_command_on_path("code"), dir / "odd:name" / "code");
  }
  {
    // The opening quote never closes, so all of PATH is one piece with a stray quote and is
    // dropped, taking the usable `later` folder with it.
    ScopedEnv path("PATH", "\"" + (dir / "odd").string() + ":relative:" + (dir / "later").string());
    EXPECT_EQ(search_command_on_path("code"), std::nullopt);
  }
  // Here the relative entry is a piece of its own; it is skipped and the search carries on to
  // `later`.
  ScopedEnv path("PATH", "relative:" + (dir / "later").string());
  EXPECT_EQ(search_command_on_path("code"), dir / "later" / "code");
}

TEST(EditorCliResolution, ElevatedInstallerRunsOnlyProgramsOthersCannotChange) {
  if (geteuid() != 0) GTEST_SKIP() << "the ownership rule binds only root";
  platform::testing::ScopedElevation elevated(true);
  TempDir dir;
  write_program(dir / "code");
  EXPECT_TRUE(resolve_editor_cli_invocation(dir / "code", {}).resolved);
  // Adds group write to the 0700 mode, giving 0720. The execute bit is still there, so the refusal
  // can come only from the ownership rule.
  fs::permissions(dir / "code", fs::perms::group_write, fs::perm_options::add);
  const EditorCliInvocation got = resolve_editor_cli_invocation(dir / "code", {});
  EXPECT_FALSE(got.resolved);
  EXPECT_EQ(got.detail, "editor CLI is not a program an installer running as root may run: " +
                            (dir / "code").string());
  ScopedEnv path("PATH", dir.path().string());
  // Along PATH the same file is passed over instead of being reported, so the search ends with
  // nothing.
  EXPECT_EQ(search_command_on_path("code"), std::nullopt);
}

}  // namespace
}  // namespace tamrel

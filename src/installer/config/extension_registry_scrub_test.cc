#include "installer/config/extension_registry_scrub.h"

#include <gtest/gtest.h>

#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::vector<std::string> kFragments = {"tamrel.tamrel-vscode-copilot-bridge",
                                             "tamrel.tamrel-cursor-bridge-"};

TEST(ExtensionRegistryScrub, TableOfRegistryTexts) {
  struct Case {
    std::string name;
    std::string file;  // "extensions.json" or ".obsolete"
    std::string before;
    std::string after;
    std::vector<std::string> lines;  // with <P> for the path
  };
  const std::string copilot =
      R"({"identifier":{"id":"tamrel.tamrel-vscode-copilot-bridge"},"relativeLocation":"tamrel.tamrel-vscode-copilot-bridge-0.1.0"})";
  const std::vector<Case> cases = {
      {"middle entry removed",
       "extensions.json",
       "\xEF\xBB\xBF[\n  {\"identifier\":{\"id\":\"a.b\"}},\n  " + copilot +
           " ,\n  {\"identifier\":{\"id\":\"c.d\"}}\n]\n",
       R"([{"identifier":{"id":"a.b"}},{"identifier":{"id":"c.d"}}])",
       {"Scrubbed VS Code extension registry entry from <P>: " + copilot,
        "Rewrote VS Code extension registry array: <P> removed_entries=1 kept_entries=2"}},
      {"id in capitals",
       "extensions.json",
       R"([{"location":"/home/u/.vscode/extensions/TAMREL.TAMREL-CURSOR-BRIDGE-1.0"}])",
       "[]",
       {"Scrubbed VS Code extension registry entry from <P>: "
        R"({"location":"/home/u/.vscode/extensions/TAMREL.TAMREL-CURSOR-BRIDGE-1.0"})",
        "Rewrote VS Code extension registry array: <P> removed_entries=1 kept_entries=0"}},
      {"nothing owned keeps every byte",
       "extensions.json",
       "[\n  {\"id\": \"a.b\"}\n]\n",
       "[\n  {\"id\": \"a.b\"}\n]\n",
       {}},
      {"empty array", "extensions.json", "[]", "[]", {}},
      {"lone bracket", "extensions.json", "[", "[", {}},
      {"obsolete owned member",
       ".obsolete",
       "{\"tamrel.tamrel-cursor-bridge-0.1.0\": true}",
       "{}",
       {"Scrubbed VS Code extension obsolete registry entry from <P>: "
        "\"tamrel.tamrel-cursor-bridge-0.1.0\": true",
        "Rewrote VS Code extension obsolete registry object: <P> removed_entries=1 "
        "kept_entries=0"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ConfigLogFixture f;
    const fs::path path = dir / c.file;
    write_file(path, c.before);
    scrub_extension_registry(dir.path(), kFragments, "VS Code", f.log);
    EXPECT_EQ(read_file(path), c.after) << c.name;
    std::vector<std::string> expected;
    for (auto line : c.lines) expected.push_back(line.replace(line.find("<P>"), 3, path.string()));
    EXPECT_EQ(f.lines(), expected) << c.name;
  }
}

TEST(ExtensionRegistryScrub, TextsWithoutAContainerRaiseAndMissingFilesAreSkipped) {
  TempDir dir;
  ConfigLogFixture f;
  write_file(dir / "extensions.json", "null");
  EXPECT_EQ(message_of([&] { scrub_extension_registry(dir.path(), kFragments, "Cursor", f.log); }),
            "Cursor extension registry is not a JSON array: " + (dir / "extensions.json").string());
  fs::remove(dir / "extensions.json");
  write_file(dir / ".obsolete", "7");
  EXPECT_EQ(
      message_of([&] { scrub_extension_registry(dir.path(), kFragments, "Cursor", f.log); }),
      "Cursor extension obsolete registry is not a JSON object: " + (dir / ".obsolete").string());
  fs::remove(dir / ".obsolete");
  fs::create_directories(dir / "extensions.json");
  EXPECT_NO_THROW(scrub_extension_registry(dir.path(), kFragments, "Cursor", f.log));
  EXPECT_NO_THROW(scrub_extension_registry({}, kFragments, "Cursor", f.log));
}

TEST(ExtensionRegistryScrub, ContainsAnyFragmentLowersTheTextOnly) {
  EXPECT_TRUE(contains_any_fragment("X TAMREL.A Y", {"tamrel.a"}));
  EXPECT_FALSE(contains_any_fragment("tamrel.a", {"TAMREL.A"}));
  EXPECT_FALSE(contains_any_fragment("anything", {""}));
}

}  // namespace
}  // namespace tamrel

/*
 * Checks the evidence log's line format, its appending and its errors. Formatting is tested on
 * strings alone, while the other tests write below a temporary folder.
 */
#include "installer/vscode/patch_evidence.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines = split_string(text, '\n');
  // Text that ends in a line feed splits into one piece too many; an empty last piece is dropped
  // so that the size equals the number of lines.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(VsCodeEvidence, LinesAreFlatStringObjectsInFieldOrder) {
  const std::vector<VsCodeEvidenceEvent> events = {
      make_evidence_event("vscode.snapshot.target", {{"size", "1234"}, {"exists", "false"}}),
      make_evidence_event("vscode.simulation.check",
                          {{"detail", "a \"quoted\" \\ path\nsecond line"}}),
  };
  const std::vector<std::string> lines = lines_of(format_evidence_lines(events));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\{"event_type":"vscode\.snapshot\.target","created_at":")"
                           R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","size":"1234","exists":"false"\})")))
      << lines[0];
  // Reading the field back shows that quotes, backslash and line feed were escaped, as a raw line
  // feed would also have made three lines out of two.
  EXPECT_EQ(json_string_field(lines[1], "detail"), "a \"quoted\" \\ path\nsecond line");
  EXPECT_EQ(format_evidence_lines({}), "");

  std::string out = "{";
  append_json_text_field(out, "k\"", "v\t");
  // The leading comma is added even right after the brace, so a caller has to write the first
  // member itself.
  EXPECT_EQ(out, "{,\"k\\\"\":\"v\\t\"");
}

TEST(VsCodeEvidence, AppendCreatesFolderAndFileAndAddsEachBatchWhole) {
  TempDir dir;
  const fs::path path = dir / "status" / "deep" / "vscode-patch-evidence.jsonl";
  // An empty batch still creates both missing folders and an empty file.
  append_vscode_evidence(path, {});
  ASSERT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(read_file(path), "");

  append_vscode_evidence(path, {make_evidence_event("a", {}), make_evidence_event("b", {})});
  append_vscode_evidence(path, {make_evidence_event("c", {{"x", "1"}})});
  const std::vector<std::string> lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json_string_field(lines[0], "event_type"), "a");
  EXPECT_EQ(json_string_field(lines[2], "x"), "1");
  EXPECT_TRUE(read_file(path).ends_with("}\n"));
  // A carriage return would mean that the file was written in text mode on Windows.
  EXPECT_EQ(read_file(path).find('\r'), std::string::npos);
}

TEST(VsCodeEvidence, UnwritablePlacesRaise) {
  TempDir dir;
  // A regular file stands where a folder is needed, so creating the folder below it fails.
  testing::write_file(dir / "file", "x");
  try {
    append_vscode_evidence(dir / "file" / "sub" / "e.jsonl", {make_evidence_event("a", {})});
    FAIL() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos);
  }
  // Here the parent folder is fine but a folder holds the file's own name, so it is the open that
  // fails, with the other exception type.
  fs::create_directories(dir / "taken.jsonl");
  try {
    append_vscode_evidence(dir / "taken.jsonl", {make_evidence_event("a", {})});
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "could not write VS Code evidence: " + (dir / "taken.jsonl").string());
  }
}

}  // namespace
}  // namespace tamrel

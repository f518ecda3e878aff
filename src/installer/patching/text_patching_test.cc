/*
 * Runs the edits on small files in a temporary folder and checks the file, the error message and
 * the helper log together. Most edits are table-driven, and each case starts from a freshly
 * written file, so no case depends on the one before. Refusals are checked in two ways: the
 * message must match and the file must keep its old content. The excerpts logged before a refusal
 * are compared with offsets worked out from a text built for the purpose.
 */
#include "installer/patching/text_patching.h"

#include <gtest/gtest.h>

#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::helper_log_texts;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class TextPatching : public ::testing::Test {
 protected:
  TextPatching() : log(open_helper_log(dir.path() / "logs", {}, "test")) {}

  std::vector<std::string> log_texts() {
    // The log file is read separately from the open stream, so buffered lines have to be written
    // out first.
    log.stream.flush();
    return helper_log_texts(log.log_path);
  }
  bool logged(const std::string& text) {
    for (const auto& line : log_texts()) {
      if (line == text) return true;
    }
    return false;
  }

  // Declared before the log because the log is opened inside this folder; it is also destroyed
  // after the log.
  TempDir dir;
  InstallerHelperLog log;
};

TEST_F(TextPatching, CountsNonOverlappingOccurrences) {
  // Overlapping matches would give 3 here.
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(count_occurrences("abab", ""), 0u);
  EXPECT_EQ(count_occurrences("", "a"), 0u);
  EXPECT_EQ(count_occurrences("xaax", "aa"), 1u);
}

TEST_F(TextPatching, AppendsASnippetOnceUnderItsMarker) {
  struct Case {
    std::string before, marker, snippet, after;
  };
  // The cases cover an empty file, a file that ends in a line feed, one that does not, and an
  // empty marker with an empty snippet, where only the missing line feed is added.
  const std::vector<Case> cases = {
      {"", "M", "s M", "s M\n"},
      {"a\n", "M", "s M\n", "a\ns M\n"},
      {"a", "M", "s M", "a\ns M\n"},
      {"a", "", "", "a\n"},
  };
  const fs::path file = dir / "bundle.js";
  for (const auto& c : cases) {
    write_file(file, c.before);
    append_marked_snippet(file, c.marker, c.snippet, "cursor.test", log);
    EXPECT_EQ(read_file(file), c.after) << c.before;
    // The second run must find the marker and change nothing. With an empty marker there is
    // nothing to find, so the snippet is appended again; in the one such case it is empty too, and
    // the file stays "a\n".
    append_marked_snippet(file, c.marker, c.snippet, "cursor.test", log);
    if (c.marker.empty()) {
      EXPECT_EQ(read_file(file), c.after + c.snippet + (c.snippet.empty() ? "" : "\n"));
    } else {
      EXPECT_EQ(read_file(file), c.after);
    }
  }
  EXPECT_TRUE(logged("PATCHED cursor.test " + file.string()));
  EXPECT_TRUE(logged("ALREADY PATCHED cursor.test " + file.string()));

  // Two markers are refused before the write, so the file still reads "M M" afterwards.
  write_file(file, "M M");
  EXPECT_EQ(message_of([&] { append_marked_snippet(file, "M", "x", "cursor.test", log); }),
            "expected zero or one marker match for cursor.test in " + file.string() +
                " but found marker=2");
  EXPECT_EQ(read_file(file), "M M");
}

TEST_F(TextPatching, ExactReplacementByCounts) {
  struct Case {
    std::string text;
    bool optional;
    std::string after;    // empty: refused, the text stays
    std::string outcome;  // log line prefix or message
  };
  const fs::path file = dir / "bundle.js";
  const std::string where = " in " + file.string();
  // Together these rows reach each outcome of the two counts. Two rows set optional and are still
  // refused, which shows that the flag excuses only the case where both counts are 0.
  const std::vector<Case> cases = {
      {"x OLD y", false, "x NEW y", "PATCHED "},
      {"x NEW y", false, "x NEW y", "ALREADY PATCHED "},
      {"x y", true, "x y", "OPTIONAL PATCH NOT NEEDED "},
      {"x y", false, "",
       "expected exactly one old match for cursor.t" + where + " but found old=0 new=0"},
      {"OLD OLD NEW", false, "",
       "refusing ambiguous mixed old/new patch for cursor.t" + where + " old=2 new=1"},
      // Half patched: replacing the one old text would leave the new text twice.
      {"OLD NEW", true, "",
       "refusing ambiguous mixed old/new patch for cursor.t" + where + " old=1 new=1"},
      {"OLD OLD", false, "",
       "expected exactly one old match for cursor.t" + where + " but found old=2 new=0"},
      {"NEW NEW", true, "",
       "expected exactly one old match for cursor.t" + where + " but found old=0 new=2"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    const std::string message = message_of(
        [&] { apply_exact_replacement(file, "OLD", "NEW", "cursor.t", c.optional, log); });
    if (c.after.empty()) {
      EXPECT_EQ(message, c.outcome) << c.text;
      EXPECT_EQ(read_file(file), c.text);
    } else {
      // message_of gives this text when the call did not throw, so an unexpected error shows up
      // with its own message.
      EXPECT_EQ(message, "(nothing raised)") << c.text;
      EXPECT_EQ(read_file(file), c.after);
      EXPECT_EQ(log_texts().back(), c.outcome + "cursor.t " + file.string());
    }
  }
}

TEST_F(TextPatching, RefusalLogsExcerptsBeforeRaising) {
  const fs::path file = dir / "bundle.js";
  // "openAgentById" five times; "composerId" at 100 and ten bytes before the end.
  std::string text(100, 'a');
  text += "composerId";
  for (int i = 0; i < 5; ++i) text += "-openAgentById";
  // The 600 filler bytes separate the two "composerId" anchors by more than one radius. The second
  // excerpt therefore starts inside the filler, and its right side is cut at the end of the text
  // after ten bytes.
  text += "\n\t\r\x01" + std::string(600, 'b') + "composerId" + std::string(10, 'c');
  write_file(file, text);
  // Neither Q nor R occurs in the text, so both counts are 0, and since the call is not optional
  // it is refused.
  EXPECT_NE(message_of([&] { apply_exact_replacement(file, "Q", "R", "cursor.x", false, log); }),
            "(nothing raised)");
  const std::string where = "label=cursor.x file=" + file.string();
  std::vector<std::string> snippets;
  for (const auto& line : log_texts()) {
    // Keeps only the excerpt lines; the trailing space in the prefix leaves out words such as
    // PATCHED.
    if (line.starts_with("PATCH ")) snippets.push_back(line);
  }
  const std::size_t second = text.rfind("composerId");
  // The anchor at 100 is closer to the start than one radius, so the excerpt begins at 0 and runs
  // to 100 + 10 + 500 = 610.
  const std::string first_excerpt = text.substr(0, 100 + 10 + 500);
  EXPECT_EQ(snippets[0], "PATCH SNIPPET " + where + " anchor=composerId index=0 offset=100 text=" +
                             escape_log_value(first_excerpt));
  // Line feed, tab and carriage return appear as escapes and byte 1 as a space, so an excerpt
  // stays on one log line.
  EXPECT_NE(snippets[0].find("\\n\\t\\r "), std::string::npos);
  EXPECT_EQ(snippets[1], "PATCH SNIPPET " + where +
                             " anchor=composerId index=1 offset=" + std::to_string(second) +
                             " text=" + escape_log_value(text.substr(second - 500)));
  EXPECT_EQ(snippets[2], "PATCH ANCHOR MISSING " + where + " anchor=callToolForUI");
  EXPECT_EQ(snippets[3], "PATCH ANCHOR MISSING " + where + " anchor=connectionManager.callTool");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(snippets[4 + i].starts_with("PATCH SNIPPET " + where +
                                            " anchor=openAgentById index=" + std::to_string(i)));
  }
  // Five matches were counted but only indexes 0 to 2 were logged, so one truncation line follows
  // them.
  EXPECT_EQ(snippets[7],
            "PATCH SNIPPET TRUNCATED " + where + " anchor=openAgentById total=5 logged=3");
  // The first eight are two excerpts, two missing anchors, three excerpts and the truncation line.
  // They cover four of the eleven anchors, which leaves seven.
  EXPECT_EQ(snippets.size(), 8u + 7u);  // the seven anchors after it are missing

  // Both labels contain capitals, so these checks also show that case is ignored.
  EXPECT_EQ(snippet_anchors_for_label("agentHost.normalSessionSendContext").front(),
            "this._wrapper.session.send");
  EXPECT_EQ(snippet_anchors_for_label("Cursor.X").size(), 11u);
}

TEST_F(TextPatching, FirstGroupOrRefusal) {
  // Both B and C stand in a place that fits the expression, and the first one wins.
  EXPECT_EQ(capture_first_group("x.get(B).getAgentHeader(1);get(C).getAgentHeader(",
                                agent_repository_expression(), "agent repository token"),
            "B");
  EXPECT_EQ(message_of([] {
              // The call here is getAgent, not getAgentHeader, so the expression finds nothing and
              // the error names what was being looked for.
              capture_first_group("get(B).getAgent(", agent_repository_expression(),
                                  "agent repository token");
            }),
            "patch parser could not derive agent repository token");
}

}  // namespace
}  // namespace tamrel

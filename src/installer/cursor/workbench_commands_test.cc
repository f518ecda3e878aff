/*
 * Runs the command patches on bundle files in a temporary directory and compares the resulting
 * text, the log lines and the error messages exactly. One group uses the fixture bundle, where the
 * commands are inserted with names read from the text. Another puts synthetic known-build texts in
 * place of Cursor's call to reach each state the submit patch tells apart. Repeated runs must
 * leave the file as it is, and so must refusals.
 */
#include "installer/cursor/workbench_commands.h"

#include <gtest/gtest.h>

#include "installer/cursor/active_draft_hook.h"
#include "installer/patching/text_patching.h"
#include "support/cursor_bundle_fixtures.h"
#include "support/installer_test_helpers.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::helper_log_texts;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kCommandIds[] = {"tamrelSubmitToAgent", "tamrelGetActiveAgentId",
                                       "tamrelGetAgentMetadata", "tamrelSubmitActiveDraft"};

// Synthetic texts of the known build's structure: Cursor's registration statement, then the
// first or the current form of the submit command as one more comma operand.
struct KnownBuild {
  // Has the shape the adaptive search needs as well: a registrar, here Kb, called with
  // openAgentById. The other commands can thus be inserted behind it in the complete run.
  std::string unpatched =
      "Kb({id:\"openAgentById\",title:\"Open Agent by ID\",run:(t,e)=>{t.get(Rp).getAgentHeader(e);"
      "t.get(Em).emit({type:\"selectAgentRequested\",payload:{agentId:e}})}})";
  // Built from unpatched, which has to stay declared first because default member values are
  // evaluated in declaration order. Sharing the same beginning is what makes the patch subtract
  // these matches from the unpatched count.
  std::string v1 = unpatched + ",Kb({id:\"tamrelSubmitToAgent\",title:\"v1\",run:()=>1})";
  std::string current = unpatched + ",Kb({id:\"tamrelSubmitToAgent\",title:\"current\",run:()=>2})";
};

// The fixture bundle with Cursor's registration call replaced by another statement.
std::string with_registration(const std::string& registration) {
  std::string bundle = testing::workbench_bundle();
  const std::size_t start = bundle.find("Cmd.reg({id:\"openAgentById\"");
  // The +3 covers the two braces and the parenthesis but not the semicolon, so the replacement
  // takes over the call alone and the statement still ends properly.
  const std::size_t end = bundle.find("}});\n", start) + 3;
  return bundle.replace(start, end - start, registration);
}

class WorkbenchCommands : public ::testing::Test {
 protected:
  // dir must be declared before log and file, since both are built from its path.
  WorkbenchCommands() : log(open_helper_log(dir.path() / "logs", {}, "test")) {}
  std::vector<std::string> texts() {
    log.stream.flush();
    return helper_log_texts(log.log_path);
  }
  // Each step reads the file and writes it again on its own, so it sees the result of the one
  // before. The order fixes the layout the tests expect, with the submit command furthest from
  // Cursor's call and the draft command nearest.
  void patch_all(const KnownBuild& known = {"", "", ""}) {
    patch_active_draft_submit_hook(file, log);
    patch_submit_to_agent_command(file, known.unpatched, known.v1, known.current, log);
    patch_get_active_agent_id_command(file, log);
    patch_get_agent_metadata_command(file, log);
    patch_submit_active_draft_command(file, log);
  }

  TempDir dir;
  InstallerHelperLog log;
  fs::path file = dir / "workbench.glass.main.js";
};

TEST_F(WorkbenchCommands, InsertsAllFourAfterCursorsCallThenFindsThem) {
  const std::string original = testing::workbench_bundle();
  write_file(file, original);
  patch_all();
  const std::string patched = read_file(file);
  for (const char* id : kCommandIds) EXPECT_EQ(count_occurrences(patched, id), 1u) << id;
  // A placeholder left behind would mean that a descriptor went in without its service name.
  for (const char* placeholder : {"REPO_TOKEN", "EVENT_TOKEN", "ACTIVE_AGENT_TOKEN"}) {
    EXPECT_EQ(patched.find(placeholder), std::string::npos);
  }
  // The last inserted stands first after Cursor's call.
  const std::size_t close = original.find("}});\n") + 3;
  // The 44 characters run from the comma up to the word title, so this checks the separator, the
  // registrar taken from the bundle and the position together.
  EXPECT_EQ(patched.substr(close, 44), ",Cmd.reg({id:\"tamrelSubmitActiveDraft\",title");
  EXPECT_LT(patched.find("tamrelGetAgentMetadata"), patched.find("tamrelGetActiveAgentId"));
  EXPECT_LT(patched.find("tamrelGetActiveAgentId"), patched.find("tamrelSubmitToAgent"));
  // Rp, Em and Act are the names the fixture bundle uses for the three services.
  EXPECT_NE(patched.find("accessor.get(Rp);"), std::string::npos);
  EXPECT_NE(patched.find("accessor.get(Em).emit("), std::string::npos);
  EXPECT_NE(patched.find("accessor.get(Act).getActiveAgentId()"), std::string::npos);

  const auto first = texts();
  // Measured in the original text, yet valid for every command: insertions go behind the call and
  // never move its start. The draft hook, patched first, must not shift it either.
  const std::string offset = " offset=" + std::to_string(original.find("Cmd.reg({id:\"open"));
  EXPECT_NE(std::find(first.begin(), first.end(),
                      "PATCHED cursor.workbenchGlass.tamrelGetActiveAgentId "
                      "adaptive_registrar=Cmd.reg active_agent_token=Act" +
                          offset + " " + file.string()),
            first.end());
  EXPECT_NE(std::find(first.begin(), first.end(),
                      "PATCHED cursor.workbenchGlass.tamrelGetAgentMetadata "
                      "adaptive_registrar=Cmd.reg repository_token=Rp" +
                          offset + " " + file.string()),
            first.end());

  // The second run has to find everything in place and leave every byte alone.
  patch_all();
  EXPECT_EQ(read_file(file), patched);
  const auto second = texts();
  // Takes one line from each of the five patches in the order of patch_all, so index 1 is the
  // submit command and index 4 the draft command.
  const std::vector<std::string> again(second.end() - 5, second.end());
  EXPECT_EQ(again[1],
            "ALREADY PATCHED cursor.workbenchGlass.tamrelSubmitToAgent non-exact-current " +
                file.string());
  EXPECT_EQ(again[4],
            "ALREADY PATCHED cursor.workbenchGlass.tamrelSubmitActiveDraft " + file.string());
}

TEST_F(WorkbenchCommands, KnownBuildStates) {
  const KnownBuild known;
  // Cursor's own call is removed from the bundle, so the known texts put in front of it are the
  // only registrations in each case.
  const std::string rest = with_registration("");
  struct Case {
    std::string name;
    std::string text;
    std::string after;    // empty: refused and unchanged
    std::string outcome;  // last log line, or the message
  };
  const std::string where = " " + file.string();
  const std::string label = "cursor.workbenchGlass.tamrelSubmitToAgent";
  // In the case with v1 and current the unpatched text occurs twice, once at the start of each,
  // and 2 - 1 - 1 gives the old=0 in the message. The last case passes the checks on exact texts
  // with one unpatched text and is refused only because the id stands twice elsewhere; that
  // message carries no counts.
  const std::vector<Case> cases = {
      {"unpatched", known.unpatched + ";" + rest, known.current + ";" + rest,
       "PATCHED " + label + "ExactKnownBuild" + where},
      {"v1", known.v1 + ";" + rest, known.current + ";" + rest,
       "PATCHED " + label + "V2Repair" + where},
      {"current", known.current + ";" + rest, known.current + ";" + rest,
       "ALREADY PATCHED " + label + " exact-new" + where},
      {"unpatched twice", known.unpatched + ";" + known.unpatched + ";" + rest, "",
       "refusing ambiguous exact Cursor workbench command patch in " + file.string() +
           " old=2 v1=0 new=0"},
      {"v1 and current", known.v1 + ";" + known.current + ";" + rest, "",
       "refusing mixed exact Cursor workbench command patch state in " + file.string() +
           " old=0 v1=1 new=1"},
      {"unpatched with the command twice elsewhere",
       known.unpatched + ";tamrelSubmitToAgent;tamrelSubmitToAgent;" + rest, "",
       "refusing duplicate tamrelSubmitToAgent command in " + file.string()},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    const std::string message = message_of([&] {
      patch_submit_to_agent_command(file, known.unpatched, known.v1, known.current, log);
    });
    // An empty after marks a refusal, where the message must match and the file must still hold
    // the text it was given.
    if (c.after.empty()) {
      EXPECT_EQ(message, c.outcome) << c.name;
      EXPECT_EQ(read_file(file), c.text) << c.name;
    } else {
      EXPECT_EQ(message, "(nothing raised)") << c.name;
      EXPECT_EQ(read_file(file), c.after) << c.name;
      // The log grows across the cases, so only its last line belongs to the current one.
      EXPECT_EQ(texts().back(), c.outcome) << c.name;
    }
  }
}

// After a complete run the other commands split the current text, so the unpatched text stands
// alone again; a later run must recognise the registered command instead of adding another.
TEST_F(WorkbenchCommands, CompleteKnownBuildRunIsRecognisedAgain) {
  const KnownBuild known;
  write_file(file, with_registration(known.unpatched));
  patch_all(known);
  const std::string patched = read_file(file);
  // Shows that the test really reaches the split state: the three later commands now stand between
  // Cursor's call and the submit command.
  EXPECT_EQ(count_occurrences(patched, known.current), 0u);
  patch_all(known);
  EXPECT_EQ(read_file(file), patched);
  for (const char* id : kCommandIds) EXPECT_EQ(count_occurrences(patched, id), 1u) << id;
  bool recognised = false;
  // The whole log is searched because the remaining patches write their lines after the one wanted
  // here.
  for (const auto& line : texts()) {
    recognised = recognised || line ==
                                   "ALREADY PATCHED cursor.workbenchGlass.tamrelSubmitToAgent "
                                   "non-exact-current " +
                                       file.string();
  }
  EXPECT_TRUE(recognised);
}

TEST_F(WorkbenchCommands, Refusals) {
  const std::string bundle = testing::workbench_bundle();
  struct Case {
    std::string name;
    std::string text;
    std::function<void()> patch;
    std::string message;
  };
  // The doubled id is appended as bare words, which suffices because ids are counted as plain text
  // and not as registrations.
  const std::vector<Case> cases = {
      {"duplicate", bundle + "tamrelGetAgentMetadata;tamrelGetAgentMetadata",
       [&] { patch_get_agent_metadata_command(file, log); },
       "refusing duplicate tamrelGetAgentMetadata commands in " + file.string()},
      {"no anchor", "const x=1;", [&] { patch_submit_active_draft_command(file, log); },
       "could not find openAgentById command anchor in " + file.string()},
      {"no token",
       [&] {
         // The replaced name is 16 characters long, so this drops just its final "Id". Cursor's
         // call stays intact, and the patch gets past the anchor search and fails at the token.
         std::string t = bundle;
         t.replace(t.find("getActiveAgentId"), 16, "getActiveAgent");
         return t;
       }(),
       [&] { patch_get_active_agent_id_command(file, log); },
       "patch parser could not derive active Agent service token"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(message_of(c.patch), c.message) << c.name;
    // Even the token failure, which comes after the anchor was found, must leave the file
    // unchanged.
    EXPECT_EQ(read_file(file), c.text) << c.name;
  }
}

}  // namespace
}  // namespace tamrel

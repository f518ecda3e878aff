/*
 * Runs the bundle readers on short hand-written scripts and on the shared workbench fixture. The
 * table tests fold each result into one string: message_of gives the text of a raised error, or
 * "(nothing raised)", and in that case the outcome set inside the lambda is compared instead. One
 * expected column can therefore hold a found value, "none" or an error message.
 */
#include "installer/cursor/workbench_parsers.h"

#include <gtest/gtest.h>

#include "support/cursor_bundle_fixtures.h"
#include "support/installer_test_helpers.h"

namespace tamrel {
namespace {

using testing::message_of;

// A minimal memoised callback with handler hS and prompt reference pR. Its last character has to
// be the end of the hook, because the expected offsets are computed from its size.
const std::string kHook =
    "hS=useCb(()=>{if(busy.current)return;const d=pR.current?.getSubmitData?.();d&&sub(d)},"
    "[pR,sub]);";

TEST(WorkbenchParsers, FindsTheRegistrationWithItsRegistrarAndClose) {
  const std::string text = testing::workbench_bundle();
  const auto registration = find_command_registration(text, "openAgentById");
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->registrar, "Cmd.reg");
  EXPECT_EQ(text.substr(registration->call_start, 8), "Cmd.reg(");
  // call_close is the offset of the parenthesis itself, not the one after it.
  EXPECT_EQ(text.substr(registration->call_close, 3), ");\n");
  EXPECT_EQ(text[registration->descriptor_brace], '{');
  EXPECT_TRUE(registration->call_text.starts_with("Cmd.reg({id:\"openAgentById\""));
  EXPECT_TRUE(registration->call_text.ends_with("}})"));

  struct Case {
    std::string text;
    std::string outcome;  // registrar, "none" or the message
  };
  // Not a working command: the finder only looks for the two names in the call's text, so
  // mentioning them is enough.
  const std::string body =
      "{id:\"openAgentById\",run:()=>{getAgentHeader;\"selectAgentRequested\"}}";
  // The second case hides a parenthesis and an escaped quote in a quoted argument, neither of
  // which may end the call. In the fifth the second registration lacks the two names, so it does
  // not compete with the first. The last is never closed, and the search fails rather than
  // returning nothing.
  const std::vector<Case> cases = {
      {"a.b  (" + body + ")", "a.b  "},
      {"x=reg(" + body + ",\"a)\\\")\")", "reg"},
      {"reg( " + body + ")", "reg"},
      {"reg(" + body + ");reg(" + body + ")",
       "ambiguous openAgentById command registration candidates=2"},
      {"reg(" + body + ");reg({id:\"openAgentById\"})", "reg"},
      {"reg({x:\"openAgentById\"})", "none"},
      {"reg({\"id\":\"openAgentById\",getAgentHeader,selectAgentRequested})", "reg"},
      {"[(" + body + ")]",
       "patch parser could not derive Cursor command registrar before offset 1"},
      {"reg(" + body, "patch parser could not find matching call close at offset 0"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    const std::string message = message_of([&] {
      const auto found = find_command_registration(c.text, "openAgentById");
      outcome = found ? found->registrar : "none";
    });
    EXPECT_EQ(message == "(nothing raised)" ? outcome : message, c.outcome) << c.text;
  }
  // Offset 3 is the length of the text, so nothing is left to search.
  EXPECT_EQ(message_of([] { find_call_close("abc", 3); }),
            "patch parser could not find call open paren at offset 3");
}

TEST(WorkbenchParsers, ServiceTokens) {
  std::string many;
  // Repeats of one token are not an ambiguity.
  for (int i = 0; i < 10; ++i) many += "s.get(Act).getActiveAgentId();";
  EXPECT_EQ(derive_active_agent_service_token(many), "Act");
  EXPECT_EQ(
      message_of([] {
        derive_active_agent_service_token("get(A).getActiveAgentId();get(B).getActiveAgentId()");
      }),
      "patch parser found ambiguous active Agent service tokens count=2");
  EXPECT_EQ(message_of([] { derive_active_agent_service_token("get(A).getActive()"); }),
            "patch parser could not derive active Agent service token");

  // The first form wins even when the second matches earlier.
  EXPECT_EQ(derive_event_emitter_token("get(E2);return \"selectAgentRequested\";"
                                       "get(E1).emit({type:\"selectAgentRequested\"})"),
            "E1");
  EXPECT_EQ(derive_event_emitter_token("get(E2);return x.selectAgentRequested"), "E2");
  // A line break between the two parts keeps the second form from matching.
  EXPECT_EQ(
      message_of([] { derive_event_emitter_token("get(E2);return x\nselectAgentRequested"); }),
      "patch parser could not derive event emitter token");
  // Differing repository tokens are no error here, unlike active Agent tokens: the first one wins.
  EXPECT_EQ(derive_agent_repository_token("get(R1).getAgentHeader(a);get(R2).getAgentHeader(b)"),
            "R1");
}

TEST(WorkbenchParsers, SubmitHookCandidates) {
  const std::string trigger = "return{triggerSubmit:hS}";
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;  // "handler/ref@offset", "none" or the message
  };
  // Keeps the two hooks further apart than the 256 bytes a window reaches back. Closer together,
  // the second literal's window would find the first hook again and the pair would count as one.
  const std::string filler(3000, ' ');
  // "const " takes 6 bytes, so the insert offset is 6 plus the hook's size. With 4090 spaces, the
  // 4096 bytes searched after the hook end just after "return", before the trigger's name. The
  // second literal in the fourth case leads back to the same hook, which counts once.
  const std::vector<Case> cases = {
      {"hook and trigger", "const " + kHook + trigger, "hS/pR@" + std::to_string(6 + kHook.size())},
      {"no trigger", "const " + kHook + "return{triggerSubmit:x}", "none"},
      {"trigger beyond reach", "const " + kHook + std::string(4090, ' ') + trigger, "none"},
      {"two literals near one hook", "const " + kHook + "q.getSubmitData?.();" + trigger,
       "hS/pR@" + std::to_string(6 + kHook.size())},
      {"two hooks", "const " + kHook + trigger + filler + "const " + kHook + trigger,
       "ambiguous Cursor active draft submit hooks count=2"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    const std::string message = message_of([&] {
      const auto found = find_active_draft_submit_hook(c.text);
      outcome = found ? found->handler_token + "/" + found->prompt_ref_token + "@" +
                            std::to_string(found->insert_offset)
                      : "none";
    });
    EXPECT_EQ(message == "(nothing raised)" ? outcome : message, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace tamrel

/*
 * Exercises the two text edits behind the agent host patch: the wrapper put in front of the
 * session send, and the Copilot SDK client call that forwards `_meta`. The inputs are fixture
 * bundles and short hand-made strings, with wrappers or rewritten calls spliced in by plain string
 * edits. The state tables analyse a text first and then apply the patch to a copy, because apply
 * edits its argument in place. Results are compared with the whole expected text, and a repeated
 * apply must report "canonical" and change nothing.
 */
#include "installer/vscode/agent_host_patch.h"

#include <gtest/gtest.h>

#include "support/installer_test_helpers.h"
#include "support/vscode_bundle_fixtures.h"

namespace tamrel {
namespace {

using testing::message_of;

// The `applyMode(o),` prefix tells the live send apart from the fixture's other send anchor. The
// leading "return " is 7 characters long, the distance agent_host_with() skips.
constexpr std::string_view kLiveSend =
    "return await this.applyMode(o),await this._wrapper.session.send(";

// The bundle with `wrappers` placed where the patch puts its wrapper.
std::string agent_host_with(const std::string& wrappers) {
  std::string text = testing::agent_host_bundle();
  // Adding 7 steps over "return ", so a wrapper that ends in a comma becomes the first operand of
  // the returned comma expression, ahead of applyMode and the send. This relies on the fixture
  // containing kLiveSend.
  text.insert(text.find(kLiveSend) + 7, wrappers);
  return text;
}

// The one text that every start state made only of the patch's own wrappers must end up as: a
// single exact wrapper, whatever stood there before.
std::string patched_agent_host() {
  return agent_host_with(exact_session_wrapper());
}

// The opening `await` and the closing comma let the wrapper stand in front of another expression
// and finish before it starts. The empty `catch` matters as much: an error inside the `try` must
// not keep the chat message from being sent.
TEST(AgentHostPatch, ExactWrapperHasTheAgreedShape) {
  const std::string& wrapper = exact_session_wrapper();
  EXPECT_TRUE(wrapper.starts_with("await(async()=>{let tamrelMeta="));
  EXPECT_TRUE(wrapper.ends_with("})(),"));
  for (const char* part : {"setHostContext", "vscode_copilot_backed", "\"vscode-copilot\"",
                           "getMetadataObject({customTitle:!0})", "}catch{}"}) {
    EXPECT_NE(wrapper.find(part), std::string::npos) << part;
  }
}

TEST(AgentHostPatch, SendAnchorScores) {
  // With this padding the last row has `applyMode(` starting 2611 bytes before the anchor. Its
  // `prompt:e` starts 734 bytes after the anchor's start: 33 for the anchor, 1 for `r` and 700
  // blanks.
  const std::string far_before(2601, ' ');
  const std::string far_after(700, ' ');
  struct Case {
    std::string text;
    std::int32_t score;
    const char* reasons;
  };
  // A score is the sum of its reasons. `prompt-field` alone is worth 2, as the tie in the next
  // test shows, so in the second row the other two reasons share the remaining 2 of 4. The two
  // setHostContext rows show that this name earns its 2 points only together with
  // "vscode_copilot_backed".
  const Case cases[] = {
      {"return await this.applyMode(o),await this._wrapper.session.send({prompt:e,"
       "attachments:a?.length?a:void 0})",
       12, "applyMode-prefix,prompt-e,known-attachments"},
      {"this.applyMode(1);await this._wrapper.session.send({prompt:q,attachments:b})", 4,
       "near-applyMode,prompt-field,attachments-field"},
      {"await this._wrapper.session.send(r)", 0, ""},
      {"setHostContext;\"vscode_copilot_backed\";await this._wrapper.session.send(r)", 2,
       "existing-host-context"},
      {"setHostContext;await this._wrapper.session.send(r)", 0, ""},
      // Each window ends at its bound: a field just past it scores nothing.
      {"applyMode(" + far_before + "await this._wrapper.session.send(r" + far_after + "prompt:e", 0,
       ""},
  };
  for (const auto& c : cases) {
    const std::size_t at = c.text.find(kSessionSendAnchor);
    const SendAnchorCandidate candidate = score_send_anchor(c.text, at);
    EXPECT_EQ(candidate.score, c.score) << c.text.substr(0, 80);
    EXPECT_EQ(candidate.reasons, c.reasons) << c.text.substr(0, 80);
  }
  const std::string prefixed = "await this.applyMode(o),await this._wrapper.session.send(";
  // The prefix `await this.applyMode(o),` is 24 characters long, so the send starts at 24 while
  // the attach point moves back to 0. A wrapper placed there also runs before the mode is applied.
  EXPECT_EQ(score_send_anchor(prefixed, 24).attach, 0u);
}

TEST(AgentHostPatch, AnchorSelectionRefusesWhatItCannotRank) {
  VsCodeStructuralPatchResult none =
      analyze_normal_session_patch("let x=1;", exact_session_wrapper());
  EXPECT_EQ(none.state, "missing_target");
  EXPECT_EQ(none.detail, "send_anchor_count=0");
  EXPECT_EQ(none.offset, kNoOffset);
  // Where the analysis returns a state, apply throws, and its message joins that same state and
  // detail.
  std::string text = "let x=1;";
  EXPECT_EQ(message_of([&] { apply_normal_session_patch(text, exact_session_wrapper()); }),
            "VS Code normal-session send target missing_target: send_anchor_count=0");

  // The first statement is 33 + 10 + 2 = 45 characters long, which gives the second offset.
  // Neither send has an applyMode prefix, so attach equals offset, and equal scores of 2 leave
  // nothing to choose by.
  const std::string tie =
      "await this._wrapper.session.send({prompt:1});await this._wrapper.session.send({prompt:2})";
  const auto ambiguous = analyze_normal_session_patch(tie, exact_session_wrapper());
  EXPECT_EQ(ambiguous.state, "ambiguous");
  EXPECT_EQ(ambiguous.match_count, 2u);
  EXPECT_EQ(ambiguous.detail,
            "send_anchor_count=2 offset=0 attach=0 score=2 reasons=prompt-field offset=45 "
            "attach=45 score=2 reasons=prompt-field");

  // A lone anchor is selected whatever its score; two at score 0 are not.
  EXPECT_EQ(select_send_anchor("await this._wrapper.session.send(r)").state, "selected");
  EXPECT_EQ(select_send_anchor("await this._wrapper.session.send(a);await this._wrapper.session"
                               ".send(b)")
                .state,
            "ambiguous");

  // The strongest of two is chosen, and the detail lists it first.
  const auto selection = select_send_anchor(testing::agent_host_bundle());
  // An assertion that stops the test, because the lines below use an offset that is kNoOffset when
  // nothing was selected.
  ASSERT_TRUE(selection.selected);
  EXPECT_EQ(selection.reasons, "applyMode-prefix,prompt-e,known-attachments");
  EXPECT_TRUE(selection.detail.starts_with("send_anchor_count=2 offset=" +
                                           std::to_string(selection.offset)));
}

TEST(AgentHostPatch, WrapperKindsInFrontOfTheSend) {
  // Everything after the variable name is shared by the current and the legacy rows, so the name
  // in front, tamrelMeta or tamrelQuarnMeta, is all that decides which of the two a wrapper counts
  // as.
  const std::string async_body =
      "{};try{await this._wrapper.session.rpc.mcp.apps.setHostContext?.({context:m,p:"
      "\"vscode_copilot_backed\"})}catch{}})(),";
  // The same markers without the async function, the await and the closing comma. After `return `
  // this is a statement inside an expression, yet the patch must still recognise it as its own and
  // remove it.
  const std::string broken_body =
      "{};try{this._wrapper.session.rpc.mcp.apps.setHostContext({p:\"vscode_copilot_backed\"})}"
      "catch{}";
  // The two counts also give the expected totals: their sum is the number attached before the
  // patch and, unless the text was canonical, the number removed. For "legacy under exact" that is
  // 1 + 1 = 2 removed, after which one exact wrapper is attached.
  struct Case {
    const char* name;
    std::string wrappers;
    const char* analysis;
    std::uint64_t current;
    std::uint64_t legacy;
  };
  // An exact wrapper is canonical only when it stands alone. Beside a legacy one, or beside a
  // second copy of itself, the text still needs the patch, since each attached wrapper would run
  // before the send.
  const Case cases[] = {
      {"none", "", "needs_patch", 0, 0},
      {"current-exact", exact_session_wrapper(), "canonical", 1, 0},
      {"current-async", "await(async()=>{let tamrelMeta=" + async_body, "needs_patch", 1, 0},
      {"legacy-async", "await(async()=>{let tamrelQuarnMeta=" + async_body, "needs_patch", 0, 1},
      {"current-broken", "let tamrelMeta=" + broken_body, "needs_patch", 1, 0},
      {"legacy-broken", "let tamrelQuarnMeta=" + broken_body, "needs_patch", 0, 1},
      {"legacy under exact",
       "await(async()=>{let tamrelQuarnMeta=" + async_body + exact_session_wrapper(), "needs_patch",
       1, 1},
      {"exact twice", exact_session_wrapper() + exact_session_wrapper(), "needs_patch", 2, 0},
      // A broken wrapper without both markers is foreign code, not ours: it stays.
      {"foreign", "let tamrelMeta={};try{f()}catch{}", "needs_patch", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = agent_host_with(c.wrappers);
    const auto analysis = analyze_normal_session_patch(original, exact_session_wrapper());
    EXPECT_EQ(analysis.state, c.analysis);
    EXPECT_EQ(analysis.current_wrapper_count, c.current);
    EXPECT_EQ(analysis.legacy_wrapper_count, c.legacy);
    EXPECT_EQ(analysis.attached_wrapper_count, c.current + c.legacy);
    EXPECT_EQ(analysis.target, "await this._wrapper.session.send(");
    EXPECT_EQ(analysis.text_size, original.size());
    EXPECT_FALSE(analysis.changed);

    std::string text = original;
    const auto applied = apply_normal_session_patch(text, exact_session_wrapper());
    const bool was_canonical = std::string_view(c.analysis) == "canonical";
    EXPECT_EQ(applied.state, was_canonical ? "canonical" : "patched");
    EXPECT_EQ(applied.changed, !was_canonical);
    if (!was_canonical) {
      EXPECT_EQ(applied.wrappers_removed, c.current + c.legacy);
    }
    // Foreign code is kept in its place and the exact wrapper goes behind it, directly in front of
    // the applyMode and send pair.
    const std::string expected = c.name == std::string("foreign")
                                     ? agent_host_with(c.wrappers + exact_session_wrapper())
                                     : patched_agent_host();
    EXPECT_EQ(text, expected);
    EXPECT_EQ(applied.text_size, text.size());
    // The reported offset belongs to the edited text, where the insertion has moved the send. The
    // search starts at `applyMode(o),` so that it finds the live send and not the fixture's other
    // one.
    EXPECT_EQ(applied.offset, text.find(kSessionSendAnchor, text.find("applyMode(o),")));
    EXPECT_EQ(applied.current_wrapper_count, 1u);
    EXPECT_EQ(applied.attached_wrapper_count, 1u);
    EXPECT_TRUE(verify_normal_session_patch(text, exact_session_wrapper()));

    const std::string once = text;
    const auto second = apply_normal_session_patch(text, exact_session_wrapper());
    EXPECT_EQ(second.state, "canonical");
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(text, once);
  }
}

TEST(AgentHostPatch, DetailsNameEveryWrapper) {
  const std::string legacy =
      "await(async()=>{let tamrelQuarnMeta={};try{setHostContext(\"vscode_copilot_backed\")}"
      "catch{}})(),";
  const std::string original = agent_host_with(legacy);
  const auto analysis = analyze_normal_session_patch(original, exact_session_wrapper());
  const std::size_t start = original.find(legacy);
  // The detail gives each wrapper as kind[start,end) with byte offsets into the analysed text and
  // an exclusive end, so end minus start is the wrapper's length.
  EXPECT_TRUE(analysis.detail.ends_with(
      " attached_wrapper_count=1 current_wrapper_count=0 legacy_wrapper_count=1 "
      "attached_wrapper_count=1 wrapper=legacy-async[" +
      std::to_string(start) + "," + std::to_string(start + legacy.size()) + "]"))
      << analysis.detail;

  std::string text = original;
  const auto applied = apply_normal_session_patch(text, exact_session_wrapper());
  // The counts describe the text after the edit while wrappers_removed describes the one before:
  // one legacy wrapper went out and one current wrapper is attached now.
  EXPECT_TRUE(
      applied.detail.ends_with(" attached_wrapper_count=1 current_wrapper_count=1 "
                               "legacy_wrapper_count=0 wrappers_removed=1"))
      << applied.detail;
  // For a canonical text the detail stops at the blank after the legacy count, with no list of
  // wrappers behind it.
  EXPECT_TRUE(analyze_normal_session_patch(text, exact_session_wrapper())
                  .detail.ends_with("legacy_wrapper_count=0 "));
}

TEST(AgentHostPatch, WrapperRecognitionStaysInItsWindow) {
  // An async wrapper whose opening lies more than 2600 bytes before the send is not attached.
  const std::string far_wrapper = "await(async()=>{let tamrelMeta={};" + std::string(2600, ' ') +
                                  "try{setHostContext(\"vscode_copilot_backed\")}catch{}})(),";
  const std::string text = far_wrapper + "await this._wrapper.session.send(r)";
  EXPECT_FALSE(find_wrapper_ending_at(text, far_wrapper.size(), exact_session_wrapper()));
  // An end beyond the text is answered with no match instead of being read.
  EXPECT_FALSE(find_wrapper_ending_at(text, text.size() + 1, exact_session_wrapper()));
  // The trailing "x" shows that the match is judged at `end` and not at the end of the text. The
  // text is a temporary, but the match owns its `kind` string and holds no view, so it stays
  // usable after this statement.
  const auto near = find_wrapper_ending_at(exact_session_wrapper() + "x",
                                           exact_session_wrapper().size(), exact_session_wrapper());
  ASSERT_TRUE(near);
  EXPECT_TRUE(near->exact);
  EXPECT_EQ(near->kind, "current-exact");
}

// Builds the expected patched bundle by hand. The name `o` is the fourth parameter of the
// fixture's callMcpAppTool. The added spread yields `{}` when `o` is missing or has no `_meta`, so
// such a call passes the same argument as before.
std::string sdk_patched() {
  std::string text = testing::copilot_sdk_bundle();
  const std::string old_call =
      "try{return r=await c.callTool({name:t,...a!==void 0?{arguments:a}:{}}),r}";
  text.replace(text.find(old_call), old_call.size(),
               "try{return r=await c.callTool({name:t,...a!==void 0?{arguments:a}:{},...(o&&o._"
               "meta!==void 0?{_meta:o._meta}:{})}),r}");
  return text;
}

TEST(AgentHostPatch, ClientCallStates) {
  const std::string one = testing::copilot_sdk_bundle();
  const std::string patched = sdk_patched();
  // A second call site with other variable names throughout, so it counts only if calls are
  // matched by their shape and not by the fixture's names.
  const std::string old_site =
      "try{return q=await k.callTool({name:n,...b!==void 0?{arguments:b}:{}}),q}";
  const std::string new_site =
      "try{return q=await k.callTool({name:n,...b!==void 0?{arguments:b}:{},...(p&&p._meta!==void "
      "0?{_meta:p._meta}:{})}),q}";
  // detail_start ends before the offset's number, which depends on the fixture, and apply_error is
  // likewise compared as a prefix.
  struct Case {
    const char* name;
    std::string text;
    const char* state;
    std::string detail_start;
    const char* apply_error;  // empty: apply succeeds
  };
  // The state follows from the old and new match counts: 1/0 needs the patch, 0/1 is canonical,
  // 1/1 is mixed, two of one kind are ambiguous and 0/0 is a missing target. The last three rows
  // are 1/0 as well, but no fourth parameter name can be derived, which makes them unsupported.
  const Case cases[] = {
      {"unpatched", one, "needs_patch",
       "old_matches=1 new_matches=0 return_var=r client_var=c tool_name_var=t arguments_var=a "
       "options_var=o offset=",
       ""},
      {"canonical", patched, "canonical",
       "old_matches=0 new_matches=1 return_var=r client_var=c tool_name_var=t arguments_var=a "
       "options_var=o offset=",
       ""},
      {"mixed", patched + old_site, "mixed_state", "old_matches=1 new_matches=1",
       "VS Code MCP Apps client call mixed old/new state: old_matches=1 new_matches=1"},
      {"two new", patched + new_site, "ambiguous", "old_matches=0 new_matches=2",
       "VS Code MCP Apps client call already-patched state is ambiguous: old_matches=0 "
       "new_matches=2"},
      {"two old", one + old_site, "ambiguous", "old_matches=2 new_matches=0",
       "VS Code MCP Apps client call old state is ambiguous: old_matches=2 new_matches=0"},
      {"none", "let x=1;", "missing_target", "old_matches=0 new_matches=0",
       "VS Code MCP Apps client call target missing: old_matches=0 new_matches=0"},
      {"three parameters", testing::copilot_sdk_bundle("e,t,a"), "unsupported",
       "old_matches=1 new_matches=0 return_var=r client_var=c tool_name_var=t arguments_var=a "
       "options_var= offset=",
       "VS Code MCP Apps client call unsupported: "},
      // A call of the method (after a ".") is not its definition.
      {"only a call", "x.callMcpAppTool(e,t,a,o){" + old_site, "unsupported", "old_matches=1",
       "VS Code MCP Apps client call unsupported: "},
      {"fourth is no name", testing::copilot_sdk_bundle("e,t,a,{o}"), "unsupported",
       "old_matches=1", "VS Code MCP Apps client call unsupported: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto analysis = analyze_mcp_apps_client_call(c.text);
    EXPECT_EQ(analysis.state, c.state);
    EXPECT_TRUE(analysis.detail.starts_with(c.detail_start)) << analysis.detail;
    EXPECT_EQ(analysis.target, "sdk.mcpApps.clientCall");
    std::string text = c.text;
    const std::string error = message_of([&] { apply_mcp_apps_client_call_patch(text); });
    // Both rows without an error must end in the same text: the unpatched bundle is edited into it
    // and the canonical one already is it.
    if (std::string_view(c.apply_error).empty()) {
      EXPECT_EQ(error, "(nothing raised)");
      EXPECT_EQ(text, patched);
    } else {
      EXPECT_TRUE(error.starts_with(c.apply_error)) << error;
    }
  }
  const auto unsupported = analyze_mcp_apps_client_call(testing::copilot_sdk_bundle("e,t,a"));
  EXPECT_TRUE(
      unsupported.detail.ends_with(" reason=could_not_derive_callMcpAppTool_options_parameter"));
  // With one match of each form there is no single match to describe, so the detail holds the
  // counts and no variable names.
  EXPECT_EQ(analyze_mcp_apps_client_call(patched + old_site).detail, "old_matches=1 new_matches=1");

  std::string text = one;
  const auto applied = apply_mcp_apps_client_call_patch(text);
  EXPECT_EQ(applied.state, "patched");
  EXPECT_TRUE(applied.changed);
  EXPECT_EQ(applied.match_count, 1u);
  // The replacement starts where the old call started, so this offset is the same before and after
  // the edit.
  EXPECT_EQ(applied.offset, text.find("try{return r="));
  EXPECT_EQ(applied.text_size, text.size());
  EXPECT_TRUE(verify_mcp_apps_client_call_patch(text));
  const auto again = apply_mcp_apps_client_call_patch(text);
  EXPECT_EQ(again.state, "canonical");
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(text, patched);
}

TEST(AgentHostPatch, OptionsParameterOfTheNearestDefinition) {
  const std::string call =
      "try{return r=await c.callTool({name:t,...a!==void 0?{arguments:a}:{}}),r}";
  // The nearest definition with four names wins over an earlier one; blanks are trimmed.
  const std::string text =
      "callMcpAppTool(a,b,c,first){}function callMcpAppTool( e , t ,a, $o ,x)"
      "\n {" +
      call;
  // Five parameters with uneven blanks and a line break before the brace: the fourth is taken, not
  // the last, and `$` is accepted in a name.
  EXPECT_EQ(derive_call_mcp_app_tool_options_parameter(text, text.find("try{")), "$o");
  // The nearest has three parameters: the earlier definition with four is used.
  const std::string fallback = "callMcpAppTool(a,b,c,first){}callMcpAppTool(e,t,a){" + call;
  EXPECT_EQ(derive_call_mcp_app_tool_options_parameter(fallback, fallback.find("try{")), "first");
  // Nothing stands before position 0, so there is no definition to find.
  EXPECT_FALSE(derive_call_mcp_app_tool_options_parameter(call, 0));
  // The empty piece between the two commas is kept. Dropping it would move `c` from the fourth
  // place to the third and make a later lookup by position pick the wrong name.
  EXPECT_EQ(split_parameter_list(" a ,b,,\tc "), (std::vector<std::string>{"a", "b", "", "c"}));
  // A default match has an empty options_var, and building from it must throw instead of producing
  // a call with a hole where the name belongs.
  EXPECT_EQ(message_of([] { build_patched_client_call(ClientCallMatch{}); }),
            "VS Code MCP Apps client call patch could not derive options/meta parameter");
}

}  // namespace
}  // namespace tamrel

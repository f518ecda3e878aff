/*
 * Checks that the hand-written matchers find exactly what their ECMAScript patterns find, using
 * std::regex as the reference on short texts. Each text in a table goes through both engines as it
 * stands, doubled, and in 48 mutated variants; both match lists are rendered to strings and
 * compared. No expected matches are written down for the table, so a matcher and its pattern have
 * to change together. Two smaller tests pin what the table leaves out: searching from a given
 * offset, and a parameter name containing "$".
 */
#include "installer/patching/bundle_expressions.h"

#include <random>
#include <regex>

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// Holds a plain pointer to the expression, so whatever it points at must outlive the table. The
// name serves only to label a failure.
struct ExpressionCase {
  const char* name;
  const BundleExpression* expression;
  std::vector<std::string> texts;  // matching texts and near misses
};

// Reference result in the same ExpressionMatch form that all_matches returns. Captures are copied
// out as strings, so the result does not depend on `text` afterwards.
std::vector<ExpressionMatch> regex_matches(const BundleExpression& expression,
                                           const std::string& text) {
  const std::regex pattern(expression.pattern, std::regex::ECMAScript);
  std::vector<ExpressionMatch> matches;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    ExpressionMatch match;
    match.position = static_cast<std::size_t>(it->position(0));
    match.length = static_cast<std::size_t>(it->length(0));
    // Starts at 1 because regex group 0 is the whole match, already kept as position and length;
    // capture 1 thus lands in groups[0].
    for (std::size_t g = 1; g < it->size(); ++g) {
      if ((*it)[g].matched) {
        match.groups.emplace_back((*it)[g].str());
      } else {
        // A capture that took no part still gets an entry, otherwise later captures would shift
        // down one index. It also stays distinct from a capture that matched the empty string.
        match.groups.emplace_back(std::nullopt);
      }
    }
    matches.push_back(std::move(match));
  }
  return matches;
}

// Renders position, length and captures so that one string comparison covers them all and a
// failure is readable. A match at 4 of length 7 with captures "a" and none gives "[4+7 'a' -]",
// while an empty capture shows as ''.
std::string describe(const std::vector<ExpressionMatch>& matches) {
  std::string out;
  for (const auto& m : matches) {
    out += "[" + std::to_string(m.position) + "+" + std::to_string(m.length);
    for (const auto& g : m.groups) out += g ? " '" + *g + "'" : std::string(" -");
    out += "]";
  }
  return out.empty() ? "(none)" : out;
}

// ASSERT_EQ needs a void function and returns only from this helper, so after a mismatch the
// calling loop still goes on to the remaining texts and variants.
void expect_same_as_regex(const char* name, const BundleExpression& expression,
                          const std::string& text) {
  const auto expected = regex_matches(expression, text);
  const auto actual = all_matches(expression, text);
  ASSERT_EQ(describe(actual), describe(expected)) << name << " over: " << text;
}

// Single-byte deletions, insertions and replacements, drawn with a fixed seed: the bytes that
// end identifiers, lines and calls are where a hand matcher goes wrong.
std::vector<std::string> near_misses(const std::string& text, std::mt19937& random) {
  static const std::string kBytes = " \n\r\t)(}{,.:;$_9aZ\"'";
  std::vector<std::string> variants;
  // The upper bound is inclusive, so `at` can equal the text's size. That lets an insertion append
  // at the very end; deletion and replacement have no byte there and leave the variant equal to
  // the text.
  std::uniform_int_distribution<std::size_t> position(0, text.size());
  std::uniform_int_distribution<std::size_t> byte(0, kBytes.size() - 1);
  // The kinds rotate with i % 3, giving 16 tries of each among the 48.
  for (int i = 0; i < 48; ++i) {
    std::string variant = text;
    const std::size_t at = position(random);
    switch (i % 3) {
      case 0:
        if (at < variant.size()) variant.erase(at, 1);
        break;
      case 1:
        variant.insert(at, 1, kBytes[byte(random)]);
        break;
      default:
        if (at < variant.size()) variant[at] = kBytes[byte(random)];
        break;
    }
    variants.push_back(std::move(variant));
  }
  return variants;
}

TEST(BundleExpressions, MatchLikeTheirExpressionsOverMatchesAndNearMisses) {
  // Stops before the closing brace so that the entries can add their own endings: "})" alone, a
  // composerId read from r, or one read from q, a different object than the other arguments use.
  const std::string forwarding =
      "this.connectionManager.callTool(r.identifier,r.toolName,r.args,{toolCallId:r.toolCallId,"
      "useLeaseElicitation:r.useLeaseElicitation,correlationId:r.correlationId,callerWindowId:r."
      "callerWindowId,callerWorkspaceId:r.callerWorkspaceId";
  const std::string spaced_forwarding =
      "this.connectionManager.callTool( $r .identifier , $r.toolName,\n$r.args, { toolCallId : "
      "$r.toolCallId, useLeaseElicitation:$r.useLeaseElicitation ,correlationId:$r."
      "correlationId,callerWindowId:$r.callerWindowId,callerWorkspaceId :$r.callerWorkspaceId";
  // The table keeps addresses, and these expressions are returned by value for each parameter, so
  // they need named locals that live until the loop is done. The other entries point at references
  // their functions return.
  const BundleExpression mapped_e = mapped_tool_name_expression("e");
  const BundleExpression mapped_long = mapped_tool_name_expression("toolName");
  const std::vector<ExpressionCase> cases = {
      {"active agent",
       &active_agent_expression(),
       {"x=e.get(Ab$1).getActiveAgentId();y=e.get(Ab$1).getActiveAgentId()",
        "budget(q).getActiveAgentId();get().getActiveAgentId();get(a b).getActiveAgentId()"}},
      {"emitter 1",
       &event_emitter_expression_1(),
       {"n.get(Em).emit({type:\"selectAgentRequested\",payload:{}});get(X).emit({type:'x'})"}},
      {"emitter 2",
       &event_emitter_expression_2(),
       {"const q=t.get(Em2);return q.fire(\"selectAgentRequested\");get(B);return "
        "1;\"selectAgentRequested\"\nget(C);return selectAgentRequested",
        "get(D);return x\nselectAgentRequested;get(E);return \rselectAgentRequested"}},
      {"repository",
       &agent_repository_expression(),
       {"a.get(Rp).getAgentHeader(id),b.get(Rq).getAgentHeader(x)", "get(Rp).getAgentHeaders"}},
      {"submit hook",
       &submit_hook_expression(),
       {"const hS=Fe(()=>{if(bz.current)return;const d=pR.current?.getSubmitData?.();d&&sub(d)},"
        "[pR,sub]);",
        "a9=$b(()=>{if(c.current)return;const dd=e.current?.getSubmitData?.();dd&&f(dd)},[e,f]);"
        "x=y(()=>{if(c.current)return;const d=e.current?.getSubmitData?.();d&&f(g)},[e,f]);"}},
      {"tool-service forwarding",
       &tool_service_forwarding_expression(),
       {forwarding + "})", forwarding + ",composerId:r.composerId})",
        spaced_forwarding + " ,\tcomposerId : $r.composerId }\n)", spaced_forwarding + " } )",
        forwarding + ",composerId:q.composerId})"}},
      {"tool-service check",
       &tool_service_forwarding_check_expression(),
       {forwarding + ",composerId:r.composerId})",
        spaced_forwarding + " ,\tcomposerId : $r.composerId }\n)",
        forwarding + "})" + forwarding + ",composerId :r.composerId})",
        "this.connectionManager.callTool(a.identifier,composerId:a.composerId}x)"}},
      {"definition",
       &call_tool_for_ui_definition_expression(),
       {"async callToolForUI(e,t,n,i){return 1}",
        "async  callToolForUI ( e , t,\nn,i , tamrelComposerId ) {x}",
        "async callToolForUI(e,t,n){}asynccallToolForUI(e,t,n,i){}"}},
      {"caller",
       &call_tool_for_ui_caller_expression(),
       {"await this.x.callToolForUI(a,b,r.toolCallId,c)",
        "9ab.callToolForUI( a , b , r.toolCallId , c , r.composerId )",
        "x.callToolForUI(a,b,r.toolCallId,c,q.composerId);9.callToolForUI(a,b,r.toolCallId,c)"}},
      {"mapped tool name (e)",
       &mapped_e,
       {"const m=this.deps.toolNameMap.get(e)||e;const n = this.deps.toolNameMap.get( e ) || e ;",
        "const m=this.deps.toolNameMap.get(ex)||e;const\tk=this.deps.toolNameMap.get(e)||e;"}},
      {"mapped tool name (toolName)",
       &mapped_long,
       {"const m=this.deps.toolNameMap.get(toolName)||toolName;"}},
      {"progress token",
       &progress_token_meta_expression(),
       {"_meta:{progressToken:1},_meta :\n{ progressToken : 2}", "_meta:{progress:1}"}},
      {"client call",
       &client_call_unpatched_expression(),
       {"try{return r=await c.callTool({name:t,...a!==void 0?{arguments:a}:{}}),r}",
        "try{return r=await c.callTool({name:t,...a!==void 0?{arguments:b}:{}}),r}"}},
      {"client call patched",
       &client_call_patched_expression(),
       {"try{return r=await c.callTool({name:t,...a!==void 0?{arguments:a}:{},...(o&&o._meta!=="
        "void 0?{_meta:o._meta}:{})}),r}"}},
  };
  // One generator runs through the whole table, so adding or reordering a text changes the
  // variants drawn for those after it. The seed repeats a run with the same standard library; how
  // uniform_int_distribution maps the draws is left to each library.
  std::mt19937 random(49);
  for (const auto& c : cases) {
    for (const auto& text : c.texts) {
      expect_same_as_regex(c.name, *c.expression, text);
      // Doubling makes the search resume after a first match and also tests the seam, where the
      // last bytes of one copy meet the first bytes of the next.
      expect_same_as_regex(c.name, *c.expression, text + text);
      for (const auto& variant : near_misses(text, random)) {
        expect_same_as_regex(c.name, *c.expression, variant);
      }
    }
  }
}

// The start offset may fall inside an identifier: the search then takes the rest of it as the name
// instead of skipping to the next whole one.
TEST(BundleExpressions, SearchStartsWhereAsked) {
  const std::string text =
      "aa=bb(()=>{if(c.current)return;const d=e.current?.getSubmitData?.();"
      "d&&f(d)},[e,f]);";
  const auto whole = first_match(submit_hook_expression(), text, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->group(1), "aa");
  const auto later = first_match(submit_hook_expression(), text, 1);
  ASSERT_TRUE(later);
  // Positions count from the start of the text, not from the offset searched from, which would
  // give 0 here.
  EXPECT_EQ(later->position, 1u);
  EXPECT_EQ(later->group(1), "a");
  // From 2 the text begins at "=", so no name is left before the first assignment, and the later
  // "d=" is not followed by a call taking an arrow function.
  EXPECT_FALSE(first_match(submit_hook_expression(), text, 2));
}

// In an ECMAScript pattern a bare "$" asserts the end of input, so "$e" used unescaped could not
// match the literal parameter name.
TEST(BundleExpressions, ParameterWithDollarIsMatchedAsWritten) {
  const std::string text = "const m=this.deps.toolNameMap.get($e)||$e;";
  const auto match = first_match(mapped_tool_name_expression("$e"), text);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group(1), "m");
}

}  // namespace
}  // namespace tamrel

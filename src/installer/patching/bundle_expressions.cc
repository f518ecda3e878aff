/*
 * Finds fixed shapes of JavaScript in a bundle's text and reports where a match starts, how long
 * it is and what its groups captured. Each expression pairs a pattern string with a hand-written
 * search that accepts the same text; the search never reads the pattern, so the two must be
 * changed together. first_match runs one search from an offset, and all_matches repeats it from
 * the end of the previous match. A search looks for a fixed anchor with find and then has a Reader
 * check the text around it. Expressions that take no argument are built on first use and shared by
 * reference.
 */
#include "installer/patching/bundle_expressions.h"

namespace tamrel {

namespace {

// These classes go only into the pattern strings. The Reader applies the same sets through
// is_run_byte and is_digit, so a change here needs the same change there.
constexpr std::string_view kIdent = "[A-Za-z_$][A-Za-z0-9_$]*";
constexpr std::string_view kRun = "[A-Za-z0-9_$]+";

// The bytes that may continue a name. Whether one may also begin a name is decided in
// Reader::ident, which turns digits away.
bool is_run_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// The bytes of the standard library's "\s" over chars in the classic locale.
bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one attempt forward. Every quantifier of these expressions is followed by a byte it
// cannot consume, so the greedy reading is the only one and no step backtracks.
class Reader {
 public:
  // pos may not lie beyond the end of the text, since substr throws there. Callers pass positions
  // that find returned, or ones reached by stepping over bytes of the text. All groups start out
  // unset.
  Reader(std::string_view text, std::size_t pos, std::size_t groups)
      : text_(text), pos_(pos), groups_(groups) {}

  std::size_t pos() const { return pos_; }
  // Takes the reader back to a saved position, or forward to one found by other means. Captured
  // groups keep their values.
  void set_pos(std::size_t pos) { pos_ = pos; }

  // Moves only when the whole literal is there. In a chain of these calls the first failure stops
  // the rest and leaves the position behind the last part that matched, so a caller that wants to
  // try something else has to restore it.
  bool lit(std::string_view literal) {
    if (text_.substr(pos_).starts_with(literal)) {
      pos_ += literal.size();
      return true;
    }
    return false;
  }
  void ws() {
    while (pos_ < text_.size() && is_space_byte(text_[pos_])) ++pos_;
  }
  // The "\s+" form: it fails where no blank stands, which keeps "asynccallToolForUI" from being
  // read as two words.
  bool ws1() {
    const std::size_t start = pos_;
    ws();
    return pos_ > start;
  }
  // [A-Za-z_$][A-Za-z0-9_$]*
  bool ident(std::size_t group) {
    // A name may not begin with a digit; run below accepts one, so "7f" is a run but not an
    // identifier.
    if (pos_ >= text_.size() || !is_run_byte(text_[pos_]) || is_digit(text_[pos_])) return false;
    return capture_run(group);
  }
  // [A-Za-z0-9_$]+
  bool run(std::size_t group) {
    if (pos_ >= text_.size() || !is_run_byte(text_[pos_])) return false;
    return capture_run(group);
  }
  bool backref(std::size_t group) {
    // An unset group matches the empty text, as in ECMAScript expressions. A captured one matches
    // as a prefix only: with "t" captured, the "t" of "tool" passes, and it is the literal read
    // next that rejects the longer name.
    const auto& captured = groups_[group - 1];
    return lit(captured ? std::string_view(*captured) : std::string_view());
  }
  void clear(std::size_t group) { groups_[group - 1].reset(); }

  ExpressionMatch finish(std::size_t start) {
    // The groups are moved out, so the reader cannot be used after this. The second value is a
    // length, not an end position.
    return ExpressionMatch{start, pos_ - start, std::move(groups_)};
  }

 private:
  // Both callers have checked the first byte, so a captured text is never empty. Group 0 would
  // read the run without storing it.
  bool capture_run(std::size_t group) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_run_byte(text_[pos_])) ++pos_;
    if (group != 0) groups_[group - 1] = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  std::string_view text_;
  std::size_t pos_;
  std::vector<std::optional<std::string>> groups_;
};

using Attempt = std::function<std::optional<ExpressionMatch>(std::string_view, std::size_t)>;

// For expressions that begin with a fixed literal: every occurrence is a start to try.
ExpressionSearch literal_led(std::string literal, Attempt attempt) {
  // The search owns its literal and its attempt, so it stays valid after the arguments of this
  // call are gone.
  return [literal = std::move(literal), attempt = std::move(attempt)](
             std::string_view text, std::size_t from) -> std::optional<ExpressionMatch> {
    for (std::size_t at = text.find(literal, from); at != std::string_view::npos;
         at = text.find(literal, at + 1)) {
      // Starts are tried from left to right, so the first success is the leftmost match. After a
      // failure the next try begins one byte further on, not behind the literal, so overlapping
      // occurrences are not lost.
      if (auto match = attempt(text, at)) return match;
    }
    return std::nullopt;
  };
}

// "get\((RUN)\)" followed by a fixed tail.
ExpressionSearch service_call(std::string tail) {
  return literal_led("get(",
                     [tail = std::move(tail)](std::string_view text,
                                              std::size_t at) -> std::optional<ExpressionMatch> {
                       Reader r(text, at, 1);
                       // In "this.get(ab).getActiveAgentId()" the attempt starts at 5, takes "ab"
                       // as group 1 and ends after the 19 bytes of the tail: start 5, length 4 + 2
                       // + 1 + 19 = 26. Nothing is asked of the byte before "get(", so a longer
                       // word ending in "get" matches from its last three letters.
                       if (r.lit("get(") && r.run(1) && r.lit(")") && r.lit(tail))
                         return r.finish(at);
                       return std::nullopt;
                     });
}

// groups has to equal both the number of capturing parentheses in the pattern and the count that
// the search gives its Reader, because group numbers index that vector directly.
BundleExpression make(std::string pattern, std::size_t groups, ExpressionSearch search) {
  return BundleExpression{std::move(pattern), groups, std::move(search)};
}

// Puts a class into capturing parentheses, so each use adds one group to the pattern; the back
// references count them from the left.
std::string cap(std::string_view cls) {
  return "(" + std::string(cls) + ")";
}

}  // namespace

std::string ExpressionMatch::group(std::size_t number) const {
  // Groups count from 1, and 0 does not stand for the whole match. An empty result means an unset
  // or unknown group, since captured texts are never empty.
  if (number == 0 || number > groups.size() || !groups[number - 1]) return {};
  return *groups[number - 1];
}

std::optional<ExpressionMatch> first_match(const BundleExpression& expression,
                                           std::string_view text, std::size_t from) {
  // An offset equal to the size is let through and simply finds nothing.
  if (from > text.size()) return std::nullopt;
  return expression.search(text, from);
}

std::vector<ExpressionMatch> all_matches(const BundleExpression& expression, std::string_view text,
                                         std::size_t limit) {
  std::vector<ExpressionMatch> matches;
  std::size_t from = 0;
  // The matches do not overlap, and a limit of 0 returns none without searching.
  while (matches.size() < limit) {
    auto match = first_match(expression, text, from);
    // The end of this match is the next starting offset. The searches that walk backwards stop at
    // that offset, so they cannot reach into text that has already been matched.
    if (!match) break;
    // No expression here matches the empty text, so every search moves on.
    from = match->end();
    matches.push_back(std::move(*match));
  }
  return matches;
}

const BundleExpression& active_agent_expression() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together, and the reference stays valid from then on.
  static const BundleExpression e = make("get\\(" + cap(kRun) + "\\)\\.getActiveAgentId\\(\\)", 1,
                                         service_call(".getActiveAgentId()"));
  return e;
}

const BundleExpression& event_emitter_expression_1() {
  // Ends behind the event's type, so whatever properties follow in the object are neither checked
  // nor part of the match.
  static const BundleExpression e =
      make("get\\(" + cap(kRun) + "\\)\\.emit\\(\\{type:\"selectAgentRequested\"", 1,
           service_call(".emit({type:\"selectAgentRequested\""));
  return e;
}

const BundleExpression& event_emitter_expression_2() {
  // ".*" stops at a line break and takes the last "selectAgentRequested" of the line: the end
  // of the line and that last occurrence are kept for the next start on the same line.
  static const BundleExpression e =
      make("get\\(" + cap(kRun) + "\\);return .*selectAgentRequested", 1,
           [](std::string_view text, std::size_t from) -> std::optional<ExpressionMatch> {
             constexpr std::string_view kWord = "selectAgentRequested";
             // These three values hold for one call of the search. They spare later starts on the
             // same line a second scan; otherwise a bundle with many starts on one very long line
             // would be scanned from each of them to its end.
             std::size_t line_end = std::string_view::npos;  // unknown yet
             std::size_t line_start = 0;
             std::size_t last_word = std::string_view::npos;
             for (std::size_t at = text.find("get(", from); at != std::string_view::npos;
                  at = text.find("get(", at + 1)) {
               Reader r(text, at, 1);
               // A start that fails here leaves the cached line alone, so the next one can still
               // use it.
               if (!(r.lit("get(") && r.run(1) && r.lit(");return "))) continue;
               const std::size_t rest = r.pos();
               // A start behind the cached line end lies on another line, so the end and the last
               // word are looked up again.
               if (line_end == std::string_view::npos || rest > line_end || rest < line_start) {
                 line_start = rest;
                 line_end = text.find_first_of("\r\n", rest);
                 if (line_end == std::string_view::npos) line_end = text.size();
                 const std::string_view line = text.substr(rest, line_end - rest);
                 const std::size_t found = line.rfind(kWord);
                 // rfind counts from the start of the line view, so rest is added to get a
                 // position in the text.
                 last_word = found == std::string_view::npos ? found : rest + found;
               }
               // The word must begin at or after rest. One that stands earlier on the line belongs
               // to starts before this one and cannot complete this match.
               if (last_word == std::string_view::npos || last_word < rest) continue;
               // In "get(a);return x.selectAgentRequested,y.selectAgentRequested" rest is 14 and
               // the words stand at 16 and 39. The match takes the later one and ends at 39 + 20 =
               // 59.
               r.set_pos(last_word + kWord.size());
               return r.finish(at);
             }
             return std::nullopt;
           });
  return e;
}

const BundleExpression& agent_repository_expression() {
  static const BundleExpression e =
      make("get\\(" + cap(kRun) + "\\)\\.getAgentHeader\\(", 1, service_call(".getAgentHeader("));
  return e;
}

const BundleExpression& submit_hook_expression() {
  // The match starts at the identifier run before "=<run>(()=>{if(", so it is found from that
  // fixed text backwards.
  static const BundleExpression e =
      make(cap(kRun) + "=" + cap(kRun) + "\\(\\(\\)=>\\{if\\(" + cap(kRun) +
               "\\.current\\)return;const " + cap(kRun) + "=" + cap(kRun) +
               "\\.current\\?\\.getSubmitData\\?\\.\\(\\);\\4&&" + cap(kRun) +
               "\\(\\4\\)\\},\\[\\5,\\6\\]\\);",
           6, [](std::string_view text, std::size_t from) -> std::optional<ExpressionMatch> {
             // The pattern begins with a run, which gives find nothing fixed to look for, so the
             // search uses the first literal text that stands behind two runs.
             constexpr std::string_view kAnchor = "(()=>{if(";
             for (std::size_t at = text.find(kAnchor, from); at != std::string_view::npos;
                  at = text.find(kAnchor, at + 1)) {
               // Walks back over the run in front of the anchor, which will be group 2, but never
               // past from.
               std::size_t memo_start = at;
               while (memo_start > from && is_run_byte(text[memo_start - 1])) --memo_start;
               // Needs a run that is not empty and a "=" before it that still lies inside the
               // searched range. The test against from comes before the access, so the index
               // cannot fall below zero.
               if (memo_start == at || memo_start <= from || text[memo_start - 1] != '=') continue;
               const std::size_t name_end = memo_start - 1;
               // A second walk back, now over the run on the left of the "=", gives the start of
               // the match and group 1.
               std::size_t start = name_end;
               while (start > from && is_run_byte(text[start - 1])) --start;
               if (start == name_end) continue;
               // The walk back only found the start. The whole form is then read forwards from
               // there, which also fills groups 1 and 2. In "s=u(()=>{if(b.current)return;const
               // d=i.current?.getSubmitData?.();d&&c(d)},[i,c]);" the groups become s, u, b, d, i
               // and c.
               Reader r(text, start, 6);
               if (r.run(1) && r.lit("=") && r.run(2) && r.lit(kAnchor) && r.run(3) &&
                   r.lit(".current)return;const ") && r.run(4) && r.lit("=") && r.run(5) &&
                   r.lit(".current?.getSubmitData?.();") && r.backref(4) && r.lit("&&") &&
                   r.run(6) && r.lit("(") && r.backref(4) && r.lit(")},[") && r.backref(5) &&
                   r.lit(",") && r.backref(6) && r.lit("]);")) {
                 return r.finish(start);
               }
             }
             return std::nullopt;
           });
  return e;
}

// Matches the call only when one and the same name supplies the forwarded values: group 1 is taken
// before ".identifier" and compared again at each later member. The order of the members is fixed,
// while blanks may stand around the commas and colons. The last member, composerId, may be absent.
const BundleExpression& tool_service_forwarding_expression() {
  static const BundleExpression e = make(
      "this\\.connectionManager\\.callTool\\(\\s*(" + std::string(kIdent) +
          ")\\.identifier\\s*,\\s*\\1\\.toolName\\s*,\\s*\\1\\.args\\s*,\\s*\\{\\s*toolCallId\\s*:"
          "\\s*\\1\\.toolCallId\\s*,\\s*useLeaseElicitation\\s*:\\s*\\1\\.useLeaseElicitation\\s*,"
          "\\s*correlationId\\s*:\\s*\\1\\.correlationId\\s*,\\s*callerWindowId\\s*:\\s*\\1\\."
          "callerWindowId\\s*,\\s*callerWorkspaceId\\s*:\\s*\\1\\.callerWorkspaceId"
          "(?:\\s*,\\s*composerId\\s*:\\s*\\1\\.composerId)?\\s*\\}\\s*\\)",
      1,
      literal_led("this.connectionManager.callTool(",
                  [](std::string_view text, std::size_t at) -> std::optional<ExpressionMatch> {
                    Reader r(text, at, 1);
                    // `key:\s*R.key` with blanks allowed around the colon.
                    auto member = [&r](std::string_view key) {
                      if (!r.lit(key)) return false;
                      r.ws();
                      if (!r.lit(":")) return false;
                      r.ws();
                      return r.backref(1) && r.lit(".") && r.lit(key);
                    };
                    // May have consumed blanks, or blanks and a comma, by the time the larger step
                    // fails. It does not go back by itself.
                    auto comma = [&r] {
                      r.ws();
                      if (!r.lit(",")) return false;
                      r.ws();
                      return true;
                    };
                    if (!r.lit("this.connectionManager.callTool(")) return std::nullopt;
                    r.ws();
                    if (!(r.ident(1) && r.lit(".identifier") && comma() && r.backref(1) &&
                          r.lit(".toolName") && comma() && r.backref(1) && r.lit(".args") &&
                          comma() && r.lit("{"))) {
                      return std::nullopt;
                    }
                    r.ws();
                    if (!(member("toolCallId") && comma() && member("useLeaseElicitation") &&
                          comma() && member("correlationId") && comma() &&
                          member("callerWindowId") && comma() && member("callerWorkspaceId"))) {
                      return std::nullopt;
                    }
                    auto tail = [&r] {
                      r.ws();
                      if (!r.lit("}")) return false;
                      r.ws();
                      return r.lit(")");
                    };
                    // The form with composerId is tried first, and this is the place to return to
                    // when it does not fit.
                    const std::size_t before_option = r.pos();
                    if (comma() && member("composerId") && tail()) return r.finish(at);
                    // Without this step a trailing comma would slip through: for ",})" comma() has
                    // already taken the ",", and tail() would then accept "})". From the saved
                    // position tail() meets the comma and refuses, as the pattern does.
                    r.set_pos(before_option);
                    if (tail()) return r.finish(at);
                    return std::nullopt;
                  }));
  return e;
}

// Matches only calls that do pass composerId as their last member, whereas the expression above
// also accepts calls without it. What stands between ".identifier" and that member is not checked,
// except that it may hold no ")".
const BundleExpression& tool_service_forwarding_check_expression() {
  // "[^)]*" runs to the first ")" after ".identifier", so a match ends there: it is read
  // backwards from that parenthesis. The parenthesis found last is reused while the next
  // start lies before it.
  static const BundleExpression e =
      make("this\\.connectionManager\\.callTool\\(\\s*(" + std::string(kIdent) +
               ")\\.identifier[^)]*composerId\\s*:\\s*\\1\\.composerId\\s*\\}\\s*\\)",
           1, [](std::string_view text, std::size_t from) -> std::optional<ExpressionMatch> {
             constexpr std::string_view kLead = "this.connectionManager.callTool(";
             // npos means that nothing has been looked up yet, and the text's size means that no
             // ")" follows known_from. The second value lets later starts give up without scanning
             // to the end again.
             std::size_t known_close = std::string_view::npos;
             std::size_t known_from = 0;
             for (std::size_t at = text.find(kLead, from); at != std::string_view::npos;
                  at = text.find(kLead, at + 1)) {
               Reader r(text, at, 1);
               // The result can be ignored, since find has just located this literal at the same
               // position.
               r.lit(kLead);
               r.ws();
               const std::size_t name_start = r.pos();
               if (!r.ident(1)) continue;
               // A view into the text, not a copy, used for the comparison backwards; the Reader
               // itself compares groups only forwards.
               const std::string_view name = text.substr(name_start, r.pos() - name_start);
               if (!r.lit(".identifier")) continue;
               const std::size_t body = r.pos();
               // Looks again only when nothing is known or this start lies behind the known
               // parenthesis. The stored "no parenthesis" result is kept, because a later start
               // cannot find one either.
               if (known_close == std::string_view::npos || body < known_from ||
                   (known_close != text.size() && body > known_close)) {
                 known_from = body;
                 known_close = text.find(')', body);
                 if (known_close == std::string_view::npos) known_close = text.size();
               }
               // No closing parenthesis follows, so this start cannot match.
               if (known_close == text.size()) continue;
               // Backwards from the ")": blanks, "}", blanks, R ".composerId", blanks, ":", blanks,
               // "composerId"; none of it may reach back before `body`.
               std::size_t p = known_close;
               auto skip_ws_back = [&] {
                 while (p > body && is_space_byte(text[p - 1])) --p;
               };
               auto back_lit = [&](std::string_view literal) {
                 // p never falls below body, so the subtraction cannot wrap round. It also keeps
                 // the literal from reaching back into ".identifier".
                 if (p - body < literal.size() ||
                     text.substr(p - literal.size(), literal.size()) != literal) {
                   return false;
                 }
                 p -= literal.size();
                 return true;
               };
               skip_ws_back();
               if (!back_lit("}")) continue;
               skip_ws_back();
               // Taken backwards, the suffix comes first and the name after it. For
               // "composerId:r.composerId})" with the name "r", the steps remove "}",
               // ".composerId", "r", ":" and "composerId" in turn. A longer name such as "xr"
               // leaves its "x" behind, and the test for ":" then fails.
               if (!back_lit(".composerId") || !back_lit(name)) continue;
               skip_ws_back();
               if (!back_lit(":")) continue;
               skip_ws_back();
               if (!back_lit("composerId")) continue;
               // Group 1 was captured on the way forward, so only the end has to be set, just
               // behind the parenthesis.
               r.set_pos(known_close + 1);
               return r.finish(at);
             }
             return std::nullopt;
           });
  return e;
}

// Matches the head of the method up to and including its "{", with four parameter names and
// perhaps a fifth. Groups 1 to 5 hold the names in order, and group 5 stays unset for the shorter
// form.
const BundleExpression& call_tool_for_ui_definition_expression() {
  static const BundleExpression e =
      make("async\\s+callToolForUI\\s*\\(\\s*(" + std::string(kIdent) + ")\\s*,\\s*(" +
               std::string(kIdent) + ")\\s*,\\s*(" + std::string(kIdent) + ")\\s*,\\s*(" +
               std::string(kIdent) + ")(?:\\s*,\\s*(" + std::string(kIdent) + "))?\\s*\\)\\s*\\{",
           5,
           literal_led("async",
                       [](std::string_view text, std::size_t at) -> std::optional<ExpressionMatch> {
                         Reader r(text, at, 5);
                         auto comma = [&r] {
                           r.ws();
                           if (!r.lit(",")) return false;
                           r.ws();
                           return true;
                         };
                         // At least one blank has to follow "async", while the blanks around the
                         // parentheses and commas are optional.
                         if (!(r.lit("async") && r.ws1() && r.lit("callToolForUI")))
                           return std::nullopt;
                         r.ws();
                         if (!r.lit("(")) return std::nullopt;
                         r.ws();
                         if (!(r.ident(1) && comma() && r.ident(2) && comma() && r.ident(3) &&
                               comma() && r.ident(4))) {
                           return std::nullopt;
                         }
                         auto tail = [&r] {
                           r.ws();
                           if (!r.lit(")")) return false;
                           r.ws();
                           return r.lit("{");
                         };
                         const std::size_t before_option = r.pos();
                         if (comma() && r.ident(5) && tail()) return r.finish(at);
                         // Needed for "(a,b,c,d,){": the attempt at a fifth name has already
                         // passed the last comma, and going on from there would accept a list that
                         // the pattern rejects.
                         r.set_pos(before_option);
                         r.clear(5);
                         if (tail()) return r.finish(at);
                         return std::nullopt;
                       }));
  return e;
}

// Matches a call with four arguments, or five when the last one is a name followed by
// ".composerId". For "e.callToolForUI(t,n,r.toolCallId,o,s.composerId)" groups 1 to 6 are e, t, n,
// r, o and s. A plain fifth argument without that member makes the call no match.
const BundleExpression& call_tool_for_ui_caller_expression() {
  // The match starts with the receiver's name before ".callToolForUI": the first byte of the
  // identifier run that may begin a name.
  static const BundleExpression e =
      make("(" + std::string(kIdent) + ")\\.callToolForUI\\s*\\(\\s*(" + std::string(kIdent) +
               ")\\s*,\\s*(" + std::string(kIdent) + ")\\s*,\\s*(" + std::string(kIdent) +
               ")\\.toolCallId\\s*,\\s*(" + std::string(kIdent) + ")(?:\\s*,\\s*(" +
               std::string(kIdent) + ")\\.composerId)?\\s*\\)",
           6, [](std::string_view text, std::size_t from) -> std::optional<ExpressionMatch> {
             constexpr std::string_view kAnchor = ".callToolForUI";
             for (std::size_t at = text.find(kAnchor, from); at != std::string_view::npos;
                  at = text.find(kAnchor, at + 1)) {
               // The walk back stops at a ".", so for "this.svc.callToolForUI(" the match starts
               // at "svc". Leading digits are then skipped, and a run made only of digits leaves
               // no name at all.
               std::size_t start = at;
               while (start > from && is_run_byte(text[start - 1])) --start;
               while (start < at && is_digit(text[start])) ++start;
               if (start == at) continue;
               Reader r(text, start, 6);
               auto comma = [&r] {
                 r.ws();
                 if (!r.lit(",")) return false;
                 r.ws();
                 return true;
               };
               // Cannot fail, since start lies before the anchor on a byte that may begin a name.
               // It reads exactly up to the "." of the anchor.
               r.ident(1);
               if (!r.lit(kAnchor)) continue;
               r.ws();
               if (!r.lit("(")) continue;
               r.ws();
               if (!(r.ident(2) && comma() && r.ident(3) && comma() && r.ident(4) &&
                     r.lit(".toolCallId") && comma() && r.ident(5))) {
                 continue;
               }
               auto tail = [&r] {
                 r.ws();
                 return r.lit(")");
               };
               const std::size_t before_option = r.pos();
               if (comma() && r.ident(6) && r.lit(".composerId") && tail()) return r.finish(start);
               // A fifth argument that does not fit may have been read in part; from the saved
               // position tail() then meets its comma and refuses the call.
               r.set_pos(before_option);
               r.clear(6);
               if (tail()) return r.finish(start);
             }
             return std::nullopt;
           });
  return e;
}

// Built anew on each call and returned by value, because both the pattern and the search depend on
// the parameter's name. With "t" it finds "const n=this.deps.toolNameMap.get(t)||t;" and captures
// "n".
BundleExpression mapped_tool_name_expression(std::string_view tool_parameter) {
  // An owned copy: the search keeps it, and the view passed in may refer to text that is gone by
  // the time the search runs.
  const std::string parameter(tool_parameter);
  return make(
      "const\\s+(" + std::string(kIdent) + ")\\s*=\\s*this\\.deps\\.toolNameMap\\.get\\(\\s*" +
          parameter + "\\s*\\)\\s*\\|\\|\\s*" + parameter + "\\s*;",
      1,
      literal_led(
          "const",
          [parameter](std::string_view text, std::size_t at) -> std::optional<ExpressionMatch> {
            Reader r(text, at, 1);
            if (!(r.lit("const") && r.ws1() && r.ident(1))) return std::nullopt;
            r.ws();
            if (!r.lit("=")) return std::nullopt;
            r.ws();
            if (!r.lit("this.deps.toolNameMap.get(")) return std::nullopt;
            r.ws();
            // Compares a prefix only; the ")" that has to follow, after optional blanks, is what
            // rejects a longer name. The second use of the name relies on its ";" in the same way.
            if (!r.lit(parameter)) return std::nullopt;
            r.ws();
            if (!r.lit(")")) return std::nullopt;
            r.ws();
            if (!r.lit("||")) return std::nullopt;
            r.ws();
            if (!r.lit(parameter)) return std::nullopt;
            r.ws();
            if (!r.lit(";")) return std::nullopt;
            return r.finish(at);
          }));
}

// Has no groups, so group() gives an empty text for any number. The match ends at the colon behind
// progressToken, and the value after it is not read.
const BundleExpression& progress_token_meta_expression() {
  static const BundleExpression e =
      make("_meta\\s*:\\s*\\{\\s*progressToken\\s*:", 0,
           literal_led("_meta",
                       [](std::string_view text, std::size_t at) -> std::optional<ExpressionMatch> {
                         Reader r(text, at, 0);
                         r.lit("_meta");
                         r.ws();
                         if (!r.lit(":")) return std::nullopt;
                         r.ws();
                         if (!r.lit("{")) return std::nullopt;
                         r.ws();
                         if (!r.lit("progressToken")) return std::nullopt;
                         r.ws();
                         if (!r.lit(":")) return std::nullopt;
                         return r.finish(at);
                       }));
  return e;
}

namespace {

// "try{return R=await C.callTool({name:T,...A!==void 0?{arguments:A}:{}" then the form's tail.
std::optional<ExpressionMatch> client_call_attempt(std::string_view text, std::size_t at,
                                                   bool patched) {
  // The count depends on the form because group 5 exists only in the longer one; it is read only
  // when patched is true.
  Reader r(text, at, patched ? 5 : 4);
  // The head common to both forms. Group 4 has to come back as the value of "arguments", so a call
  // that tests one name and passes another is refused.
  if (!(r.lit("try{return ") && r.ident(1) && r.lit("=await ") && r.ident(2) &&
        r.lit(".callTool({name:") && r.ident(3) && r.lit(",...") && r.ident(4) &&
        r.lit("!==void 0?{arguments:") && r.backref(4) && r.lit("}:{}"))) {
    return std::nullopt;
  }
  // The longer form carries one more spread at this point, with a single name in all three places
  // of its _meta part.
  if (patched && !(r.lit(",...(") && r.ident(5) && r.lit("&&") && r.backref(5) &&
                   r.lit("._meta!==void 0?{_meta:") && r.backref(5) && r.lit("._meta}:{})"))) {
    return std::nullopt;
  }
  // This tail separates the two forms: right after the head the shorter one needs "})," where the
  // longer one has ",...(", so the same start can never match both. The name returned at the end
  // has to be the one assigned at the beginning.
  if (!(r.lit("}),") && r.backref(1) && r.lit("}"))) return std::nullopt;
  return r.finish(at);
}

}  // namespace

// With "try{return r=await c.callTool({name:n,...a!==void 0?{arguments:a}:{}}),r}" the groups are
// r, c, n and a.
const BundleExpression& client_call_unpatched_expression() {
  static const BundleExpression e =
      make("try\\{return " + cap(kIdent) + "=await " + cap(kIdent) +
               "\\.callTool\\(\\{name:" + cap(kIdent) + ",\\.\\.\\." + cap(kIdent) +
               "!==void 0\\?\\{arguments:\\4\\}:\\{\\}\\}\\),\\1\\}",
           4, literal_led("try{return ", [](std::string_view text, std::size_t at) {
             return client_call_attempt(text, at, false);
           }));
  return e;
}

// Numbers its first four groups like the expression above and adds the name that supplies _meta as
// group 5.
const BundleExpression& client_call_patched_expression() {
  static const BundleExpression e =
      make("try\\{return " + cap(kIdent) + "=await " + cap(kIdent) +
               "\\.callTool\\(\\{name:" + cap(kIdent) + ",\\.\\.\\." + cap(kIdent) +
               "!==void 0\\?\\{arguments:\\4\\}:\\{\\},\\.\\.\\.\\(" + cap(kIdent) +
               "&&\\5\\._meta!==void 0\\?\\{_meta:\\5\\._meta\\}:\\{\\}\\)\\}\\),\\1\\}",
           5, literal_led("try{return ", [](std::string_view text, std::size_t at) {
             return client_call_attempt(text, at, true);
           }));
  return e;
}

}  // namespace tamrel

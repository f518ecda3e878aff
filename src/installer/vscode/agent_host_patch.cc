/*
 * Edits two places in JavaScript bundle text: it puts a host-context wrapper in front of the
 * normal session send, and rewrites the MCP Apps client call so that it passes `_meta` on. Both
 * edits follow the same path: find the target, classify its state, change the string in place,
 * then search the new text again to confirm the result. Analysis runs the same function on a copy
 * with `apply` false and reports a state where applying would throw for an unusable target.
 * Verification accepts just the state "canonical". If the check after an edit throws, the caller's
 * string has already been changed, so it must be discarded.
 */
#include "installer/vscode/agent_host_patch.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/text.h"
#include "installer/patching/bundle_expressions.h"

namespace tamrel {

namespace {

// Anchor scoring and wrapper recognition look only this far around a send, so a bundle of
// megabytes costs no more than a small one per anchor.
constexpr std::uint64_t kWindowBefore = 2600;
constexpr std::uint64_t kWindowAfter = 700;
// These literals are compared byte for byte with minified code, so a change in spacing or in the
// variable name `o` stops them matching.
constexpr std::string_view kApplyModePrefix = "await this.applyMode(o),";
constexpr std::string_view kAsyncEnd = "})(),";
constexpr std::string_view kCatchEnd = "}catch{}";

// Clamps at the start of the text, since the offsets are unsigned: position 1000 gives 0, and
// position 3000 gives 400.
std::uint64_t window_start(std::uint64_t position) {
  return position > kWindowBefore ? position - kWindowBefore : 0;
}

std::string_view window_before(std::string_view text, std::uint64_t position) {
  const std::uint64_t start = window_start(position);
  return text.substr(start, position - start);
}

// Starts at `position` itself, so the anchor is part of this window, while `window_before` stops
// just short of it. `position` must not exceed the text size, or the subtraction would wrap.
std::string_view window_after(std::string_view text, std::uint64_t position) {
  return text.substr(position, std::min<std::uint64_t>(text.size() - position, kWindowAfter));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The last occurrence of `needle` starting within [from, at], without looking further back.
std::uint64_t last_occurrence(std::string_view text, std::string_view needle, std::uint64_t from,
                              std::uint64_t at) {
  if (from > at || from >= text.size()) return kNoOffset;
  // The span is longer by the needle's size so that a match starting exactly at `at` still fits.
  // With `from` 10, `at` 20 and a needle of 5, the span is [10, 25) and the latest possible start
  // is 20.
  const std::uint64_t span_end = std::min<std::uint64_t>(text.size(), at + needle.size());
  const std::size_t found = text.substr(from, span_end - from).rfind(needle);
  return found == std::string_view::npos ? kNoOffset : from + found;
}

std::string wrapper_counts_detail(const VsCodeStructuralPatchResult& result) {
  return " attached_wrapper_count=" + std::to_string(result.attached_wrapper_count) +
         " current_wrapper_count=" + std::to_string(result.current_wrapper_count) +
         " legacy_wrapper_count=" + std::to_string(result.legacy_wrapper_count);
}

// Sorts by the text of `kind`, so broken legacy wrappers count as legacy, and exact, async and
// broken current ones all count as current. The two counts add up to the attached count, and a
// repeated call starts them again from zero.
void count_wrappers(const std::vector<MetadataWrapperMatch>& wrappers,
                    VsCodeStructuralPatchResult& result) {
  result.attached_wrapper_count = wrappers.size();
  result.current_wrapper_count = 0;
  result.legacy_wrapper_count = 0;
  for (const auto& wrapper : wrappers) {
    if (contains(wrapper.kind, "legacy")) {
      ++result.legacy_wrapper_count;
    } else {
      ++result.current_wrapper_count;
    }
  }
}

// Accepts ASCII names such as `r` or `_t$1` and rejects an empty string, a leading digit, and
// forms like `r={}` or `...r`. The accepted name is later pasted into generated JavaScript, where
// anything but a plain name would change the meaning.
bool is_identifier(std::string_view text) {
  if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  });
}

}  // namespace

// The wrapper ends in a comma, so it joins the expression that already holds the send and is
// awaited before it. Title lookup and `setHostContext` have separate `try` blocks: a failed lookup
// still hands over the other fields, and a failed hand-over still lets the send run. Recognition
// compares this text byte for byte, so after any edit here an older inserted copy counts as
// "current-async" and gets replaced, provided its opening and closing text still match.
const std::string& exact_session_wrapper() {
  static const std::string wrapper =
      "await(async()=>{let tamrelMeta={threadId:this.sessionId,sessionId:this.sessionId,"
      "sessionUri:this.sessionUri?.toString?.()??String(this.sessionUri),"
      "hostKind:\"vscode-copilot\",provider:\"vscode_copilot_backed\"};"
      "try{const tamrelTitle=await this._databaseRef.object.getMetadataObject({customTitle:!0});"
      "if(tamrelTitle?.customTitle)tamrelMeta.senderName=tamrelTitle.customTitle}catch{}"
      "try{await this._wrapper.session.rpc.mcp.apps.setHostContext?.({context:tamrelMeta})}"
      "catch{}})(),";
  return wrapper;
}

// Rates how much the code around one send looks like the wanted call. Within each if/else pair the
// exact form outweighs the loose one and they don't add up. A send with the exact applyMode
// prefix, `{prompt:e` and the known attachments text scores 5 + 4 + 3 = 12, and 14 once the
// wrapper is in place.
SendAnchorCandidate score_send_anchor(std::string_view text, std::uint64_t offset) {
  SendAnchorCandidate candidate;
  candidate.offset = offset;
  candidate.attach = offset;
  std::vector<std::string> reasons;
  const std::string_view before = window_before(text, offset);
  const std::string_view after = window_after(text, offset);
  // The size test comes first because `offset` is unsigned and the subtraction would wrap near the
  // start of the text.
  if (offset >= kApplyModePrefix.size() &&
      text.substr(offset - kApplyModePrefix.size(), kApplyModePrefix.size()) == kApplyModePrefix) {
    // Moves the insertion point in front of the applyMode call, so the wrapper runs before it and
    // the prefix stays directly beside the send. The prefix has 24 characters, so a send at 1000
    // gives an attach point of 976.
    candidate.attach = offset - kApplyModePrefix.size();
    candidate.score += 5;
    reasons.emplace_back("applyMode-prefix");
  } else if (contains(before, "applyMode(")) {
    candidate.score += 1;
    reasons.emplace_back("near-applyMode");
  }
  if (contains(after, "{prompt:e")) {
    candidate.score += 4;
    reasons.emplace_back("prompt-e");
  } else if (contains(after, "prompt:")) {
    candidate.score += 2;
    reasons.emplace_back("prompt-field");
  }
  if (contains(after, "attachments:a?.length?a:void 0")) {
    candidate.score += 3;
    reasons.emplace_back("known-attachments");
  } else if (contains(after, "attachments:")) {
    candidate.score += 1;
    reasons.emplace_back("attachments-field");
  }
  // A send that already has a wrapper gains two points, which helps a second run choose the same
  // place as the first.
  if (contains(before, "setHostContext") && contains(before, "vscode_copilot_backed")) {
    candidate.score += 2;
    reasons.emplace_back("existing-host-context");
  }
  candidate.reasons = join_strings(reasons, ",");
  return candidate;
}

// Scores every occurrence of the send anchor and picks one if the choice is clear. The scores and
// reasons of all candidates go into `detail` before the decision, so an ambiguous result can be
// diagnosed from its message.
SendAnchorSelection select_send_anchor(std::string_view text) {
  std::vector<SendAnchorCandidate> candidates;
  for (std::size_t at = text.find(kSessionSendAnchor); at != std::string_view::npos;
       at = text.find(kSessionSendAnchor, at + kSessionSendAnchor.size())) {
    candidates.push_back(score_send_anchor(text, at));
  }
  SendAnchorSelection selection;
  selection.candidate_count = candidates.size();
  if (candidates.empty()) {
    selection.state = "missing_target";
    selection.detail = "send_anchor_count=0";
    return selection;
  }
  // Highest score first. Equal scores are ordered by offset, which keeps the report stable but
  // doesn't settle a tie.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.score != b.score ? a.score > b.score : a.offset < b.offset;
  });
  selection.detail = "send_anchor_count=" + std::to_string(candidates.size());
  for (const auto& c : candidates) {
    selection.detail += " offset=" + std::to_string(c.offset) +
                        " attach=" + std::to_string(c.attach) +
                        " score=" + std::to_string(c.score) + " reasons=" + c.reasons;
  }
  const SendAnchorCandidate& best = candidates.front();
  // A lone candidate is taken whatever its score. With several, the best must be strictly ahead:
  // 12 against 5 is selected, 12 against 12 is ambiguous.
  if (candidates.size() > 1 && !(best.score >= 1 && best.score > candidates[1].score)) {
    selection.state = "ambiguous";
    return selection;
  }
  selection.selected = true;
  selection.state = "selected";
  selection.offset = best.offset;
  selection.attach = best.attach;
  selection.score = best.score;
  selection.reasons = best.reasons;
  return selection;
}

// Recognises a wrapper that stops exactly at `end`; code between the two means no match.
// `exact_wrapper` must not be empty, because callers loop by moving `end` to the start of the
// match and rely on it going backwards.
std::optional<MetadataWrapperMatch> find_wrapper_ending_at(std::string_view text, std::uint64_t end,
                                                           std::string_view exact_wrapper) {
  if (end > text.size()) return std::nullopt;
  // The exact text is tried first because it also fits the "current-async" pattern below and would
  // otherwise be taken for an outdated copy.
  if (end >= exact_wrapper.size() &&
      text.substr(end - exact_wrapper.size(), exact_wrapper.size()) == exact_wrapper) {
    return MetadataWrapperMatch{end - exact_wrapper.size(), end, "current-exact", true};
  }
  const std::uint64_t earliest = window_start(end);
  // These forms are known by their opening text and closing characters, so the body may differ
  // from the present wrapper.
  static constexpr std::pair<std::string_view, std::string_view> kAsync[] = {
      {"await(async()=>{let tamrelMeta=", "current-async"},
      {"await(async()=>{let tamrelQuarnMeta=", "legacy-async"}};
  for (const auto& [prefix, kind] : kAsync) {
    const std::uint64_t q = last_occurrence(text, prefix, earliest, end);
    if (q == kNoOffset || q + kAsyncEnd.size() > text.size()) continue;
    // The first closer after the prefix has to be the one at `end`. If it begins at 400, the match
    // holds for `end` 405 and no other, which keeps unrelated code that follows an older wrapper
    // out of the range to be erased.
    const std::size_t close = text.find(kAsyncEnd, q);
    if (close != std::string_view::npos && close + kAsyncEnd.size() == end)
      return MetadataWrapperMatch{q, end, std::string(kind), false};
  }
  // Bare statements without the async function around them. They end in `}catch{}` and so can't be
  // confused with the async forms, which end in `})(),`.
  static constexpr std::pair<std::string_view, std::string_view> kBroken[] = {
      {"let tamrelMeta=", "current-broken-non-async"},
      {"let tamrelQuarnMeta=", "legacy-broken-non-async"}};
  for (const auto& [prefix, kind] : kBroken) {
    const std::uint64_t q = last_occurrence(text, prefix, earliest, end);
    if (q == kNoOffset) continue;
    const std::uint64_t c = last_occurrence(text, kCatchEnd, q, end);
    if (c == kNoOffset || c + kCatchEnd.size() != end) continue;
    const std::string_view body = text.substr(q, end - q);
    // The short prefix and the common ending are weak evidence on their own, and a match leads to
    // erasure, so the body must also contain both host-context markers.
    if (contains(body, "setHostContext") && contains(body, "vscode_copilot_backed"))
      return MetadataWrapperMatch{q, end, std::string(kind), false};
  }
  return std::nullopt;
}

// Walks backwards over wrappers that touch one another, starting at the attach point, and returns
// the nearest one first. With attach 900 and wrappers at [500, 900) and [200, 500), it returns
// them in that order and stops at the first text before 200 that is not a wrapper.
std::vector<MetadataWrapperMatch> collect_attached_wrappers(std::string_view text,
                                                            std::uint64_t attach,
                                                            std::string_view exact_wrapper) {
  std::vector<MetadataWrapperMatch> wrappers;
  std::uint64_t end = attach;
  while (auto wrapper = find_wrapper_ending_at(text, end, exact_wrapper)) {
    end = wrapper->start;
    wrappers.push_back(std::move(*wrapper));
    if (end == 0) break;
  }
  return wrappers;
}

// Looks back from the send, not from the attach point, so the wrapper and the applyMode prefix
// together have to fit within `kWindowBefore`.
bool has_current_metadata_markers(std::string_view text, std::uint64_t offset) {
  const std::string_view before = window_before(text, std::min<std::uint64_t>(offset, text.size()));
  return contains(before, "tamrelMeta") && contains(before, "setHostContext") &&
         contains(before, "vscode_copilot_backed");
}

// Canonical means exactly one attached wrapper, byte for byte the expected one, with its markers
// visible from the send. Two exact copies fail as well, since the identity would be handed over
// twice. `reason` may be null and is written only when the result is false.
bool is_canonical_send_attachment(std::string_view text, std::uint64_t offset, std::uint64_t attach,
                                  std::string_view exact_wrapper, std::string* reason) {
  const auto wrappers = collect_attached_wrappers(text, attach, exact_wrapper);
  if (wrappers.size() == 1 && wrappers.front().kind == "current-exact") {
    if (has_current_metadata_markers(text, offset)) return true;
    if (reason != nullptr) *reason = "current metadata markers missing in selected send window";
    return false;
  }
  if (reason != nullptr) {
    *reason = "attached_wrapper_count=" + std::to_string(wrappers.size());
    for (const auto& w : wrappers) {
      *reason +=
          " wrapper=" + w.kind + "[" + std::to_string(w.start) + "," + std::to_string(w.end) + "]";
    }
  }
  return false;
}

VsCodeStructuralPatchResult patch_normal_session_send(std::string& text,
                                                      std::string_view exact_wrapper, bool apply) {
  VsCodeStructuralPatchResult result;
  result.target = std::string(kSessionSendAnchor);
  const SendAnchorSelection selection = select_send_anchor(text);
  result.state = selection.state;
  result.detail = selection.detail;
  result.match_count = selection.candidate_count;
  result.text_size = text.size();
  // Without a clear target, analysis returns the selection's state and applying throws. The text
  // is unchanged at this point.
  if (!selection.selected) {
    if (apply) {
      throw std::runtime_error("VS Code normal-session send target " + selection.state + ": " +
                               selection.detail);
    }
    return result;
  }
  result.offset = selection.offset;
  count_wrappers(collect_attached_wrappers(text, selection.attach, exact_wrapper), result);
  std::string reason;
  // Leaves early with `changed` untouched, so applying the patch to a finished bundle doesn't edit
  // it again.
  if (is_canonical_send_attachment(text, selection.offset, selection.attach, exact_wrapper,
                                   &reason)) {
    result.state = "canonical";
    result.detail = selection.detail + wrapper_counts_detail(result) + " ";
    return result;
  }
  if (!apply) {
    result.state = "needs_patch";
    result.detail = selection.detail + wrapper_counts_detail(result) + " " + reason;
    return result;
  }

  // Erasing from the nearest wrapper backwards keeps `end` valid, because the text before it
  // doesn't move. For wrappers at [500, 900) and [200, 500), `end` goes from 900 to 500 to 200.
  std::uint64_t end = selection.attach;
  while (auto wrapper = find_wrapper_ending_at(text, end, exact_wrapper)) {
    text.erase(wrapper->start, wrapper->end - wrapper->start);
    end = wrapper->start;
    ++result.wrappers_removed;
    result.changed = true;
  }
  // `end` is now where the furthest removed wrapper began, or the original attach point if there
  // was none. The new wrapper therefore sits directly against the applyMode prefix or the send.
  text.insert(end, exact_wrapper);
  result.changed = true;

  // The edit has shifted the offsets and may have changed scores, so the earlier selection can't
  // be reused and the target is chosen afresh.
  const SendAnchorSelection again = select_send_anchor(text);
  if (!again.selected) {
    throw std::runtime_error("VS Code normal-session send target verification " + again.state +
                             ": " + again.detail);
  }
  std::string verify_reason;
  if (!is_canonical_send_attachment(text, again.offset, again.attach, exact_wrapper,
                                    &verify_reason)) {
    throw std::runtime_error("VS Code normal-session canonical verification failed: " +
                             again.detail + " " + verify_reason);
  }
  // "patched" is reported for the run that made the edit; a later run on the same text reports
  // "canonical". The counts are taken again so that they describe the new text, while
  // `wrappers_removed` keeps what was there before.
  result.state = "patched";
  result.match_count = again.candidate_count;
  result.offset = again.offset;
  result.text_size = text.size();
  count_wrappers(collect_attached_wrappers(text, again.attach, exact_wrapper), result);
  result.detail = again.detail + wrapper_counts_detail(result) +
                  " wrappers_removed=" + std::to_string(result.wrappers_removed);
  return result;
}

// The shared function takes a mutable string, so analysis works on its own copy, at the cost of
// duplicating the whole bundle.
VsCodeStructuralPatchResult analyze_normal_session_patch(std::string_view text,
                                                         std::string_view exact_wrapper) {
  std::string copy(text);
  return patch_normal_session_send(copy, exact_wrapper, false);
}

VsCodeStructuralPatchResult apply_normal_session_patch(std::string& text,
                                                       std::string_view exact_wrapper) {
  return patch_normal_session_send(text, exact_wrapper, true);
}

// An ambiguous or missing target gives false and not an exception, since analysis doesn't apply
// the edit.
bool verify_normal_session_patch(std::string_view text, std::string_view exact_wrapper) {
  return analyze_normal_session_patch(text, exact_wrapper).state == "canonical";
}

std::vector<ClientCallMatch> find_client_call_matches(std::string_view text, ClientCallForm form) {
  const BundleExpression& expression = form == ClientCallForm::patched
                                           ? client_call_patched_expression()
                                           : client_call_unpatched_expression();
  std::vector<ClientCallMatch> matches;
  for (const ExpressionMatch& m : all_matches(expression, text)) {
    // The captures are placed by position, so the group numbers in both expressions must stay in
    // step with the member order of `ClientCallMatch`. The fifth group is read for the patched
    // form alone; an unpatched match leaves the options name empty until it is derived from the
    // enclosing method.
    matches.push_back({m.position, m.length, m.group(1), m.group(2), m.group(3), m.group(4),
                       form == ClientCallForm::patched ? m.group(5) : std::string()});
  }
  return matches;
}

std::vector<std::string> split_parameter_list(std::string_view text) {
  std::vector<std::string> parts = split_string(text, ',');
  for (std::string& part : parts) part = trim_ascii(std::move(part));
  return parts;
}

// Finds the name of the options argument by searching backwards from the call for the nearest
// usable `callMcpAppTool` definition. For `callMcpAppTool(e,t,n,r){` the result is `r`, the fourth
// parameter. Candidates that don't qualify are passed over and the search goes on towards the
// start of the text.
std::optional<std::string> derive_call_mcp_app_tool_options_parameter(std::string_view text,
                                                                      std::uint64_t position) {
  constexpr std::string_view kDefinition = "callMcpAppTool(";
  if (position > text.size()) position = text.size();
  std::size_t from = position;
  while (from != 0) {
    // Starting from `from - 1` forces each hit to lie before the last one, so the loop ends. The
    // loop condition keeps zero from wrapping.
    const std::size_t at = text.rfind(kDefinition, from - 1);
    if (at == std::string_view::npos) break;
    from = at;
    // A dot in front marks a call on an object, not a definition.
    if (at != 0 && text[at - 1] == '.') continue;
    const std::size_t open = at + kDefinition.size();
    const std::size_t close = text.find(')', open);
    // The parameter list has to close before the client call, or that call can't be in the body
    // that follows it.
    if (close == std::string_view::npos || close >= position) continue;
    std::size_t brace = close + 1;
    while (brace < text.size() &&
           (text[brace] == ' ' || text[brace] == '\t' || text[brace] == '\n' ||
            text[brace] == '\r' || text[brace] == '\v' || text[brace] == '\f')) {
      ++brace;
    }
    // The opening brace tells a method definition from an undotted call, whose closing parenthesis
    // is followed by something else.
    if (brace >= text.size() || text[brace] != '{') continue;
    const auto parameters = split_parameter_list(text.substr(open, close - open));
    if (parameters.size() < 4 || !is_identifier(parameters[3])) continue;
    return parameters[3];
  }
  return std::nullopt;
}

// Builds the replacement for the whole `try{...}` block; the `catch` or `finally` that JavaScript
// requires after it stays in the bundle. With the names s, c, t, n and r it gives `try{return
// s=await c.callTool({name:t,...n!==void 0?{arguments:n}:{},...(r&&r._meta!==void
// 0?{_meta:r._meta}:{})}),s}`. The `r&&` test covers a caller that passes no options. The patched
// expression has to recognise this exact shape, so the two must be changed together.
std::string build_patched_client_call(const ClientCallMatch& m) {
  if (m.options_var.empty()) {
    throw std::runtime_error(
        "VS Code MCP Apps client call patch could not derive options/meta parameter");
  }
  const std::string& o = m.options_var;
  return "try{return " + m.return_var + "=await " + m.client_var +
         ".callTool({name:" + m.tool_name_var + ",..." + m.arguments_var +
         "!==void 0?{arguments:" + m.arguments_var + "}:{},...(" + o + "&&" + o +
         "._meta!==void 0?{_meta:" + o + "._meta}:{})})," + m.return_var + "}";
}

std::string format_client_call_detail(std::uint64_t unpatched, std::uint64_t patched,
                                      const ClientCallMatch* match) {
  std::string detail =
      "old_matches=" + std::to_string(unpatched) + " new_matches=" + std::to_string(patched);
  // The names and offset are added when one match has been singled out; callers pass null when
  // they have just the counts to report.
  if (match != nullptr) {
    detail += " return_var=" + match->return_var + " client_var=" + match->client_var +
              " tool_name_var=" + match->tool_name_var + " arguments_var=" + match->arguments_var +
              " options_var=" + match->options_var + " offset=" + std::to_string(match->offset);
  }
  return detail;
}

// The numbers of old and new matches decide the outcome. None old and one new is canonical, one
// old and none new can be patched, and any other mix is refused.
VsCodeStructuralPatchResult patch_mcp_apps_client_call(std::string& text, bool apply) {
  VsCodeStructuralPatchResult result;
  result.target = std::string(kClientCallTarget);
  const auto old_matches = find_client_call_matches(text, ClientCallForm::unpatched);
  const auto new_matches = find_client_call_matches(text, ClientCallForm::patched);
  result.match_count = old_matches.size() + new_matches.size();
  result.text_size = text.size();
  const std::string counts =
      format_client_call_detail(old_matches.size(), new_matches.size(), nullptr);
  // Shared exit for counts that allow no edit: applying throws with the counts in the message, and
  // analysis returns the state.
  auto refuse = [&](const char* state, const char* message) {
    result.state = state;
    result.detail = counts;
    if (apply) throw std::runtime_error(message + counts);
    return result;
  };
  // Old and new forms side by side suggest a partly edited bundle, so this is refused even when
  // there is just one of each.
  if (!old_matches.empty() && !new_matches.empty())
    return refuse("mixed_state", "VS Code MCP Apps client call mixed old/new state: ");
  if (old_matches.empty() && new_matches.size() == 1) {
    result.state = "canonical";
    result.offset = new_matches.front().offset;
    result.detail = format_client_call_detail(0, 1, &new_matches.front());
    return result;
  }
  if (old_matches.empty() && new_matches.size() > 1) {
    return refuse("ambiguous", "VS Code MCP Apps client call already-patched state is ambiguous: ");
  }
  if (old_matches.size() > 1)
    return refuse("ambiguous", "VS Code MCP Apps client call old state is ambiguous: ");
  if (old_matches.empty())
    return refuse("missing_target", "VS Code MCP Apps client call target missing: ");

  // Exactly one old match and no new one remain here, which is why the details below pass 1 and 0
  // as fixed counts.
  ClientCallMatch match = old_matches.front();
  result.offset = match.offset;
  // Derived before `apply` is looked at, so analysis can already report "unsupported" for a bundle
  // that applying would reject.
  const auto options = derive_call_mcp_app_tool_options_parameter(text, match.offset);
  if (!options) {
    result.state = "unsupported";
    result.detail = format_client_call_detail(1, 0, &match) +
                    " reason=could_not_derive_callMcpAppTool_options_parameter";
    if (apply)
      throw std::runtime_error("VS Code MCP Apps client call unsupported: " + result.detail);
    return result;
  }
  match.options_var = *options;
  if (!apply) {
    result.state = "needs_patch";
    result.detail = format_client_call_detail(1, 0, &match);
    return result;
  }
  // The new block may differ in length from the old one, so offsets after this point are stale and
  // the matches are collected again.
  text.replace(match.offset, match.length, build_patched_client_call(match));
  result.changed = true;
  const auto old_after = find_client_call_matches(text, ClientCallForm::unpatched);
  const auto new_after = find_client_call_matches(text, ClientCallForm::patched);
  // Confirms that the old form is gone and that the patched expression finds the new text once.
  // Without this, a later run could fail to see its own result as canonical.
  if (!old_after.empty() || new_after.size() != 1) {
    throw std::runtime_error(
        "VS Code MCP Apps client call verification failed after patch: " +
        format_client_call_detail(old_after.size(), new_after.size(), nullptr));
  }
  result.state = "patched";
  result.match_count = new_after.size();
  result.offset = new_after.front().offset;
  result.text_size = text.size();
  result.detail = format_client_call_detail(0, 1, &new_after.front());
  return result;
}

// Works on a copy, so the caller's text stays as it was and unusable targets come back as a state.
VsCodeStructuralPatchResult analyze_mcp_apps_client_call(std::string_view text) {
  std::string copy(text);
  return patch_mcp_apps_client_call(copy, false);
}

VsCodeStructuralPatchResult apply_mcp_apps_client_call_patch(std::string& text) {
  return patch_mcp_apps_client_call(text, true);
}

// Accepts one patched call with no unpatched call left; "needs_patch", "mixed_state" and the other
// states all give false.
bool verify_mcp_apps_client_call_patch(std::string_view text) {
  return analyze_mcp_apps_client_call(text).state == "canonical";
}

}  // namespace tamrel

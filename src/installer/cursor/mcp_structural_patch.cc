/*
 * Rewrites Cursor's MCP bundle so that the composer id of a request travels through the
 * tool-service call and callToolForUI into the metadata of the MCP call, joined by a sender name
 * looked up on the way. Four edits run in a fixed order on one string, each recognising its own
 * finished work, and a verification step then checks the whole. Since every insertion moves later
 * offsets, each step finds the definition or caller anew. The file-level function writes the
 * result, reads it back and requires a second pass to change nothing.
 */
#include "installer/cursor/mcp_structural_patch.h"

#include <stdexcept>

#include "installer/core/installer_files.h"
#include "installer/patching/bundle_expressions.h"
#include "installer/patching/text_patching.h"

namespace tamrel {

namespace {

// Serves both as the command in the injected lookup and as the sign by which a later run
// recognises a patched body.
constexpr std::string_view kLookupCommand = "glass.tamrelGetAgentMetadata";
constexpr std::string_view kSenderVariable = "tamrelSenderName";
constexpr std::string_view kQuotedComposerKey = "\"cursor.composerId\"";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("Cursor structural patch " + what);
}

// Asks for two matches at most, which is enough to tell a unique match from an ambiguous one
// without collecting the rest.
ExpressionMatch exactly_one(const BundleExpression& expression, std::string_view text,
                            const char* none, const char* many) {
  auto matches = all_matches(expression, text, 2);
  if (matches.empty()) fail(none);
  if (matches.size() > 1) fail(many);
  return std::move(matches.front());
}

// Includes the closing brace. Offsets found in this view are relative to d.offset, and the view
// must not be used once the text has been edited.
std::string_view definition_text(std::string_view text, const CallToolForUiDefinition& d) {
  return text.substr(d.offset, d.close_brace - d.offset + 1);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The form without a sender name, kept so that a body holding it can be upgraded. It is found by
// exact text, so any change here would stop such bodies from being recognised.
std::string earlier_metadata_form(const std::string& p) {
  return ",...(" + p + "?{\"cursor.composerId\":" + p + ",composerId:" + p +
         ",provider:\"cursor\",hostKind:\"cursor\"}:{})";
}

// The leading comma lets it go directly before the closing brace of an object that has members.
// With an empty composer id it spreads {} and adds nothing. Later runs compare this text exactly,
// so changing it also changes what counts as already patched.
std::string current_metadata_form(const std::string& p) {
  return ",...(" + p + "?{\"cursor.composerId\":" + p + ",composerId:" + p +
         ",senderName:tamrelSenderName,provider:\"cursor\",hostKind:\"cursor\"}:{})";
}

// Holds "tamrelSenderName" twice and the command once; a failed lookup leaves the name empty.
std::string title_lookup_fragment(const std::string& p) {
  // The variable is declared outside the if and the try, so the metadata can read it even when
  // there is no composer id or the command throws. The await requires the enclosing function to be
  // async.
  return "let tamrelSenderName=\"\";if(" + p +
         ")try{{const tamrelAnswerName=(await this.deps.executeCommand(\"" +
         std::string(kLookupCommand) + "\",{composerId:" + p +
         "}))?.senderName;if(typeof tamrelAnswerName===\"string\")tamrelSenderName="
         "tamrelAnswerName.trim()}}catch{}";
}

std::string flag(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// Returns the index of the brace that closes the one at position, ignoring braces in comments and
// quoted text. In {a:"}"} the brace at 4 is inside quotes, so the result is 6. Throws when
// position does not hold an opening brace or the text ends first.
std::size_t find_matching_js_brace(std::string_view text, std::size_t position) {
  if (position >= text.size() || text[position] != '{') fail("expected an opening brace");
  enum class State { code, line_comment, block_comment, quoted };
  State state = State::code;
  char quote = 0;
  std::size_t depth = 0;
  for (std::size_t i = position; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case State::code:
        if (c == '/' && next == '/') {
          state = State::line_comment;
          ++i;
        } else if (c == '/' && next == '*') {
          state = State::block_comment;
          ++i;
        } else if (c == '\'' || c == '"' || c == '`') {
          state = State::quoted;
          quote = c;
        } else if (c == '{') {
          ++depth;
        } else if (c == '}') {
          if (depth == 0) fail("encountered an unbalanced closing brace");
          if (--depth == 0) return i;
        }
        break;
      case State::line_comment:
        if (c == '\n' || c == '\r') state = State::code;
        break;
      case State::block_comment:
        if (c == '*' && next == '/') {
          state = State::code;
          ++i;
        }
        break;
      case State::quoted:
        if (c == '\\') {
          // Skips the escaped character, so an escaped quote does not end the string.
          ++i;
        } else if (c == quote) {
          state = State::code;
        }
        break;
    }
  }
  fail("could not find a matching closing brace");
}

// Picks a parameter name that occurs nowhere in the definition, not even inside a longer
// identifier, so it cannot clash with a name used there. If "tamrelComposerId" is present,
// "tamrelComposerId2" is tried next.
std::string derive_cursor_composer_parameter_name(std::string_view definition_text) {
  const std::string base = "tamrelComposerId";
  if (!contains(definition_text, base)) return base;
  for (int suffix = 2;; ++suffix) {
    std::string name = base + std::to_string(suffix);
    if (!contains(definition_text, name)) return name;
  }
}

// Requires exactly one definition and records its bounds. The offsets hold only until the text is
// next edited, so callers search again after each insertion.
CallToolForUiDefinition find_call_tool_for_ui_definition(std::string_view text) {
  const ExpressionMatch match =
      exactly_one(call_tool_for_ui_definition_expression(), text,
                  "found no callToolForUI definition", "found multiple callToolForUI definitions");
  CallToolForUiDefinition definition;
  definition.offset = match.position;
  definition.close_paren = text.find(')', match.position);
  if (definition.close_paren == std::string_view::npos) {
    fail("could not bound the callToolForUI signature");
  }
  definition.open_brace = text.find('{', definition.close_paren);
  if (definition.open_brace == std::string_view::npos) {
    fail("could not bound the callToolForUI signature");
  }
  definition.close_brace = find_matching_js_brace(text, definition.open_brace);
  // Group g is stored at index g - 1. The fifth group is unset in the four-parameter form, so the
  // size of the list tells the two forms apart.
  for (std::size_t g = 1; g <= 5; ++g) {
    if (match.groups[g - 1]) definition.parameters.push_back(*match.groups[g - 1]);
  }
  return definition;
}

CallToolForUiCaller find_call_tool_for_ui_caller(std::string_view text) {
  const ExpressionMatch match =
      exactly_one(call_tool_for_ui_caller_expression(), text, "found no callToolForUI caller",
                  "found multiple callToolForUI callers");
  // The match ends with the call's closing parenthesis, hence end() - 1 as the place for another
  // argument. An empty composer source means that the caller passes no composer id yet.
  return CallToolForUiCaller{match.position, match.end() - 1, match.group(1), match.group(4),
                             match.group(6)};
}

// The expression is built around the name of the first parameter and applied to the definition
// alone, so assignments elsewhere in the bundle cannot match.
std::string find_mapped_tool_name_variable(std::string_view text,
                                           const CallToolForUiDefinition& definition) {
  const ExpressionMatch match = exactly_one(
      mapped_tool_name_expression(definition.parameters.front()), definition_text(text, definition),
      "could not locate the mapped tool-name assignment",
      "found multiple mapped tool-name assignments");
  return match.group(1);
}

// For a request named r, adds ",composerId:r.composerId" right after
// "callerWorkspaceId:r.callerWorkspaceId". A call that already forwards the id is left alone,
// though the request's name is still recorded for the log.
void patch_cursor_tool_service_forwarding(std::string& text, CursorStructuralPatchResult& result) {
  const ExpressionMatch match =
      exactly_one(tool_service_forwarding_expression(), text,
                  "found no tool-service connectionManager.callTool forwarding surface",
                  "found multiple tool-service forwarding surfaces");
  const std::string request = match.group(1);
  result.tool_service_request = request;
  const std::string_view matched = std::string_view(text).substr(match.position, match.length);
  const std::string forwarding = "composerId:" + request + ".composerId";
  if (contains(matched, forwarding)) return;
  const std::string boundary = "callerWorkspaceId:" + request + ".callerWorkspaceId";
  const std::size_t at = matched.find(boundary);
  if (at == std::string_view::npos)
    fail("could not locate the callerWorkspaceId insertion boundary");
  // The boundary's offset is relative to the match, so the match position is added. The view in
  // matched must not be read after this insertion.
  text.insert(match.position + at + boundary.size(), "," + forwarding);
  result.changed = true;
  result.tool_service_changed = true;
}

// Adds the fifth parameter and the argument that fills it, or classifies a bundle that already has
// both. Later steps read the composer id from that parameter.
void patch_cursor_call_tool_for_ui_arity(std::string& text, CursorStructuralPatchResult& result) {
  const CallToolForUiDefinition definition = find_call_tool_for_ui_definition(text);
  const CallToolForUiCaller caller = find_call_tool_for_ui_caller(text);
  const std::string_view body = definition_text(text, definition);
  const bool caller_has_composer = !caller.composer_source.empty();
  const std::size_t arity = definition.parameters.size();
  // The two sides must agree: four parameters with no composer argument, or five with one. A
  // half-patched pair is refused, because adding the missing half would be guesswork.
  if (arity == 4 ? caller_has_composer : !caller_has_composer) {
    fail("found inconsistent callToolForUI definition/caller arity definition=" +
         std::to_string(arity) + " caller_has_composer=" + flag(caller_has_composer));
  }
  if (arity == 4) {
    result.state_before = "original";
    const std::string name = derive_cursor_composer_parameter_name(body);
    text.insert(definition.close_paren, "," + name);
    result.changed = true;
    result.signature_changed = true;
    // The insertion may have moved the caller: ",tamrelComposerId" alone shifts all later text by
    // 17 characters. The old close_paren would then point into the wrong place.
    const CallToolForUiCaller moved = find_call_tool_for_ui_caller(text);
    text.insert(moved.close_paren, "," + moved.request + ".composerId");
    result.caller_changed = true;
    return;
  }
  // The composer id has to be read from the same request object that supplies the other arguments.
  if (caller.composer_source != caller.request) fail("found a mismatched composerId caller source");
  // The lookup is tested first because a title-aware body contains the quoted composer key as
  // well. A "uuid_only" body is accepted here and upgraded by the next two steps.
  if (contains(body, kLookupCommand)) {
    result.state_before = "title_aware";
  } else if (contains(body, kQuotedComposerKey)) {
    result.state_before = "uuid_only";
  } else {
    result.state_before = "unknown_five_parameter";
    // Five parameters without either sign mean that the fifth is not known to be a composer id, so
    // nothing may be built on it.
    fail("refused an unknown five-parameter callToolForUI state");
  }
}

void patch_cursor_title_lookup(std::string& text, CursorStructuralPatchResult& result) {
  const CallToolForUiDefinition definition = find_call_tool_for_ui_definition(text);
  if (definition.parameters.size() != 5) {
    fail("requires a five-parameter callToolForUI definition");
  }
  const std::string& p = definition.parameters[4];
  const std::string_view body = definition_text(text, definition);
  const std::uint64_t lookups = count_occurrences(body, kLookupCommand);
  const std::uint64_t senders = count_occurrences(body, kSenderVariable);
  // Nothing of the lookup is present, so it becomes the first statement of the body, ahead of any
  // use of the sender name.
  if (lookups == 0 && senders == 0) {
    text.insert(definition.open_brace + 1, title_lookup_fragment(p));
    result.changed = true;
    result.title_lookup_changed = true;
    return;
  }
  // A finished body has the name at least three times: twice in the lookup and once in the
  // metadata. A lookup without its metadata counts two and is refused as partial.
  if (lookups == 1 && senders >= 3) {
    // The counts alone do not show which variable the lookup uses, so its condition and its
    // argument are both checked against the fifth parameter.
    if (!contains(body, "if(" + p + ")try{") || !contains(body, "{composerId:" + p + "}")) {
      fail("found title lookup bound to the wrong composer parameter");
    }
    return;
  }
  fail("found partial title lookup state lookup=" + std::to_string(lookups) +
       " sender_name=" + std::to_string(senders));
}

// Leaves a single current form alone, replaces a single earlier form, and inserts the current one
// only where no trace of either is found. Any other mixture is refused.
void patch_cursor_mcp_metadata_object(std::string& text, CursorStructuralPatchResult& result) {
  const CallToolForUiDefinition definition = find_call_tool_for_ui_definition(text);
  if (definition.parameters.size() != 5) {
    fail("requires a five-parameter callToolForUI definition");
  }
  const std::string& p = definition.parameters[4];
  const std::string earlier = earlier_metadata_form(p);
  const std::string current = current_metadata_form(p);
  const std::string_view body = definition_text(text, definition);
  // The forms differ right after the plain composerId member, where one continues with provider
  // and the other with senderName, so neither is counted as the other.
  const std::uint64_t u = count_occurrences(body, earlier);
  const std::uint64_t t = count_occurrences(body, current);
  if (u > 1 || t > 1 || (u > 0 && t > 0)) {
    fail("found ambiguous MCP metadata state uuid_only=" + std::to_string(u) +
         " title_aware=" + std::to_string(t));
  }
  if (t == 1) return;
  if (u == 1) {
    text.replace(definition.offset + body.find(earlier), earlier.size(), current);
    result.changed = true;
    result.metadata_changed = true;
    return;
  }
  // Catches metadata that resembles these forms but matches neither exactly, perhaps because it is
  // bound to another variable. The lookup inserted just before does not trigger this: it has no
  // quoted key and no "senderName:tamrelSenderName".
  if (contains(body, kQuotedComposerKey) || contains(body, "senderName:tamrelSenderName") ||
      contains(body, "hostKind:\"cursor\"")) {
    fail("found partial or foreign Tamrel metadata state");
  }
  const ExpressionMatch meta =
      exactly_one(progress_token_meta_expression(), body,
                  "found no progressToken metadata object in callToolForUI",
                  "found multiple progressToken metadata objects in callToolForUI");
  // Takes the first opening brace from the start of the progressToken match and inserts before its
  // partner.
  const std::size_t open = text.find('{', definition.offset + meta.position);
  const std::size_t close = find_matching_js_brace(text, open);
  // The brace scan runs over the whole bundle, so its result has to be checked against the end of
  // the function.
  if (close > definition.close_brace) fail("metadata object escaped callToolForUI");
  text.insert(close, current);
  result.changed = true;
  result.metadata_changed = true;
}

// Checks the finished text as a whole, whether or not this run edited it, and only then fills in
// the names and offsets for the log. Those offsets therefore refer to the text after all
// insertions.
void verify_cursor_structural_metadata(std::string& text, CursorStructuralPatchResult& result) {
  const CallToolForUiDefinition definition = find_call_tool_for_ui_definition(text);
  const CallToolForUiCaller caller = find_call_tool_for_ui_caller(text);
  if (definition.parameters.size() != 5) {
    fail("verification found the wrong callToolForUI arity");
  }
  if (caller.composer_source != caller.request) {
    fail("verification found missing caller composer forwarding");
  }
  const std::string& p = definition.parameters[4];
  const std::string_view body = definition_text(text, definition);
  // The lookup and the current metadata must each occur exactly once, and the lookup's argument
  // must be the fifth parameter.
  if (count_occurrences(body, kLookupCommand) != 1 ||
      count_occurrences(body, current_metadata_form(p)) != 1 ||
      !contains(body, "{composerId:" + p + "}")) {
    fail("verification found incomplete title-aware MCP metadata");
  }
  if (!first_match(tool_service_forwarding_check_expression(), text)) {
    fail("verification found missing tool-service composer forwarding");
  }
  result.composer_parameter = p;
  result.mapped_tool_variable = find_mapped_tool_name_variable(text, definition);
  result.caller_receiver = caller.receiver;
  result.caller_request = caller.request;
  result.definition_offset = definition.offset;
  result.caller_offset = caller.offset;
}

// The order matters: the title lookup and the metadata both need the fifth parameter from the
// arity step, and the metadata reads the variable that the lookup declares. When a step throws,
// the string may already hold earlier edits, so the caller should discard it.
CursorStructuralPatchResult patch_cursor_structural_metadata_text(std::string& text) {
  CursorStructuralPatchResult result;
  patch_cursor_tool_service_forwarding(text, result);
  patch_cursor_call_tool_for_ui_arity(text, result);
  patch_cursor_title_lookup(text, result);
  patch_cursor_mcp_metadata_object(text, result);
  verify_cursor_structural_metadata(text, result);
  return result;
}

CursorStructuralPatchResult patch_cursor_structural_metadata(const std::filesystem::path& path,
                                                             InstallerHelperLog& log) {
  const std::string label(kCursorStructuralMetadataLabel);
  std::string first = read_text_file(path);
  const CursorStructuralPatchResult result = patch_cursor_structural_metadata_text(first);
  // An unchanged bundle is not rewritten. If any step above throws, this line is not reached and
  // the file stays as it was.
  if (result.changed) write_whole_file(path, first);
  std::string second = read_text_file(path);
  const CursorStructuralPatchResult again = patch_cursor_structural_metadata_text(second);
  // The second pass works on what was read back from disk. It must report no change, and its text
  // must still equal the file; otherwise the edits are not recognised as finished and another run
  // could add them again.
  if (again.changed || second != read_text_file(path)) {
    log_patch_snippets(path, label, second, snippet_anchors_for_label(label), log);
    throw std::runtime_error("Cursor structural MCP metadata verification was not idempotent in " +
                             path.string());
  }
  // The values come from the first pass, so state_before and the change flags describe the bundle
  // as this run found it.
  write_helper_log_line(
      log, std::string(result.changed ? "PATCHED " : "ALREADY PATCHED ") + label +
               " strategy=derived-identifiers state_before=" + result.state_before +
               " tool_service_changed=" + flag(result.tool_service_changed) +
               " signature_changed=" + flag(result.signature_changed) +
               " title_lookup_changed=" + flag(result.title_lookup_changed) + " metadata_changed=" +
               flag(result.metadata_changed) + " caller_changed=" + flag(result.caller_changed) +
               " tool_service_request=" + result.tool_service_request + " composer_parameter=" +
               result.composer_parameter + " mapped_tool_variable=" + result.mapped_tool_variable +
               " caller_receiver=" + result.caller_receiver +
               " caller_request=" + result.caller_request +
               " definition_offset=" + std::to_string(result.definition_offset) +
               " caller_offset=" + std::to_string(result.caller_offset) + " " + path.string());
  return result;
}

}  // namespace tamrel

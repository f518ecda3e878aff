/*
 * Locates code in a minified script by plain text search, with no JavaScript parser behind it. The
 * two finders start from a literal, test the text around it and return offsets into the text they
 * were given, so those offsets hold only until that text is edited. find_command_registration uses
 * find_call_close to reach the end of a call, and the token readers rest on the shared bundle
 * expressions. The finders return nothing when no candidate is left, and throw when several are.
 */
#include "installer/cursor/workbench_parsers.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "installer/patching/bundle_expressions.h"
#include "installer/patching/text_patching.h"

namespace tamrel {

namespace {

// The window opens up to 256 bytes ahead of the literal, since the callback's assignment comes
// before it, and spans 2048 bytes in all. The trigger is looked for in the 4096 bytes after the
// hook's end.
constexpr std::size_t kHookLead = 256;
constexpr std::size_t kHookWindow = 2048;
constexpr std::size_t kTriggerReach = 4096;

bool is_js_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// The dot belongs to the set so that a member path such as "Cmd.reg" is read as one registrar.
bool is_registrar_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
         c == '_' || c == '.';
}

}  // namespace

// Works backwards from the quoted id to the brace, the parenthesis and the registrar, then
// forwards to the close. In x=reg({id:"openAgentById"...}) the brace is at 6, the parenthesis at 5
// and the registrar starts at 2.
std::optional<CommandRegistration> find_command_registration(std::string_view text,
                                                             std::string_view command_id) {
  const std::string needle = "\"" + std::string(command_id) + "\"";
  std::vector<CommandRegistration> candidates;
  for (std::size_t p = text.find(needle); p != std::string_view::npos;
       p = text.find(needle, p + needle.size())) {
    // The nearest brace before the id is taken as the descriptor's, so the id has to come ahead of
    // any nested object.
    const std::size_t b = text.rfind('{', p);
    if (b == std::string_view::npos) continue;
    const std::string_view descriptor_head = text.substr(b, p - b);
    if (descriptor_head.find("id:") == std::string_view::npos &&
        descriptor_head.find("\"id\"") == std::string_view::npos) {
      continue;
    }
    if (b == 0) continue;
    std::size_t q = b;
    while (q > 0 && is_js_space(text[q - 1])) --q;
    // The descriptor must be the call's first argument; blanks before it are allowed.
    if (q == 0 || text[q - 1] != '(') continue;
    q -= 1;
    std::size_t start = q;
    while (start > 0 && is_js_space(text[start - 1])) --start;
    while (start > 0 && is_registrar_byte(text[start - 1])) --start;
    // A parenthesis with nothing usable before it, as in "[({id:", stops the search with an error
    // instead of being skipped.
    if (start == q) {
      throw std::runtime_error(
          "patch parser could not derive Cursor command registrar before offset " +
          std::to_string(q));
    }
    CommandRegistration registration;
    registration.call_start = start;
    registration.call_close = find_call_close(text, start);
    registration.descriptor_brace = b;
    // Blanks between the name and the parenthesis stay in the registrar: "a.b  (" gives "a.b  ".
    registration.registrar = std::string(text.substr(start, q - start));
    registration.call_text = std::string(text.substr(start, registration.call_close - start + 1));
    // Calls that carry the id without both names are dropped here, before counting, so they cannot
    // make the result ambiguous.
    if (registration.call_text.find("getAgentHeader") == std::string::npos ||
        registration.call_text.find("selectAgentRequested") == std::string::npos) {
      continue;
    }
    candidates.push_back(std::move(registration));
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() > 1) {
    throw std::runtime_error(
        "ambiguous " + std::string(command_id) +
        " command registration candidates=" + std::to_string(candidates.size()));
  }
  return candidates.front();
}

// Counts parentheses from the first one at or after the offset and ignores those inside quotes.
// The offset must lie outside a quoted text, or the quotes would be paired the wrong way round.
std::uint64_t find_call_close(std::string_view text, std::uint64_t offset) {
  const std::size_t open = offset < text.size() ? text.find('(', offset) : std::string_view::npos;
  if (open == std::string_view::npos) {
    throw std::runtime_error("patch parser could not find call open paren at offset " +
                             std::to_string(offset));
  }
  int depth = 0;
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // The character after a backslash is passed over, so an escaped quote does not end the text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return i;
      --depth;
    }
  }
  throw std::runtime_error("patch parser could not find matching call close at offset " +
                           std::to_string(offset));
}

std::string derive_active_agent_service_token(std::string_view text) {
  // A set, so ten uses of one token count as one and only differing tokens are ambiguous.
  std::set<std::string> tokens;
  for (const auto& match : all_matches(active_agent_expression(), text)) {
    tokens.insert(match.group(1));
  }
  if (tokens.empty()) {
    throw std::runtime_error("patch parser could not derive active Agent service token");
  }
  if (tokens.size() > 1) {
    throw std::runtime_error("patch parser found ambiguous active Agent service tokens count=" +
                             std::to_string(tokens.size()));
  }
  return *tokens.begin();
}

std::string derive_event_emitter_token(std::string_view text) {
  // The forms are tried in order of preference, not of position, and the first match of a form is
  // taken without an ambiguity check.
  if (auto match = first_match(event_emitter_expression_1(), text)) return match->group(1);
  if (auto match = first_match(event_emitter_expression_2(), text)) return match->group(1);
  throw std::runtime_error("patch parser could not derive event emitter token");
}

std::string derive_agent_repository_token(std::string_view text) {
  return capture_first_group(text, agent_repository_expression(), "agent repository token");
}

std::optional<SubmitHookCandidate> find_active_draft_submit_hook(std::string_view text) {
  constexpr std::string_view kLiteral = "getSubmitData?.()";
  std::vector<SubmitHookCandidate> candidates;
  for (std::size_t p = text.find(kLiteral); p != std::string_view::npos;
       p = text.find(kLiteral, p + kLiteral.size())) {
    const std::size_t w = p > kHookLead ? p - kHookLead : 0;
    const std::string_view window = text.substr(w, std::min(kHookWindow, text.size() - w));
    const auto match = first_match(submit_hook_expression(), window);
    if (!match) continue;
    // The match counts from the window's start, so w turns its end into an offset in the whole
    // text.
    const std::size_t e = w + match->end();
    SubmitHookCandidate candidate{e, match->group(1), match->group(5)};
    const std::string_view reach = text.substr(e, std::min(kTriggerReach, text.size() - e));
    if (reach.find("triggerSubmit:" + candidate.handler_token) == std::string_view::npos) {
      continue;
    }
    // Two literals close together can find the same hook through overlapping windows; it must
    // count once, or it would be refused as ambiguous.
    const bool known = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
      return c.insert_offset == candidate.insert_offset;
    });
    if (!known) candidates.push_back(std::move(candidate));
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() > 1) {
    throw std::runtime_error("ambiguous Cursor active draft submit hooks count=" +
                             std::to_string(candidates.size()));
  }
  return candidates.front();
}

}  // namespace tamrel

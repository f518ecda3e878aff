// The code shapes the patchers look for in minified bundles, each written down as its
// ECMAScript expression and found by a hand-written matcher in one linear pass: a backtracking
// engine over a one-line bundle of megabytes can exhaust the stack or run for minutes. A
// matcher gives the same matches and captures as iterating its expression over the text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

struct ExpressionMatch {
  std::size_t position = 0;
  std::size_t length = 0;
  std::vector<std::optional<std::string>> groups;  // groups[0] is capture 1

  // The capture's text; empty when it took no part in the match.
  std::string group(std::size_t number) const;
  std::size_t end() const { return position + length; }
};

using ExpressionSearch =
    std::function<std::optional<ExpressionMatch>(std::string_view text, std::size_t from)>;

struct BundleExpression {
  std::string pattern;  // the definition; the differential test runs it
  std::size_t group_count = 0;
  ExpressionSearch search;  // the leftmost match starting at or after `from`
};

std::optional<ExpressionMatch> first_match(const BundleExpression& expression,
                                           std::string_view text, std::size_t from = 0);
// Successive matches, each search starting where the previous match ended; stops after
// `limit` matches.
std::vector<ExpressionMatch> all_matches(const BundleExpression& expression, std::string_view text,
                                         std::size_t limit = static_cast<std::size_t>(-1));

// Workbench bundle: service accessor calls and the memoised submit callback.
const BundleExpression& active_agent_expression();
const BundleExpression& event_emitter_expression_1();
const BundleExpression& event_emitter_expression_2();
const BundleExpression& agent_repository_expression();
const BundleExpression& submit_hook_expression();

// MCP process bundle: the tool-service forwarding call (original and patched), the same call
// as verified after the patch, callToolForUI's definition and its caller, the mapped tool name
// of the definition's first parameter and the progress-token metadata object.
const BundleExpression& tool_service_forwarding_expression();
const BundleExpression& tool_service_forwarding_check_expression();
const BundleExpression& call_tool_for_ui_definition_expression();
const BundleExpression& call_tool_for_ui_caller_expression();
// The parameter is matched as it is written, also when it holds "$".
BundleExpression mapped_tool_name_expression(std::string_view tool_parameter);
const BundleExpression& progress_token_meta_expression();

// Copilot SDK bundle: the MCP Apps client call before and after its metadata forwarding.
const BundleExpression& client_call_unpatched_expression();
const BundleExpression& client_call_patched_expression();

}  // namespace tamrel

/*
 * Decides whether an agent row can be delivered to and renders its public JSON. The check works on
 * a normalized copy, sets one flag per condition, adds an issue word for each one that fails, and
 * then joins the flags with the row's own state into the final verdict. The yes/no helper and the
 * JSON view both take their verdict from that check, so eligibility is decided in one place. The
 * caller's record is never modified.
 */
#include "registry/normalization_contract.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "registry/agent_identity.h"

namespace tamrel {
NormalizationCheck check_normalization_contract(const AgentRecord& record) {
  AgentRecord r = record;
  // Judging the normalized copy lets a row pass even though its writer never set a schema or
  // bindings; the tests' complete legacy row is such a case.
  normalize_agent_record(r);
  NormalizationCheck check;

  check.schema_valid = trim_ascii(r.normalization_schema) == kNormalizedAgentSchema;
  if (!check.schema_valid) add_normalization_issue(check, "normalization_schema_invalid");

  check.identity_complete = !is_blank(r.agent_id) && !is_blank(r.public_agent_id) &&
                            !is_blank(r.provider) && !is_blank(r.provider_session_id) &&
                            !is_blank(r.node_id);
  if (!check.identity_complete) add_normalization_issue(check, "identity_fields_incomplete");

  check.surface_known =
      !is_blank(r.provider_surface) && to_lower_ascii(trim_ascii(r.provider_surface)) != "unknown";
  if (!check.surface_known) add_normalization_issue(check, "provider_surface_unknown");

  const std::string edge = provider_edge_id(r.provider);
  // The empty test matters because a blank delivery_binding would otherwise compare equal to an
  // empty edge id and count as valid.
  check.binding_valid =
      !edge.empty() && trim_ascii(r.delivery_binding) == edge &&
      trim_ascii(r.response_identity_binding) == provider_session_namespace(r.provider);
  if (!check.binding_valid) add_normalization_issue(check, "delivery_binding_invalid");

  check.binding_verified = r.delivery_binding_verified;
  if (!check.binding_verified) add_normalization_issue(check, "delivery_binding_unverified");

  // Only the comparison ignores case; the issue keeps the trimmed original. "NONE" passes, while "
  // Pending " is reported as "normalization_conflict:Pending".
  const std::string conflict = trim_ascii(r.normalization_conflict_state);
  check.conflict_free = to_lower_ascii(conflict) == "none";
  if (!check.conflict_free) add_normalization_issue(check, "normalization_conflict:" + conflict);

  // The last three conditions have no issue word of their own, so a disabled row can be unsendable
  // while its issue list is empty.
  check.sendable = check.schema_valid && check.identity_complete && check.surface_known &&
                   check.binding_valid && check.binding_verified && check.conflict_free &&
                   r.enabled && r.sendable && is_blank(r.last_error);
  return check;
}

void add_normalization_issue(NormalizationCheck& check, std::string text) {
  if (std::find(check.issues.begin(), check.issues.end(), text) != check.issues.end()) return;
  check.issues.push_back(std::move(text));
}

std::string join_normalization_issues(const NormalizationCheck& check) {
  if (check.issues.empty()) return "none";
  return join_strings(check.issues, ",");
}

bool is_contract_sendable(const AgentRecord& record) {
  return check_normalization_contract(record).sendable;
}

std::string agent_json_view(const AgentRecord& record) {
  AgentRecord r = record;
  normalize_agent_record(r);
  // The check normalizes its argument again, so the verdict matches the fields shown below only as
  // long as normalizing twice gives the same result as once.
  const NormalizationCheck check = check_normalization_contract(r);
  // "exportEligible" is the contract's verdict, while "enabled" and "sendable" are the row's own
  // flags and can both be true on a row that fails the contract.
  nlohmann::json view = {
      {"id", r.public_agent_id},
      {"name", r.display_name},
      {"provider", r.provider},
      {"surface", r.provider_surface},
      {"node", r.node_id},
      {"normalizationSchema", r.normalization_schema},
      {"deliveryBinding", r.delivery_binding},
      {"deliveryBindingVerified", check.binding_verified},
      {"normalizationConfidence", r.normalization_confidence},
      {"conflictState", r.normalization_conflict_state},
      {"exportEligible", check.sendable},
      {"enabled", r.enabled},
      {"sendable", r.sendable},
  };
  // With its default settings dump() throws on text that is not valid UTF-8, so a bad display name
  // raises an exception here instead of yielding damaged JSON.
  return view.dump();
}

}  // namespace tamrel

// The normalization contract: when an agent row is complete enough to deliver to, and the
// public JSON description of an agent. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "registry/agent_record.h"

namespace tamrel {

struct NormalizationCheck {
  bool schema_valid = false;
  bool identity_complete = false;
  bool surface_known = false;
  bool binding_valid = false;
  bool binding_verified = false;
  bool conflict_free = false;
  bool sendable = false;
  std::vector<std::string> issues;
};

NormalizationCheck check_normalization_contract(const AgentRecord& record);
// Appends unless an equal issue is already listed.
void add_normalization_issue(NormalizationCheck& check, std::string text);
// "none" when there are no issues, else the issues joined by ",".
std::string join_normalization_issues(const NormalizationCheck& check);
bool is_contract_sendable(const AgentRecord& record);
// Compact JSON with sorted keys; "id" is the public id, never the registry id.
std::string agent_json_view(const AgentRecord& record);

}  // namespace tamrel

/*
 * Gives a test its own home folder and replaces provider edges with lambdas that record the
 * request and return a fixed answer. Each fake call stores its lambda in the replacement kept for
 * that provider, then hands that replacement to the dispatch. The free functions build the
 * answers, with fixed method and evidence texts.
 */
#include "support/workflow_fixtures.h"

#include "foundation/state_paths.h"
#include "registry/registry_transaction.h"

namespace tamrel::testing {

// Members are built in declaration order, so home_ exists before home_env_ takes its path, and the
// environment guards are destroyed before the folder is.
WorkflowState::WorkflowState()
    : home_env_("HOME", home_.path().string()),
      profile_("USERPROFILE", std::nullopt),
      app_data_("APPDATA", std::nullopt),
      config_("XDG_CONFIG_HOME", std::nullopt),
      data_("XDG_DATA_HOME", std::nullopt),
      codex_home_("CODEX_HOME", std::nullopt) {}

// Finds or adds the provider's one entry. The reference points into a vector, so adding another
// provider may invalidate it; use it at once.
ProviderEdgeReplacement& WorkflowState::edge(const std::string& provider) {
  for (auto& [key, services] : replaced_) {
    if (key == provider) return services;
  }
  replaced_.push_back({provider, {}});
  return replaced_.back().second;
}

// The lambda holds this, so the edge must not be called after this object is gone. Faking create
// and then send for one provider keeps both, while a second fake_create replaces the first answer.
void WorkflowState::fake_create(const std::string& provider, CreateResult answer) {
  edge(provider).create = [this, answer](const CreateRequest& request) {
    creates.push_back(request);
    return answer;
  };
  edges.replace(provider, edge(provider));
}

void WorkflowState::fake_send(const std::string& provider, DeliveryResult answer) {
  edge(provider).send = [this, answer](const DeliveryRequest& request) {
    sends.push_back(request);
    return answer;
  };
  edges.replace(provider, edge(provider));
}

void WorkflowState::fake_rename(const std::string& provider, RenameResult answer) {
  edge(provider).rename = [this, answer](const RenameRequest& request) {
    renames.push_back(request);
    return answer;
  };
  edges.replace(provider, edge(provider));
}

std::vector<AgentRecord> WorkflowState::rows_of_session(const std::string& session) const {
  std::vector<AgentRecord> found;
  for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
    if (row.provider_session_id == session) found.push_back(row);
  }
  return found;
}

// The requested name is "Reviewer" whatever the title, so the two can differ.
CreateResult accepted_create(const std::string& provider, const std::string& session,
                             const std::string& title) {
  CreateResult result;
  result.provider = provider;
  result.state = "created";
  result.accepted = true;
  result.method_used = "fake_create";
  result.evidence = "fake create evidence";
  result.requested_name = "Reviewer";
  result.provider_title = title;
  result.provider_session_id = session;
  result.correlation_state = "direct";
  return result;
}

// The error text is copied even into an accepted answer.
DeliveryResult delivery_answer(bool accepted, const std::string& error) {
  DeliveryResult result;
  result.provider = "fake";
  result.state = accepted ? "delivered" : "failed";
  result.accepted = accepted;
  result.method_used = "fake_send";
  result.evidence = "fake send evidence";
  result.error = error;
  return result;
}

// The title fills both the requested and the verified name, whatever the verification state says.
RenameResult rename_answer(bool accepted, const std::string& verification, const std::string& title,
                           const std::string& error) {
  RenameResult result;
  result.provider = "fake";
  result.state = accepted ? "renamed" : "failed";
  result.accepted = accepted;
  result.method_used = "fake_rename";
  result.evidence = "fake rename evidence";
  result.error = error;
  result.requested_name = title;
  result.verified_provider_title = title;
  result.verification_state = verification;
  return result;
}

}  // namespace tamrel::testing

// Create and rename workflow fixtures: a throw-away state root with provider homes that hold
// nothing, fake provider edges behind the real dispatch, and accepted provider answers.
#pragma once

#include <string>
#include <vector>

#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"
#include "support/provider_edges.h"
#include "support/send_fixtures.h"

namespace tamrel::testing {

class WorkflowState {
 public:
  WorkflowState();
  SendStateRoot state;
  ScopedProviderEdges edges;
  // What the fake edges were asked, in order.
  std::vector<CreateRequest> creates;
  std::vector<DeliveryRequest> sends;
  std::vector<RenameRequest> renames;

  // The provider's create edge answers `answer` and records its request.
  void fake_create(const std::string& provider, CreateResult answer);
  void fake_send(const std::string& provider, DeliveryResult answer);
  void fake_rename(const std::string& provider, RenameResult answer);
  std::vector<AgentRecord> rows_of_session(const std::string& session) const;

 private:
  ProviderEdgeReplacement& edge(const std::string& provider);
  std::vector<std::pair<std::string, ProviderEdgeReplacement>> replaced_;
  TempDir home_;
  ScopedEnv home_env_, profile_, app_data_, config_, data_, codex_home_;
};

CreateResult accepted_create(const std::string& provider, const std::string& session,
                             const std::string& title);
DeliveryResult delivery_answer(bool accepted, const std::string& error = "");
RenameResult rename_answer(bool accepted, const std::string& verification, const std::string& title,
                           const std::string& error = "");

}  // namespace tamrel::testing

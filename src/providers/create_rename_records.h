// Records of the create and rename workflows and their create-lifecycle log events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/delivery_records.h"
#include "providers/sender_record.h"
#include "registry/agent_record.h"

namespace tamrel {

// A session as the provider shows it now.
struct ProviderSession {
  std::string provider_session_id;
  std::string display_name;
};

// The provider's sessions as they stand now. The create and rename workflows hand it down in
// their requests, so an adapter finds the session it just made, or sees a new title, without
// reaching up into discovery.
using ProviderSessionLister = std::function<std::vector<ProviderSession>()>;

struct CreateRequest {
  std::string request_id;
  std::string provider;
  std::string requested_name;
  std::string initial_message;
  std::string expected_reply_to;
  bool callback_expected = false;
  std::string model;
  std::string cwd;
  ProviderSessionLister list_sessions = {};
};

struct CreateAgentWorkflowRequest {
  CreateRequest request;
  std::string sender;
  std::string sender_node;
};

struct CreateResult {
  std::string provider;
  std::string state;
  bool accepted = false;
  // An adapter that does not clear this claims it delivered the initial message itself.
  bool initial_message_sent = true;
  std::string method_used;
  std::string evidence;
  std::string error;
  std::string requested_name;
  std::string provider_title;
  std::string provider_session_id;
  std::string correlation_state;
  bool rename_recommended = false;
  AgentRecord agent;
};

struct RenameRequest {
  AgentRecord target;
  std::string new_name;
  bool rollback_on_registry_failure = false;
  ProviderSessionLister list_sessions = {};
};

struct RenameResult {
  std::string provider;
  std::string state;
  bool accepted = false;
  std::string method_used;
  std::string evidence;
  std::string error;
  std::string requested_name;
  std::string verified_provider_title;
  std::string verification_state;
  std::string spare_text;
  bool spare_flag = false;
  AgentRecord agent;
};

struct RenameAgentWorkflowResult {
  bool registry_updated = false;
  AgentRecord target;
  std::string requested_name;
  bool rollback_on_registry_failure = false;
  RenameResult provider_result;
  std::optional<AgentRecord> updated_agent;
  std::string error;
};

enum CreateStage : std::int32_t {
  kCreateStageCheckingProviderAndName = 0,
  kCreateStageResolvingSender = 1,
  kCreateStageBuildingInitialBody = 2,
  kCreateStagePreflight = 3,
  kCreateStageProviderCreate = 4,
  kCreateStagePending = 5,
  kCreateStageEnrollment = 6,
  kCreateStageClaudeRename = 7,
  kCreateStageInitialSend = 8,
  kCreateStageTitleRefresh = 9,
  kCreateStageCompleted = 10,
  kCreateStageFailed = 11,
};

struct TitleRefreshResult {
  bool attempted = false;
  bool title_ready = false;
  std::int32_t attempts = 0;
  std::optional<AgentRecord> agent;
  std::string reason;
};

struct CreateAgentWorkflowResult {
  std::int32_t stage = kCreateStageCheckingProviderAndName;
  std::int32_t failed_stage = 0;
  bool validated = false;
  CreateRequest request;
  SenderResolution sender;
  std::optional<DeliveryResult> preflight;
  CreateResult create_result;
  std::optional<AgentRecord> agent;
  std::optional<RenameAgentWorkflowResult> rename;
  std::optional<DeliveryResult> initial_send;
  TitleRefreshResult title_refresh;
  std::string error;
};

using LifecycleFields = std::vector<std::pair<std::string, std::string>>;

// FNV-1a 64 of the initial message, as 16 lower-case hex digits.
std::string first_message_hash(const std::string& text);
LifecycleFields create_request_event_fields(const CreateRequest& request,
                                            const std::string& status);

// Each append resolves the log path anew and raises the log's error to the caller.
void append_create_lifecycle_event(const std::string& event_type, const LifecycleFields& fields);
void append_create_request_event(const std::string& event_type, const CreateRequest& request,
                                 const std::string& status, const LifecycleFields& extra = {});
void append_create_result_event(const std::string& event_type, const CreateRequest& request,
                                const CreateResult& result, const LifecycleFields& extra = {});
void append_rename_result_event(const std::string& event_type, const RenameRequest& request,
                                const RenameResult& result, const LifecycleFields& extra = {});

// The sessions the lister shows; none when no lister was handed down.
std::vector<ProviderSession> list_provider_sessions(const ProviderSessionLister& lister);
// The session of that id (both trimmed); none for a blank id.
std::optional<ProviderSession> find_provider_session(const std::vector<ProviderSession>& sessions,
                                                     const std::string& provider_session_id);
// The one session of `current` whose id `before` did not show; none when there are two or more.
std::optional<ProviderSession> find_single_new_provider_session(
    const std::vector<ProviderSession>& before, const std::vector<ProviderSession>& current);

// Whether the title a provider shows is final at once (two providers settle it later).
bool provider_owned_title_ready(const std::string& provider);
// The created session's id, trimmed: the result carries it, its row only repeats it.
std::string created_session_id(const CreateResult& result);
// `result` as a failed create edge answers: its correlation state, error and evidence set.
CreateResult create_failure(CreateResult result, const char* correlation, std::string error,
                            std::string evidence);

}  // namespace tamrel

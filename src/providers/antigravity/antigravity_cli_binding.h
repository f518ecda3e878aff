// How a create worker proves which conversation its `agy` run made: the creation lines of the
// run's own log and the conversation the MCP server bound from the agent's callback must name
// one new conversation with a database, never two and never a guessed one. The final pass
// records the workspace, writes the title and enrols the conversation.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "platform/wait.h"
#include "providers/create_rename_records.h"

namespace tamrel {

struct AntigravityCliCreateBinding {
  std::string conversation_id;
  std::string correlation_state;
  bool workspace_recorded = false;
  bool title_verified = false;
  bool registry_enrolled = false;
  bool prompt_forwarded = false;
  bool stream_completed = false;
  bool ambiguity_reported = false;
  bool rejected = false;
  std::string rejection_error;
};

// Everything a binding pass reads besides the binding itself.
struct AntigravityCliCreateContext {
  const CreateRequest& request;
  std::filesystem::path operation_directory;
  std::filesystem::path log_path;
  std::filesystem::path cwd;
  const std::set<std::string>& baseline;
  std::chrono::milliseconds registry_deadline;
};

AntigravityCliCreateBinding init_create_binding();
// One pass; the final one (after `agy` exited) also records, titles and enrols.
void bind_antigravity_cli_conversation(const AntigravityCliCreateContext& context, bool final_pass,
                                       AntigravityCliCreateBinding& binding);
// Final for the create; the first rejection is recorded in the journal.
void reject_conversation_correlation(AntigravityCliCreateBinding& binding,
                                     const std::filesystem::path& operation_directory,
                                     const std::string& message);
// The UUIDs after "] Created conversation ", in byte order.
std::set<std::string> parse_created_conversation_ids(const std::string& log_text);
// Runs a pass after every change under the operation folder until `provider_exited` is set,
// then one last one. Never throws.
void run_create_observer(const AntigravityCliCreateContext& context,
                         const platform::CancelEvent& provider_exited,
                         AntigravityCliCreateBinding& binding);
bool enroll_antigravity_cli_agent(const CreateRequest& request, const std::string& conversation_id,
                                  std::chrono::milliseconds registry_deadline, std::string& error);

}  // namespace tamrel

// "tamrel a2a": run and administer the A2A side from a console (cards, clients, the listener,
// external agents, tasks and pushes). Every line goes to standard output; exceptions are left
// to the dispatcher.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "a2a/server/server_options.h"
#include "a2a/tasks/agent_cards.h"
#include "cli/arguments.h"

namespace tamrel {

int run_a2a(const Arguments& args);

// Split at commas, trimmed, empty items dropped.
std::vector<std::string> parse_scope_list(const std::string& text);
// "--oauth-scopes", then "--auth-scopes", then TAMREL_A2A_AUTH_SCOPES, as a comma list.
std::vector<std::string> read_a2a_auth_scopes(const Arguments& args);
// Each sets the five auth texts and the scopes of its record and touches nothing else.
void read_agent_card_auth_settings(A2aAgentCardOptions& options, const Arguments& args);
void read_server_auth_settings(A2aServerOptions& options, const Arguments& args);

// The files of the state root's "a2a" folder; nothing is created.
std::filesystem::path a2a_tasks_log_path();
std::filesystem::path a2a_push_configs_path();
std::filesystem::path a2a_push_pending_path();
std::filesystem::path a2a_push_delivery_path();
std::filesystem::path a2a_push_dead_letter_path();
std::filesystem::path a2a_external_cards_path();
// The task log and the four push files of the options, explicitly under the state root.
void set_a2a_state_file_paths(A2aServerOptions& options);

// The subcommands of external cards, messages, tasks and push.
int run_a2a_discover(const Arguments& args);
int run_a2a_import(const Arguments& args);
int run_a2a_send(const Arguments& args);
int run_a2a_get_task(const Arguments& args);
int run_a2a_list_tasks(const Arguments& args);
int run_a2a_push(const Arguments& args);

}  // namespace tamrel

// Push-notification configurations: the record a client registers for a task (callback URL,
// optional token and authentication), its storage and response forms with the secrets
// protected at rest, the append-only store "pushNotificationConfigs.jsonl", the builders from
// request parameters, validation, the list document and visibility to a caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2a/server/client_registry.h"
#include "a2a/server/server_options.h"

namespace tamrel {

struct A2aPushConfigRecord {
  std::string taskId;
  std::string id;
  std::string url;
  std::string token;           // plain in memory
  std::string authentication;  // {"scheme":..,"credentials":..} in plain, or empty
  std::string requesterClientId;
  std::string requesterAgent;
  std::string requesterNode = "local";
  bool deleted = false;
  // The protocol version the configuration was made over: "1.0" gets events with the 1.0
  // members only; "0.3" (and configurations stored before the field) the 0.3 event form.
  std::string protocolVersion;
};

// The options' push_configs_file when set, else <state root>/a2a/pushNotificationConfigs.jsonl.
std::filesystem::path push_config_log_path(const A2aServerOptions& options);

// No record when taskId, id or url is blank; secrets that cannot be unprotected read as empty.
std::optional<A2aPushConfigRecord> parse_push_config_record(std::string_view line);
// Storage form (secrets protected; throws when protection fails) or the response form sent to
// clients (secrets plain, no "deleted" and no "metadata").
std::string push_config_to_json(const A2aPushConfigRecord& record, bool storage);
// The error a store of this configuration would meet protecting its secrets.
std::optional<std::string> push_config_protection_error(const A2aPushConfigRecord& record);

// A fixed prefix, then trimmed task id ":" configuration id ":" field.
std::string push_secret_purpose_label(const A2aPushConfigRecord& record, std::string_view field);
// Empty for a blank value; throws std::runtime_error "could not protect A2A push <field>: ...".
std::string protect_push_secret(const A2aPushConfigRecord& record, std::string_view field,
                                std::string_view value);
std::string protect_push_authentication_json(const A2aPushConfigRecord& record);
std::string unprotect_push_secret(const A2aPushConfigRecord& record, std::string_view field,
                                  std::string_view protected_text);

// One whole line in one append. Throws the folder's filesystem_error, the protection error, or
// "could not write A2A push notification config log: <path>".
void append_push_config_record(const std::filesystem::path& path,
                               const A2aPushConfigRecord& record);
// The current, not deleted configurations of the task, in the order of their last line.
std::vector<A2aPushConfigRecord> read_push_notification_configs(const std::filesystem::path& path,
                                                                std::string_view task_id);
std::optional<A2aPushConfigRecord> find_push_notification_config(const std::filesystem::path& path,
                                                                 std::string_view task_id,
                                                                 std::string_view config_id);
// Appends a tombstone that carries no secret; false (nothing written) when not found.
bool delete_push_notification_config(const std::filesystem::path& path, std::string_view task_id,
                                     std::string_view config_id);

// `principal` is null when the request was not authenticated.
A2aPushConfigRecord push_config_from_params(std::string_view params_json,
                                            std::string_view route_task_id,
                                            const A2aPrincipal* principal);
// The "configuration"."taskPushNotificationConfig" of SendMessage parameters, stored under
// `task_id`.
std::optional<A2aPushConfigRecord> push_config_from_send_configuration(
    std::string_view params_json, std::string_view task_id, const A2aPrincipal* principal);
// The same over the parameters as parsed with the request.
std::optional<A2aPushConfigRecord> push_config_from_send_params(const nlohmann::json& params,
                                                                std::string_view task_id,
                                                                const A2aPrincipal* principal);

// The rules every delivery re-checks.
std::optional<std::string> validate_push_notification_config(const A2aPushConfigRecord& record);
// The same for a configuration about to be stored: when the server serves callers on other
// machines (`allow_non_loopback`), only https callbacks are accepted, so a remote client cannot
// make this machine POST to services that listen on loopback.
std::optional<std::string> validate_push_notification_config(const A2aPushConfigRecord& record,
                                                             const A2aServerOptions& options);

std::string push_config_list_json(const std::vector<A2aPushConfigRecord>& records);
bool push_config_visible_to_principal(const A2aPushConfigRecord& record,
                                      const A2aPrincipal& principal);
// Keeps the visible records at the front in their order and returns the new end.
std::vector<A2aPushConfigRecord>::iterator remove_push_configs_hidden_from_principal(
    std::vector<A2aPushConfigRecord>::iterator first,
    std::vector<A2aPushConfigRecord>::iterator last, const A2aPrincipal& principal);

// "true"/"1" and "false"/"0" (trimmed, any case, JSON booleans included); else the default.
bool json_bool_member_or(std::string_view json_text, std::string_view name, bool default_value);

}  // namespace tamrel

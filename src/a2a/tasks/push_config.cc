/*
 * Keeps push-notification configurations in an append-only log of JSON lines, one record a line,
 * where the last line of an id within a task is the current one. Request parameters become a
 * record, validation judges it, and the storage form seals its token and credentials before the
 * line is appended. Reading parses each line, opens the secrets again and folds the lines into the
 * current set, so a deletion is just one more line. Secrets are plain in the in-memory record and
 * in the response form, and sealed in the stored line.
 */
#include "a2a/tasks/push_config.h"

#include <algorithm>
#include <stdexcept>

#include "a2a/server/authentication.h"
#include "a2a/server/host_classification.h"
#include "a2a/tasks/json_members.h"
#include "a2a/tasks/jsonl_file.h"
#include "foundation/arguments.h"
#include "foundation/directory_tree.h"
#include "foundation/file_publish.h"
#include "foundation/http_client.h"
#include "foundation/json_text.h"
#include "foundation/secrets.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "platform/http_client.h"

namespace tamrel {

namespace {

// The same for every push secret of every process, so any of them can open what another
// stored.
constexpr std::string_view kPurposePrefix = "tamrel-a2a-push:";
// These two names end the purpose label, so a renamed field would no longer give the label under
// which stored secrets were sealed.
constexpr std::string_view kTokenField = "token";
constexpr std::string_view kCredentialsField = "authentication.credentials";
constexpr std::size_t kMaxSchemeChars = 64;
constexpr std::size_t kMaxCredentialBytes = 8192;

bool has_tab_or_newline(std::string_view text) {
  return text.find_first_of("\t\r\n") != std::string_view::npos;
}

// Accepts 1 to 64 characters, the first an ASCII letter. "Bearer" passes; "Bearer x" fails on the
// space, which would otherwise split the header value.
bool is_header_safe_scheme(std::string_view scheme) {
  if (scheme.empty() || scheme.size() > kMaxSchemeChars) return false;
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_letter(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(), [&is_letter](char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// Text other than the four known words, such as "yes" or an empty value, falls back to the default
// instead of being an error.
bool bool_word_or(std::string value, bool default_value) {
  const std::string word = to_lower_ascii(trim_ascii(std::move(value)));
  if (word == "true" || word == "1") return true;
  if (word == "false" || word == "0") return false;
  return default_value;
}

}  // namespace

std::filesystem::path push_config_log_path(const A2aServerOptions& options) {
  if (!options.push_configs_file.empty()) return options.push_configs_file;
  return resolve_state_root() / "a2a" / "pushNotificationConfigs.jsonl";
}

// The inverse of the storage form. It also accepts a line whose token or credentials are stored in
// plain, so both kinds of line load into the same record.
std::optional<A2aPushConfigRecord> parse_push_config_record(std::string_view line) {
  std::optional<nlohmann::json> document = parse_untrusted_json(line);
  if (!document || !document->is_object()) return std::nullopt;
  A2aPushConfigRecord record;
  record.taskId = json_member_text(*document, "taskId");
  record.id = json_member_text(*document, "id");
  record.url = json_member_text(*document, "url");
  record.token = json_member_text(*document, "token");
  record.authentication = json_member_text(*document, "authentication");
  record.deleted = bool_word_or(json_member_text(*document, "deleted"), false);
  record.protocolVersion = json_member_text(*document, "protocolVersion");
  const nlohmann::json metadata =
      parse_untrusted_json_or_null(json_member_text(*document, "metadata"));
  record.requesterClientId = json_member_text(metadata, "tamrelRequesterClientId");
  record.requesterAgent = json_member_text(metadata, "tamrelRequesterAgent");
  record.requesterNode = node_or_local(json_member_text(metadata, "tamrelRequesterNode"));
  // The task and configuration ids go into the label that opens the secrets, so they must be
  // filled in before the unprotect calls below.
  if (is_blank(record.taskId) || is_blank(record.id) || is_blank(record.url)) return std::nullopt;
  // A plain "token" wins; "protectedToken" is opened only when there is none.
  if (is_blank(record.token)) {
    record.token =
        unprotect_push_secret(record, kTokenField, json_member_text(*document, "protectedToken"));
  }
  const nlohmann::json stored_authentication = parse_untrusted_json_or_null(record.authentication);
  const std::string sealed = json_member_text(stored_authentication, "protectedCredentials");
  // Without sealed credentials, the authentication stays as it was read. With them, the object is
  // rebuilt from scheme and credentials alone, which drops the storage-only members.
  if (!is_blank(sealed)) {
    const std::string credentials = unprotect_push_secret(record, kCredentialsField, sealed);
    const std::string scheme = json_member_text(stored_authentication, "scheme");
    std::string authentication = "{";
    if (!is_blank(scheme)) {
      append_string_member(authentication, "scheme", scheme);
    }
    // Written even when the secret could not be opened. The result, such as
    // {"scheme":"Bearer","credentials":""}, then fails validation, which wants both parts or
    // neither, so the loss does not pass for a configuration without authentication.
    append_string_member(authentication, "credentials", credentials);
    authentication += "}";
    record.authentication = std::move(authentication);
  }
  return record;
}

// The three identifying members come first in both forms. Because they are always present, the
// members added by hand below can start with a comma unconditionally.
std::string push_config_to_json(const A2aPushConfigRecord& record, bool storage) {
  std::string out = "{";
  append_string_member(out, "taskId", record.taskId);
  append_string_member(out, "id", record.id);
  append_string_member(out, "url", record.url);
  if (storage) {
    if (!is_blank(record.token)) {
      append_string_member(out, "protectedToken",
                           protect_push_secret(record, kTokenField, record.token));
    }
    const std::string authentication = protect_push_authentication_json(record);
    // Authentication is inserted as raw JSON, not as a quoted string, so the text must itself be a
    // valid JSON value or the whole line becomes unreadable.
    if (!is_blank(authentication)) out += ",\"authentication\":" + authentication;
    out += record.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
    if (!is_blank(record.protocolVersion)) {
      append_string_member(out, "protocolVersion", record.protocolVersion);
    }
    // The text now ends with "{", so the first nested member gets no comma although the outer
    // object already has members.
    out += ",\"metadata\":{";
    append_string_member(out, "tamrelRequesterClientId", record.requesterClientId);
    append_string_member(out, "tamrelRequesterAgent", record.requesterAgent);
    append_string_member(out, "tamrelRequesterNode", node_or_local(record.requesterNode));
    out += "}";
  } else {
    if (!is_blank(record.token)) {
      append_string_member(out, "token", record.token);
    }
    if (!is_blank(record.authentication)) {
      out += ",\"authentication\":" + trim_ascii(record.authentication);
    }
  }
  out += "}";
  return out;
}

// Runs the real storage conversion and discards its text, so it meets the same failures as an
// append but writes nothing. The catch-all turns exceptions of other types into a message too.
std::optional<std::string> push_config_protection_error(const A2aPushConfigRecord& record) {
  try {
    (void)push_config_to_json(record, true);
  } catch (const std::exception& error) {
    return std::string("A2A push notification config secret protection failed: ") + error.what();
  } catch (...) {
    return std::string("A2A push notification config secret protection failed.");
  }
  return std::nullopt;
}

// Sealing and opening both build this label, so they must agree on every part. Task "t1",
// configuration "c1" and field "token" give the prefix followed by "t1:c1:token". A record whose
// task id or id is changed after sealing gets a different label, so its secrets have to be sealed
// anew.
std::string push_secret_purpose_label(const A2aPushConfigRecord& record, std::string_view field) {
  std::string label(kPurposePrefix);
  label += trim_ascii(record.taskId);
  label += ":";
  label += trim_ascii(record.id);
  label += ":";
  label += trim_ascii(std::string(field));
  return label;
}

// The value is trimmed before sealing, so white space around a secret does not survive a store and
// a read.
std::string protect_push_secret(const A2aPushConfigRecord& record, std::string_view field,
                                std::string_view value) {
  if (is_blank(value)) return {};
  std::string error;
  std::string sealed =
      protect_user_secret(trimmed_view(value), push_secret_purpose_label(record, field), &error);
  // An empty result counts as failure. Throwing keeps the caller from writing a line that silently
  // lacks its secret.
  if (is_blank(sealed)) {
    throw std::runtime_error("could not protect A2A push " + std::string(field) + ": " + error);
  }
  return sealed;
}

// There are three outcomes: blank authentication gives an empty string, an object without
// credentials is passed on trimmed but otherwise unchanged, and one with credentials is rebuilt
// around the sealed value. The rebuilt object keeps the scheme and no other member of the
// original.
std::string protect_push_authentication_json(const A2aPushConfigRecord& record) {
  const std::string authentication = trim_ascii(record.authentication);
  if (authentication.empty()) return {};
  const nlohmann::json document = parse_untrusted_json_or_null(authentication);
  const std::string credentials = json_member_text(document, "credentials");
  if (is_blank(credentials)) return authentication;
  const std::string scheme = json_member_text(document, "scheme");
  std::string out = "{";
  if (!is_blank(scheme)) {
    append_string_member(out, "scheme", scheme);
  }
  append_string_member(out, "protectedCredentials",
                       protect_push_secret(record, kCredentialsField, credentials));
  // The "protectedBy" member only describes the line; parse_push_config_record does not read it.
  out += ",\"protectedBy\":\"dpapi-user-v1\"}";
  return out;
}

std::string unprotect_push_secret(const A2aPushConfigRecord& record, std::string_view field,
                                  std::string_view protected_text) {
  if (is_blank(protected_text)) return {};
  return unprotect_user_secret(trimmed_view(protected_text),
                               push_secret_purpose_label(record, field));
}

void append_push_config_record(const std::filesystem::path& path,
                               const A2aPushConfigRecord& record) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) create_directory_tree_checked(path.parent_path());
  // The line is built completely before the log is touched, so a protection failure throws with
  // the log unchanged.
  const std::string line = push_config_to_json(record, true);
  append_line_or_throw(path, line, "could not write A2A push notification config log");
}

// Folds the log from first line to last. Lines that do not parse, or that belong to another task,
// are skipped and do not stop the read.
std::vector<A2aPushConfigRecord> read_push_notification_configs(const std::filesystem::path& path,
                                                                std::string_view task_id) {
  const std::string wanted = trim_ascii(std::string(task_id));
  std::vector<A2aPushConfigRecord> latest;  // in the order of each id's last line
  for (const std::string& line : read_jsonl_lines(path)) {
    std::optional<A2aPushConfigRecord> record = parse_push_config_record(line);
    if (!record || record->taskId != wanted) continue;
    // Dropping the earlier entry before appending moves an updated id to the end: the lines a, b,
    // a give the order b, a. It also keeps at most one entry for each id.
    std::erase_if(latest, [&record](const A2aPushConfigRecord& r) { return r.id == record->id; });
    latest.push_back(std::move(*record));
  }
  // Tombstones go only after the whole log is read, since each must first displace the earlier
  // lines of its id. A later line that is not deleted brings the id back.
  std::erase_if(latest, [](const A2aPushConfigRecord& r) { return r.deleted; });
  return latest;
}

std::optional<A2aPushConfigRecord> find_push_notification_config(const std::filesystem::path& path,
                                                                 std::string_view task_id,
                                                                 std::string_view config_id) {
  const std::string wanted = trim_ascii(std::string(config_id));
  // The loop works on its own freshly read vector, so the match can be moved out instead of
  // copied.
  for (A2aPushConfigRecord& record : read_push_notification_configs(path, task_id)) {
    if (record.id == wanted) return std::move(record);
  }
  return std::nullopt;
}

bool delete_push_notification_config(const std::filesystem::path& path, std::string_view task_id,
                                     std::string_view config_id) {
  std::optional<A2aPushConfigRecord> record =
      find_push_notification_config(path, task_id, config_id);
  if (!record) return false;
  // A tombstone needs no secret, and protecting one again could fail and make the callback
  // impossible to delete.
  record->deleted = true;
  record->token.clear();
  record->authentication.clear();
  // The URL stays in the tombstone on purpose: a line with a blank URL does not parse, so it would
  // be skipped on reading and the older, live line would remain current.
  append_push_config_record(path, *record);
  return true;
}

namespace {

// 0.3 clients write {"schemes":["Bearer"],"credentials":..}; the 1.0 form names one "scheme".
// Stored in the 1.0 form, so the delivery reads a single scheme either way.
std::string single_scheme_authentication(std::string authentication) {
  const std::optional<nlohmann::json> document = parse_untrusted_json(authentication);
  // Text that is not an object, or that already names a "scheme", is returned untouched.
  if (!document || !document->is_object() || document->contains("scheme")) return authentication;
  const auto schemes = document->find("schemes");
  if (schemes == document->end()) return authentication;
  nlohmann::json converted = nlohmann::json::object();
  // Only the first scheme is kept: {"schemes":["Bearer","Basic"],"credentials":"x"} becomes an
  // object with scheme "Bearer" and credentials "x". An empty list yields no scheme, and
  // validation then refuses the credentials left on their own.
  if (schemes->is_array() && !schemes->empty()) converted["scheme"] = schemes->front();
  if (const auto credentials = document->find("credentials"); credentials != document->end()) {
    converted["credentials"] = *credentials;
  }
  return converted.dump();
}

}  // namespace

// Builds a record without judging it, so callers must validate before storing. The protocol
// version is not set here and stays empty until a caller fills it in.
A2aPushConfigRecord push_config_from_params(std::string_view params_json,
                                            std::string_view route_task_id,
                                            const A2aPrincipal* principal) {
  const nlohmann::json params = parse_untrusted_json_or_null(params_json);
  A2aPushConfigRecord record;
  // The first non-blank source wins, so a task id in the parameters takes precedence over the one
  // from the route.
  record.taskId =
      first_non_empty_trimmed({json_member_text(params, "taskId"),
                               json_member_text(params, "task_id"), std::string(route_task_id)});
  record.id = trim_ascii(json_member_text(params, "id"));
  // A client that sends no id gets a random one, so its configuration does not replace an existing
  // one. Sending a known id again is an update, because the last line of an id counts.
  if (record.id.empty()) record.id = random_hex_id();
  record.url = json_member_text(params, "url");
  record.token = json_member_text(params, "token");
  record.authentication = single_scheme_authentication(json_member_text(params, "authentication"));
  // Without a principal the client id and agent stay empty and the node keeps its default "local".
  if (principal != nullptr) {
    record.requesterClientId = principal->client_id;
    record.requesterAgent = principal->allowed_sender;
    record.requesterNode = node_or_local(principal->allowed_node);
  }
  return record;
}

std::optional<A2aPushConfigRecord> push_config_from_send_configuration(
    std::string_view params_json, std::string_view task_id, const A2aPrincipal* principal) {
  const std::optional<nlohmann::json> params = parse_untrusted_json(params_json);
  // Parameters that do not parse become a null value, which holds no configuration, so the result
  // is none.
  return push_config_from_send_params(params ? *params : nlohmann::json(), task_id, principal);
}

// Gives none when the message carries no push configuration, which is an ordinary case and not an
// error.
std::optional<A2aPushConfigRecord> push_config_from_send_params(const nlohmann::json& params,
                                                                std::string_view task_id,
                                                                const A2aPrincipal* principal) {
  const nlohmann::json* configuration = nullptr;
  if (params.is_object()) {
    auto found = params.find("configuration");
    if (found != params.end()) configuration = &*found;
  }
  // A configuration given as a string holds its JSON text.
  std::optional<nlohmann::json> parsed;
  if (configuration && configuration->is_string()) {
    parsed = parse_untrusted_json(configuration->get_ref<const std::string&>());
    // The pointer now refers into `parsed`, which is declared outside this block so that it
    // outlives the lookups below.
    configuration = parsed ? &*parsed : nullptr;
  }
  // 1.0 clients name it "taskPushNotificationConfig", 0.3 clients "pushNotificationConfig".
  std::string inner;
  for (std::string_view name : {"taskPushNotificationConfig", "pushNotificationConfig"}) {
    // The first non-blank name wins, so when both are present the 1.0 member is used.
    if (configuration && is_blank(inner)) inner = json_member_text(*configuration, name);
  }
  if (is_blank(inner)) return std::nullopt;
  A2aPushConfigRecord record = push_config_from_params(inner, task_id, principal);
  // Overrides a task id found inside the configuration, so a message cannot register a callback
  // under a task other than the one it belongs to.
  record.taskId = std::string(task_id);
  if (is_blank(record.id)) record.id = random_hex_id();
  return record;
}

// Returns the first problem found as a message for the client, and nothing when the record is
// acceptable. Later checks rely on earlier ones: the host comparison, for instance, runs only on a
// URL that has already been accepted and parsed.
std::optional<std::string> validate_push_notification_config(const A2aPushConfigRecord& record) {
  if (is_blank(record.taskId)) return "A2A push notification config requires taskId.";
  if (is_blank(record.id)) return "A2A push notification config requires id.";
  if (is_blank(record.url)) return "A2A push notification config requires url.";
  if (!push_callback_url_allowed(record.url)) {
    return "A2A push notification config url must be https or loopback http.";
  }
  // Pairs each value with the label shown in the message; the pointers refer to the caller's
  // record, so no secret is copied.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"taskId", &record.taskId},
      {"id", &record.id},
      {"url", &record.url},
      {"token", &record.token},
      {"authentication", &record.authentication},
      {"requester client id", &record.requesterClientId},
      {"requester agent", &record.requesterAgent},
      {"requester node", &record.requesterNode}};
  for (const auto& [label, value] : fields) {
    if (has_tab_or_newline(*value)) {
      return "A2A push notification config " + std::string(label) +
             " cannot contain tabs or newlines.";
    }
  }
  // Read as the delivery will read it: a URL it refuses would fail at every retry, and a host
  // it reads differently would escape the loopback check.
  const std::optional<std::string> host = platform::http_url_host(utf8_repair(record.url));
  if (!host) return "A2A push notification config url cannot be delivered: it is not a valid URL.";
  if (std::string refusal = http_url_refusal(record.url); !refusal.empty()) {
    return "A2A push notification config url cannot be delivered: " + refusal;
  }
  // Two parsers read the host, one for the delivery and one for the checks on the URL. They must
  // agree apart from letter case; a URL they read differently is refused rather than resolved in
  // favour of either.
  if (is_blank(*host) || to_lower_ascii(*host) != url_host(record.url)) {
    return "A2A push notification config url cannot be delivered: its host is not plain.";
  }
  const std::string authentication = trim_ascii(record.authentication);
  // Authentication is optional, so a blank one ends the checks successfully.
  if (authentication.empty()) return std::nullopt;
  if (authentication.front() != '{' || authentication.back() != '}') {
    return "A2A push notification config authentication must be an object.";
  }
  const nlohmann::json document = parse_untrusted_json_or_null(authentication);
  const std::string scheme = json_member_text(document, "scheme");
  const std::string credentials = json_member_text(document, "credentials");
  // Both or neither: a scheme alone or credentials alone is refused, while an object with neither
  // passes.
  if (is_blank(scheme) != is_blank(credentials)) {
    return "A2A push notification config authentication requires both scheme and credentials.";
  }
  if (!is_blank(scheme) && !is_header_safe_scheme(trimmed_view(scheme))) {
    return "A2A push notification config authentication scheme is not safe for Authorization "
           "headers.";
  }
  // Exactly 8192 bytes still passes. Control characters are refused because a line break in the
  // credentials could end the header and begin another.
  if (!is_blank(credentials) &&
      (credentials.size() > kMaxCredentialBytes || has_control_character(credentials))) {
    return "A2A push notification config authentication credentials are not safe for "
           "Authorization headers.";
  }
  return std::nullopt;
}

std::optional<std::string> validate_push_notification_config(const A2aPushConfigRecord& record,
                                                             const A2aServerOptions& options) {
  std::optional<std::string> error = validate_push_notification_config(record);
  if (!error && options.allow_non_loopback && url_scheme(record.url) != "https") {
    error = "A2A push notification config url must be https for callers outside this machine.";
  }
  return error;
}

std::string push_config_list_json(const std::vector<A2aPushConfigRecord>& records) {
  std::string out = "{\"configs\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ",";
    // Uses the response form, so tokens and credentials appear in plain; the caller must filter
    // the records by visibility first. An empty vector gives an empty "configs" array.
    out += push_config_to_json(records[i], false);
  }
  out += "],\"nextPageToken\":\"\"}";
  return out;
}

// The order of the tests matters. An unauthenticated principal sees everything, as does one with
// the admin scope. After that, a recorded client id decides alone.
bool push_config_visible_to_principal(const A2aPushConfigRecord& record,
                                      const A2aPrincipal& principal) {
  if (!principal.authenticated) return true;
  if (principal_has_scope(principal, "task.admin")) return true;
  // A different client is refused here even if its agent and node match. Those two are compared
  // only for records stored without a client id.
  if (!is_blank(record.requesterClientId)) return record.requesterClientId == principal.client_id;
  return record.requesterAgent == trim_ascii(principal.allowed_sender) &&
         record.requesterNode == node_or_local(trim_ascii(principal.allowed_node));
}

std::vector<A2aPushConfigRecord>::iterator remove_push_configs_hidden_from_principal(
    std::vector<A2aPushConfigRecord>::iterator first,
    std::vector<A2aPushConfigRecord>::iterator last, const A2aPrincipal& principal) {
  // The elements from the returned iterator to `last` are left in an unspecified state, so the
  // caller must erase that range and not read it.
  return std::remove_if(first, last, [&principal](const A2aPushConfigRecord& record) {
    return !push_config_visible_to_principal(record, principal);
  });
}

bool json_bool_member_or(std::string_view json_text, std::string_view name, bool default_value) {
  // A missing member and an unrecognised word are treated alike: both give the default.
  return bool_word_or(json_string_field(json_text, name), default_value);
}

}  // namespace tamrel

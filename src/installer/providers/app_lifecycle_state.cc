/*
 * Keeps one JSON status file per application scope under the install root and decides from it
 * whether a step may change that application's files. A sequence starts with
 * record_detected_provider_app, which writes a new record with the close still pending, so a
 * "ready" from an earlier run no longer counts. The gate reads the file again on each call, and
 * nothing is held in memory between calls. Reading throws on a missing file or a wrong scope, and
 * the gate turns such errors into a logged refusal.
 */
#include "installer/providers/app_lifecycle_state.h"

#include <stdexcept>

#include "foundation/json_member_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "platform/env_paths.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

const char* flag_text(bool flag) {
  return flag ? "true" : "false";
}

// Program names of each scope's application, in order of preference.
std::vector<std::string> application_program_names(ProviderProcessScope scope) {
  // The table holds Windows names, and each is converted below to the name a Linux process
  // carries. A scope without an application leaves the list empty, so a search over it finds
  // nothing.
  std::vector<const char*> windows_names;
  switch (scope) {
    case ProviderProcessScope::codex:
      windows_names = {"codex.exe", "chatgpt.exe"};
      break;
    case ProviderProcessScope::vscode:
      windows_names = {"code.exe", "code - insiders.exe", "vscodium.exe"};
      break;
    case ProviderProcessScope::cursor:
      windows_names = {"cursor.exe"};
      break;
    default:
      break;
  }
  std::vector<std::string> names;
  for (const char* name : windows_names) names.push_back(platform::linux_program_name(name));
  return names;
}

// Must name the same scopes as the switch in application_program_names. A scope added only here
// would get a file but never an executable, and one added only there would never be recorded.
bool is_application_scope(ProviderProcessScope scope) {
  return scope == ProviderProcessScope::codex || scope == ProviderProcessScope::vscode ||
         scope == ProviderProcessScope::cursor;
}

}  // namespace

fs::path provider_app_lifecycle_state_path(const InstallerLayout& layout,
                                           const std::string& scope) {
  return layout.install_root / "status" / ("provider-app-lifecycle-" + scope + ".json");
}

ProviderAppLifecycleState read_provider_app_lifecycle_state(const InstallerLayout& layout,
                                                            const std::string& scope) {
  const fs::path path = provider_app_lifecycle_state_path(layout, scope);
  // A directory or other non-regular file at this path counts as missing too, and the error names
  // the path.
  if (!fs::is_regular_file(path_status(path)))
    throw std::runtime_error("provider app lifecycle state is missing for scope=" + scope +
                             " path=" + path.string());
  const std::string text = read_text_file(path);
  auto field = [&text](std::string_view key) { return json_string_field(text, key); };
  ProviderAppLifecycleState state;
  state.scope = field("scope");
  // Only the exact text "true" sets a flag. "True" or an absent member reads as false, which keeps
  // the gate shut when close_attempted is in doubt.
  state.detected_was_running = field("detected_was_running") == "true";
  state.executable = field("executable");
  state.application_user_model_id = field("application_user_model_id");
  state.package_family_name = field("package_family_name");
  state.close_attempted = field("close_attempted") == "true";
  state.closed_by_installer = field("closed_by_installer") == "true";
  // An absent member gives empty text here and replaces the "pending" default. Empty is not
  // "ready" either, so the gate still refuses.
  state.close_status = field("close_status");
  state.restart_status = field("restart_status");
  // This also stops text that is not valid JSON: its scope reads as empty, which differs from the
  // requested one.
  if (state.scope != scope)
    throw std::runtime_error("provider app lifecycle state scope mismatch; expected=" + scope +
                             " actual=" + state.scope);
  return state;
}

namespace {

// A packaged app's identity, which Linux never has: the fields are left out when empty rather
// than shown blank on every run.
std::string packaged_app_fields(const ProviderAppLifecycleState& state) {
  std::string fields;
  if (!state.application_user_model_id.empty())
    fields += " application_user_model_id=" + state.application_user_model_id;
  if (!state.package_family_name.empty())
    fields += " package_family_name=" + state.package_family_name;
  return fields;
}

}  // namespace

void write_provider_app_lifecycle_state(const InstallerLayout& layout,
                                        const ProviderAppLifecycleState& state,
                                        InstallerHelperLog& log) {
  const fs::path path = provider_app_lifecycle_state_path(layout, state.scope);
  create_directories_or_throw(path.parent_path());
  // Flags are stored as the strings "true" and "false", the form the reader compares with. The
  // array order is the order in the file. updated_at is written for people to see, and the reader
  // above does not load it.
  const std::pair<const char*, std::string> members[] = {
      {"scope", state.scope},
      {"detected_was_running", flag_text(state.detected_was_running)},
      {"executable", state.executable.string()},
      {"application_user_model_id", state.application_user_model_id},
      {"package_family_name", state.package_family_name},
      {"close_attempted", flag_text(state.close_attempted)},
      {"closed_by_installer", flag_text(state.closed_by_installer)},
      {"close_status", state.close_status},
      {"restart_status", state.restart_status},
      {"updated_at", utc_timestamp()},
  };
  std::string text = "{\n";
  for (std::size_t i = 0; i < std::size(members); ++i) {
    text +=
        "  " + quote_json_string(members[i].first) + ": " + quote_json_string(members[i].second);
    // With ten members, index 8 still gets a comma and index 9 only the line break, since JSON
    // allows no trailing comma.
    text += i + 1 < std::size(members) ? ",\n" : "\n";
  }
  text += "}\n";
  // Comes before the log line, so a write that throws leaves no line saying the state was written.
  write_whole_file(path, text);
  write_helper_log_line(log, "PROVIDER_APP_LIFECYCLE_STATE_WRITTEN scope=" + state.scope +
                                 " detected_was_running=" + flag_text(state.detected_was_running) +
                                 " close_attempted=" + flag_text(state.close_attempted) +
                                 " closed_by_installer=" + flag_text(state.closed_by_installer) +
                                 " close_status=" + state.close_status + " restart_status=" +
                                 state.restart_status + " executable=" + state.executable.string() +
                                 packaged_app_fields(state) + " path=" + path.string());
}

fs::path find_provider_app_executable(ProviderProcessScope scope,
                                      const std::vector<ProviderProcessRecord>& processes) {
  // Names form the outer loop so that preference beats list order: the whole process list is
  // searched for "code" before "code - insiders" is tried at all.
  for (const std::string& program : application_program_names(scope)) {
    for (const ProviderProcessRecord& record : processes) {
      // Only the record's name is lowered, so the names in the table have to be lower case
      // already.
      if (to_lower_ascii(record.name) != program || record.path.empty()) continue;
      // A process can outlive its file, for instance after an update replaced it, so the search
      // goes on to the next record.
      if (fs::is_regular_file(path_status(record.path))) return record.path;
    }
  }
  return {};
}

void record_detected_provider_app(const InstallerLayout& layout, ProviderProcessScope scope,
                                  const std::vector<ProviderProcessRecord>& processes,
                                  InstallerHelperLog& log) {
  if (!is_application_scope(scope)) return;
  ProviderAppLifecycleState state;
  state.scope = process_scope_name(scope);
  // Any process in the list counts, even when none yields an executable. One codex record with an
  // empty path gives detected_was_running=true and an empty executable.
  state.detected_was_running = !processes.empty();
  state.executable = find_provider_app_executable(scope, processes);
  write_provider_app_lifecycle_state(layout, state, log);
}

bool check_provider_app_mutation_gate(const InstallerLayout& layout, const std::string& scope,
                                      InstallerHelperLog& log) {
  try {
    const ProviderAppLifecycleState state = read_provider_app_lifecycle_state(layout, scope);
    // Both are needed: a new record has close_attempted=false and "pending", and "closing" or
    // "blocked" after an attempt also refuses. closed_by_installer plays no part, so an
    // application that was not running can still be ready.
    const bool ready = state.close_attempted && state.close_status == "ready";
    write_helper_log_line(log, "PROVIDER_APP_MUTATION_GATE scope=" + scope +
                                   " ready=" + flag_text(ready) +
                                   " close_attempted=" + flag_text(state.close_attempted) +
                                   " close_status=" + state.close_status);
    return ready;
  } catch (const std::exception& error) {
    // The message can carry a path or text from the file, so it is escaped before it joins the log
    // line.
    write_helper_log_line(log, "PROVIDER_APP_MUTATION_GATE scope=" + scope +
                                   " ready=false detail=" + escape_log_value(error.what()));
    return false;
  }
}

}  // namespace tamrel

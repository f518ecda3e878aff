/*
 * Finds the command-line program, runs it as a bounded child process and reads what it prints.
 * Both discovery functions go through run_installed_cli and then test the output with
 * discovery_report_problem, so a run that counts as successful but prints no valid report is still
 * turned into an error. Separately, registry rows are filtered and sorted into the list of agents
 * a test may address.
 */
#include "testsuite/test_runs/installed_cli.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "foundation/arguments.h"
#include "foundation/bounded_process.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "registry/agent_identity.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

const std::string& installed_cli_name() {
  static const std::string name = platform::linux_program_name("tamrel.exe");
  return name;
}

// A name without any folder part: only the program search may give it a place.
bool is_bare_name(const fs::path& path) {
  // "tamrel" is bare; "./tamrel" and "/opt/tamrel" are not.
  return !path.empty() && !path.has_parent_path() && !path.has_root_path();
}

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A missing file or a path through a non-folder means no; other failures, such as denied access,
  // are thrown so that they do not pass for absence.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw fs::filesystem_error("status", path, ec);
  }
  return !ec && fs::is_regular_file(status);
}

fs::path searched_or_bare(const fs::path& name) {
  if (std::optional<fs::path> found = platform::search_path(name.string())) return *found;
  return name;
}

}  // namespace

fs::path locate_installed_cli() {
  if (const std::string configured = getenv_trimmed("TAMREL_MAILBOX_TEST_CLI");
      !configured.empty()) {
    const fs::path path(configured);
    // A configured path with a folder part is returned unchecked and ends the search, so a wrong
    // one is reported by run_installed_cli and not replaced by another copy.
    return is_bare_name(path) ? searched_or_bare(path) : path;
  }
  if (const fs::path own = current_executable_path(); !own.empty()) {
    const fs::path beside = own.parent_path() / installed_cli_name();
    if (is_existing_regular_file(beside)) return beside;
  }
  const fs::path installed = resolve_state_root() / "bin" / installed_cli_name();
  if (is_existing_regular_file(installed)) return installed;
  return searched_or_bare(installed_cli_name());
}

std::int64_t installed_cli_timeout_ms() {
  const std::string text = getenv_trimmed("TAMREL_MAILBOX_TEST_TIMEOUT_MS");
  if (text.empty()) return kInstalledCliDefaultTimeoutMs;
  std::int64_t value = kInstalledCliDefaultTimeoutMs;
  try {
    // Leading digits, as the variable has always been read (a unit after them is ignored).
    value = std::stoi(text);
  } catch (const std::exception&) {
    // Text that starts with no number and numbers too large for int both land here, so 99999999999
    // gives the default and not the maximum.
    return kInstalledCliDefaultTimeoutMs;
  }
  // "30s" reads as 30 and is raised to 5000, because the unit is dropped and the number taken as
  // milliseconds.
  return std::clamp(value, kInstalledCliMinTimeoutMs, kInstalledCliMaxTimeoutMs);
}

InstalledCliResult run_installed_cli(const std::vector<std::string>& arguments,
                                     std::stop_token stop, const InstalledCliOptions& options) {
  InstalledCliResult result;
  // A stop already requested ends here, before any search or launch; later stops reach the process
  // through run.stop_token.
  if (stop.stop_requested()) {
    result.cancelled = true;
    result.error = "installed Tamrel CLI command was cancelled before launch";
    return result;
  }
  const fs::path located = locate_installed_cli();
  // A bare name means the program search found nothing. It must be refused first, since the file
  // test would resolve it against the current folder and could accept a program lying there.
  if (is_bare_name(located) || !is_existing_regular_file(located)) {
    result.error = "installed Tamrel CLI was not found: " + located.string();
    return result;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(located, ec);
  if (ec) {
    result.error = "could not resolve installed Tamrel CLI: " + ec.message();
    return result;
  }
  // Links are resolved here, so the program starts from its real file and the working directory
  // below is that file's folder.
  const fs::path canonical = fs::canonical(absolute, ec);
  if (ec) {
    result.error = "could not canonicalize installed Tamrel CLI: " + ec.message();
    return result;
  }

  BoundedProcessOptions run;
  run.executable = canonical;
  run.expected_executable = canonical;
  run.arguments = arguments;
  run.working_directory = canonical.parent_path();
  // A caller's own timeout is used as given, without the clamp that the environment variable gets.
  run.timeout_ms = options.timeout_ms.value_or(installed_cli_timeout_ms());
  run.depth_limit = 16;
  run.launch_budget = 64;
  run.active_process_limit = 16;
  run.stop_token = stop;
  const BoundedProcessResult ran = run_bounded_process_timed(run);
  result.exit_code = ran.exit_code;
  result.succeeded = bounded_process_succeeded(ran);
  result.timed_out = ran.timed_out;
  result.cancelled = ran.cancelled;
  result.output = ran.output;
  result.error = ran.error;
  return result;
}

std::string output_line_value(const std::string& output, const std::string& prefix) {
  std::string value;
  bool found = false;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    // substr shortens to the line's length, so a line shorter than the prefix simply fails to
    // match.
    if (line.substr(0, prefix.size()) == prefix) {
      // Later matches overwrite earlier ones: the lines "id: 1" and "id: 2" with prefix "id:" give
      // "2".
      value = std::string(line.substr(prefix.size()));
      found = true;
    }
    start = end + 1;
  }
  return found ? trim_ascii(value) : std::string();
}

std::string discovery_report_problem(const std::string& output) {
  bool summary = false;
  std::size_t number = 0;
  for (const std::string& line : split_string(output, '\n')) {
    ++number;
    if (trim_ascii(line).empty()) continue;
    const std::optional<nlohmann::json> parsed = parse_untrusted_json(line);
    const std::string where = "line " + std::to_string(number);
    if (!parsed || !parsed->is_object()) return where + " is not a JSON object of a bounded depth";
    const auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string()) return where + " has no \"type\"";
    if (*type == "discovery_summary") summary = true;
  }
  return summary ? "" : "no discovery summary";
}

ProviderChatTitle read_provider_chat_title(const std::string& provider, const std::string& session,
                                           std::stop_token stop,
                                           const InstalledCliOptions& options) {
  ProviderChatTitle result;
  const InstalledCliResult run =
      run_installed_cli({"discover", provider, "--target", session, "--json"}, stop, options);
  const std::string problem = run.succeeded ? discovery_report_problem(run.output) : "";
  if (!run.succeeded || !problem.empty()) {
    // The process error comes first, then the report problem, and the exit code when neither has
    // text.
    result.error = !run.error.empty() ? run.error
                   : !problem.empty()
                       ? "discovery printed no report: " + problem
                       : "discovery failed with exit code " + std::to_string(run.exit_code);
    return result;
  }
  const std::string wanted = trim_ascii(session);
  for (const std::string& line : split_string(run.output, '\n')) {
    const std::optional<nlohmann::json> row = parse_untrusted_json(line);
    if (!row || !row->is_object() || json_member_text(*row, "type") != "discovered_agent" ||
        trim_ascii(json_member_text(*row, "provider_session_id")) != wanted) {
      continue;
    }
    // There is no break, so the last matching row decides the title. Should none match, found
    // stays false with an empty error: discovery worked but did not list the chat.
    result.found = true;
    result.title = trim_ascii(json_member_text(*row, "provider_title"));
  }
  return result;
}

InstalledCliDiscoveryResult run_installed_cli_discovery(std::stop_token stop,
                                                        const InstalledCliOptions& options) {
  const InstalledCliResult run = run_installed_cli({"discover", "all", "--json"}, stop, options);
  InstalledCliDiscoveryResult result;
  result.ok = run.succeeded;
  result.output = run.output;
  result.error = run.error;
  // An error text from the run is kept; otherwise cancellation is named ahead of a timeout when
  // both flags are set.
  if (!result.ok && result.error.empty()) {
    if (run.cancelled) {
      result.error = "installed Tamrel CLI discovery was cancelled";
    } else if (run.timed_out) {
      result.error = "installed Tamrel CLI discovery timed out";
    } else {
      result.error =
          "installed Tamrel CLI discovery failed with exit code " + std::to_string(run.exit_code);
    }
  }
  // Output that is no report found nothing for certain: the run failed.
  if (result.ok) {
    if (const std::string problem = discovery_report_problem(run.output); !problem.empty()) {
      result.ok = false;
      result.error = "installed Tamrel CLI discovery printed no discovery report: " + problem;
    }
  }
  return result;
}

bool is_excluded_test_agent(const AgentRecord& row, const std::string& provider_key) {
  const std::string wanted = trim_ascii(provider_key);
  // Descriptors are compared rather than names, so two spellings that resolve to one descriptor
  // still match.
  if (!wanted.empty() &&
      find_provider_descriptor(row.provider) != find_provider_descriptor(wanted)) {
    return true;
  }
  return !row.enabled || !row.sendable || is_builtin_mailbox_name(row.provider_session_id) ||
         is_builtin_mailbox_name(row.display_name);
}

bool test_agent_order(const AgentRecord& a, const AgentRecord& b) {
  const std::string left = to_lower_ascii(a.display_name);
  const std::string right = to_lower_ascii(b.display_name);
  // "Bot" and "bot" tie on the name, and their session ids then decide, compared with case.
  if (left != right) return left < right;
  return a.provider_session_id < b.provider_session_id;
}

std::vector<AgentRecord> registry_agents_for_provider(const TestRunStore& store,
                                                      const std::string& provider_key) {
  std::vector<AgentRecord> rows = load_agents(Registry(store.registry_path));
  std::erase_if(rows,
                [&](const AgentRecord& row) { return is_excluded_test_agent(row, provider_key); });
  // Rows equal in both keys keep the order in which load_agents gave them.
  std::stable_sort(rows.begin(), rows.end(), test_agent_order);
  return rows;
}

}  // namespace tamrel

/*
 * Reports on a finished installation in two ways. The registry summary counts agents and turns a
 * failure into a warning line, while the runtime check starts the installed program and throws
 * when its answer is wrong.
 */
#include "installer/install/registry_summary.h"

#include <cstddef>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/core/logged_process.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

// Serves both for the total and for each provider. The counters are independent: one row can be
// enabled, sendable and have an error at once.
struct AgentCounts {
  std::size_t agents = 0;
  std::size_t enabled = 0;
  std::size_t sendable = 0;
  std::size_t with_errors = 0;

  void add(const AgentRecord& row) {
    ++agents;
    if (row.enabled) ++enabled;
    if (row.sendable) ++sendable;
    // An error text of blanks only does not count as an error.
    if (!trim_ascii(row.last_error).empty()) ++with_errors;
  }

  std::string fields() const {
    return " enabled=" + std::to_string(enabled) + " sendable=" + std::to_string(sendable) +
           " with_errors=" + std::to_string(with_errors);
  }
};

// Rows with a blank provider share the key "unknown", together with rows that literally carry that
// name.
std::string provider_key(const AgentRecord& row) {
  std::string key = trim_ascii(row.provider);
  return key.empty() ? "unknown" : key;
}

}  // namespace

void log_registry_summary(InstallerHelperLog& log) {
  try {
    // The rows are loaded before the first summary line is written, so a registry that cannot be
    // read leaves only the warning.
    const auto rows = load_agents(Registry(agents_registry_path()));
    AgentCounts total;
    std::map<std::string, AgentCounts> by_provider;  // std::string orders by bytes
    for (const auto& row : rows) {
      total.add(row);
      // The first row of a provider creates its entry with all counters at zero.
      by_provider[provider_key(row)].add(row);
    }
    write_helper_log_line(log, "REGISTRY_SUMMARY agents=" + std::to_string(total.agents) +
                                   " providers=" + std::to_string(by_provider.size()) +
                                   total.fields());
    for (const auto& [key, counts] : by_provider) {
      write_helper_log_line(log, "REGISTRY_PROVIDER_SUMMARY provider=" + key +
                                     " agents=" + std::to_string(counts.agents) + counts.fields());
    }
  } catch (const std::exception& error) {
    write_helper_log_line(log,
                          std::string("WARNING: registry summary unavailable: ") + error.what());
  }
}

void verify_installed_runtime(const InstallerLayout& layout, InstallerHelperLog& log,
                              bool run_status) {
  require_install_file(layout.installed_exe, "local-exe");
  const std::string program = layout.installed_exe.string();
  // Trimming drops the newline after the version; what remains must equal the expected text
  // exactly.
  const std::string output = trim_ascii(run_process(program, {"--version"}).standard_output);
  write_helper_log_line(log, "Version verification output: " + output);
  if (output != kExpectedInstalledVersionOutput) {
    throw std::runtime_error("Installed binary version verification failed. Output: " + output);
  }
  // With run_status false the condition stops early and no status process is started.
  if (run_status && run_logged_child_process(log, "status", program, {"status"}) != 0) {
    throw std::runtime_error("Installed binary status verification failed.");
  }
}

}  // namespace tamrel

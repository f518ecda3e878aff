/*
 * Sets up a temporary state root with its own environment, fills the agent registry, and waits for
 * deliveries to show up in the event log. SendStateRoot must exist first, because registry and log
 * paths are meant to resolve inside its folder. Waiting is done by polling, and running out of
 * time is reported through the return value.
 */
#include "support/send_fixtures.h"

#include <stdexcept>
#include <thread>

#include "foundation/state_paths.h"
#include "registry/agent_identity.h"
#include "registry/registry_transaction.h"
#include "support/json_lines.h"

namespace tamrel::testing {

SendStateRoot::SendStateRoot()
    : local_app_data_("LOCALAPPDATA", dir_.path().string()),
      tmpdir_("TMPDIR", (dir_.path() / "tmp").string()),
      temp_("TEMP", std::nullopt),
      exe_("TAMREL_EXE", tamrel_program().string()),
      path_("PATH", bin().string() + ":/usr/bin:/bin"),
      opener_log_("FAKE_OPENER_LOG", opener_log().string()),
      opener_exit_("FAKE_OPENER_EXIT", "2") {
  std::filesystem::create_directories(dir_.path() / "tmp");
  std::filesystem::create_directories(bin());
  std::filesystem::copy_file(fixture_program("fake_opener"), bin() / "xdg-open");
  // Comes after the member initializers, when the environment already points into the temporary
  // folder.
  ensure_state_directories();
}

AgentRecord sendable_agent(const std::string& name, const std::string& provider,
                           const std::string& session_id) {
  AgentRecord row;
  // The id derives from the session: "s1" gives "agent-s1", so rows with distinct sessions get
  // distinct ids.
  row.agent_id = "agent-" + session_id;
  row.display_name = name;
  row.provider = provider;
  row.provider_session_id = session_id;
  row.node_id = "local";
  row.enabled = true;
  row.sendable = true;
  row.source = "manual";
  row.last_seen_at = "2026-01-01T00:00:00Z";
  // Normalization comes last because it works on the filled-in row.
  normalize_agent_record(row);
  return row;
}

void add_agents(const std::vector<AgentRecord>& rows) {
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const RegistryMutationResult result = mutate_agents(
      Registry(agents_registry_path()),
      [&rows](std::vector<AgentRecord>& current, const RegistrySnapshotMetadata&) {
        // Adds to the rows already there and does not look for duplicates.
        current.insert(current.end(), rows.begin(), rows.end());
        return true;
      },
      options);
  // Any outcome but a commit throws, so a test does not carry on without its agents.
  if (result.outcome != RegistryMutationOutcome::committed) {
    throw std::runtime_error("could not add test agents");
  }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the clock, so it runs at least once and a success during the
  // last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

nlohmann::json wait_for_delivery_result(const SendStateRoot& state, const std::string& provider) {
  nlohmann::json found;
  // The log is read afresh on each poll and the first matching line wins. The result of wait_until
  // is ignored because `found` stays null on a timeout.
  wait_until([&] {
    for (const nlohmann::json& line :
         events_of_type(state.events(), "delivery_worker_delivery_result")) {
      if (line.value("provider", "") == provider) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace tamrel::testing

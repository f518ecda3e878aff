/*
 * Prints a text snapshot of the local installation: where state lives, whether the installed
 * binary has the digest its manifest lists, and how many agents and nodes are registered. The
 * facts are gathered first and printed in one statement, so a failure while loading or checking
 * leaves no partial report. The command also changes state, since it prepares the state
 * directories and sweeps abandoned deliveries before it counts.
 */
#include "cli/status_command.h"

#include <filesystem>
#include <iostream>
#include <optional>

#include "cli/dispatch.h"
#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/abandoned_deliveries.h"
#include "providers/sender_resolution.h"
#include "registry/node_registry.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace fs = std::filesystem;

int run_status_command(const Arguments& args) {
  // Refused options end the command before any directory is made or delivery swept.
  if (std::optional<int> refused = refuse_faulty_options(args, 1, {}, "status", 2)) return *refused;
  ensure_state_directories();
  sweep_abandoned_deliveries();
  const size_t agent_count = load_agents(Registry(agents_registry_path())).size();
  const size_t node_count = load_nodes(nodes_registry_path()).size();

  const fs::path root = resolve_state_root();
  const fs::path manifest_path = root / "manifest.json";
  const std::string manifest = read_file_text(manifest_path.string());
  // Lower-cased like the computed digest below because the two are compared as plain text: a
  // listed AB12 has to equal a computed ab12.
  const std::string expected =
      to_lower_ascii(trim_ascii(find_manifest_artifact_sha256(manifest, "payload/tamrel.exe")));

  const fs::path installed = root / "bin" / "tamrel";
  // Throws for anything but "not found", which ends the command before it prints.
  const bool installed_present = fs::is_regular_file(fs::status(installed));
  std::string installed_hash;
  // Stays unavailable when the binary is absent, the manifest gives no digest or hashing fails;
  // yes and no need a completed comparison.
  std::string match = "unavailable";
  if (installed_present) {
    try {
      installed_hash = to_lower_ascii(sha256_file_hex(installed));
      if (!expected.empty()) match = installed_hash == expected ? "yes" : "no";
    } catch (const std::exception& e) {
      // The failure is shown in the digest's place and the report goes on. The throw comes before
      // the comparison, so match keeps its starting value.
      installed_hash = std::string("error: ") + e.what();
    }
  }

  // Empty manifest text, which the report prints as missing, gives unknown without a field lookup.
  auto manifest_member = [&](const char* name) {
    return manifest.empty() ? std::string("unknown") : json_string_field(manifest, name);
  };
  std::cout << "tamrel 0.1.0\n"
            << "State root: " << root.string() << "\n"
            << "Registry: " << agents_registry_path().string() << "\n"
            << "Node registry: " << nodes_registry_path().string() << "\n"
            << "Evidence log: " << events_log_path().string() << "\n"
            << "Delivery log: " << delivery_log_path().string() << "\n"
            << "Create lifecycle log: " << create_lifecycle_log_path().string() << "\n"
            << "Artifact manifest: " << (manifest.empty() ? "missing" : manifest_path.string())
            << "\n"
            << "Artifact source commit: " << manifest_member("source_git_head") << "\n"
            << "Artifact package version: " << manifest_member("package_version") << "\n"
            << "Artifact product code: " << manifest_member("product_code") << "\n"
            << "Installed tamrel: " << (installed_present ? installed.string() : "missing") << "\n"
            << "Installed tamrel SHA256: " << (installed_hash.empty() ? "unknown" : installed_hash)
            << "\n"
            << "Installed exe matches manifest: " << match << "\n"
            << "Local service endpoint: " << default_api_address() << "\n"
            << "Runtime role: Linux local coordinator\n"
            << "Registered agents: " << agent_count << "\n"
            << "Registered nodes: " << node_count << "\n"
            << "Local service: available through 'tamrel api serve'; not assumed running by "
               "status\n";
  return 0;
}

}  // namespace tamrel

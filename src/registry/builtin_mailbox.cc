/*
 * Defines the fixed mailbox row, decides which rows and names count as the mailbox, and puts the
 * row into the registry when it is missing. The ensure step first looks without a lock and returns
 * if the row is there; otherwise it creates the folder and runs a transaction that asks the same
 * question again under the lock before changing the rows.
 */
#include "registry/builtin_mailbox.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/text.h"
#include "platform/files.h"
#include "registry/agent_identity.h"
#include "registry/agent_index.h"
#include "registry/registry_transaction.h"

namespace tamrel {

AgentRecord build_builtin_mailbox_record() {
  AgentRecord r;
  r.agent_id = "tamrel-mailbox-local-default";
  r.display_name = "Tamrel Mailbox";
  r.aliases = {"mailbox", "tamrel-mailbox", "tamrel_mailbox"};
  r.provider = "tamrel_mailbox";
  r.provider_session_id = std::string(kBuiltinMailboxSessionId);
  r.node_id = "local";
  r.enabled = true;
  r.sendable = true;
  r.source = "builtin_tamrel_mailbox";
  r.first_seen_at = "builtin";
  r.last_seen_at = "builtin";
  r.last_verified_at = "builtin";
  return r;
}

// Either sign is enough: the exact session id, or a provider that resolves to the mailbox provider
// under another spelling, such as "Tamrel-Mailbox".
bool is_builtin_mailbox_row(const AgentRecord& row) {
  return row.provider_session_id == kBuiltinMailboxSessionId ||
         find_provider_descriptor(row.provider) == "tamrel_mailbox";
}

bool is_builtin_mailbox_name(std::string_view name) {
  const std::string k = display_name_key(std::string(name));
  if (k == display_name_key("Tamrel Mailbox") || k == "mailbox" || k == "tamrel-mailbox" ||
      k == "tamrel_mailbox") {
    return true;
  }
  // Unlike the names above, the session id is matched with its case, after trimming.
  return trim_ascii(std::string(name)) == kBuiltinMailboxSessionId;
}

void ensure_builtin_mailbox_agent(const Registry& registry, std::chrono::milliseconds wait) {
  // Every command starts here: a look at the file's cells, without parsing every row.
  try {
    if (!registry_lacks_mailbox_row(registry)) return;
  } catch (const std::exception&) {
    // The transaction below meets the same fault and reports it.
  }
  const auto folder = registry.path().parent_path();
  // A path without a folder part has an empty parent, and there is nothing to create.
  if (!folder.empty()) {
    if (auto failed = platform::create_private_directories(folder)) {
      throw std::filesystem::filesystem_error(
          "create_directories", folder, std::error_code(failed.code, std::generic_category()));
    }
  }
  const AgentRecord mailbox = build_builtin_mailbox_record();
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + wait;
  const auto result = mutate_agents(
      registry,
      [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata& metadata) {
        // Another process may have written it since the check.
        if (!metadata.mailbox_row_absent) return false;
        // Rows that resemble the mailbox but lack its session id go first, so that exactly one
        // mailbox row remains after the append.
        std::erase_if(rows, [](const AgentRecord& row) { return is_builtin_mailbox_row(row); });
        rows.push_back(mailbox);
        return true;
      },
      options);
  // An unchanged outcome is a success too: it means the row had appeared by the time the lock was
  // held.
  if (result.outcome == RegistryMutationOutcome::committed ||
      result.outcome == RegistryMutationOutcome::unchanged) {
    return;
  }
  std::string message = "could not ensure built-in mailbox registry row: ";
  message += registry_outcome_name(result.outcome);
  if (!result.error.empty()) message += ": " + result.error;
  throw std::runtime_error(message);
}

}  // namespace tamrel

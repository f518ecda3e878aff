/*
 * Applies additions and removals to the agent registry and additions to the node registry, and
 * holds the rules for merging a new agent record into a stored one. Arguments become a record,
 * incomplete or reserved ones are refused, and the change runs as a callback inside a registry
 * transaction with a deadline. Results are printed after the transaction ends, so the text
 * reflects what was stored. A failed agent transaction is printed and returns 1, while a failed
 * node transaction throws. The node helpers also serve the code behind the "node" command.
 */
#include "cli/registry_command.h"

#include <iostream>
#include <optional>

#include "cli/dispatch.h"
#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/agent_identity.h"
#include "registry/agent_lookup.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"
#include "remote/transport_plan.h"

namespace tamrel {

namespace {

// The deadline is a fixed point in time, so take it right before each transaction; one kept for
// later would already have lost part of the wait.
std::chrono::steady_clock::time_point lock_deadline() {
  return std::chrono::steady_clock::now() + kRegistryCommandLockWait;
}

std::string outcome_text(RegistryMutationOutcome outcome, const std::string& error) {
  std::string text = registry_outcome_name(outcome);
  if (!error.empty()) text += ": " + error;
  return text;
}

// "unchanged" is a success too: the transaction worked but had nothing to write. A caller that
// needs a real change must check for it, as remove_agent does with its count.
bool transaction_succeeded(RegistryMutationOutcome outcome) {
  return outcome == RegistryMutationOutcome::committed ||
         outcome == RegistryMutationOutcome::unchanged;
}

int add_agent(const Arguments& args) {
  AgentRecord row;
  row.agent_id = random_hex_id();
  row.display_name = option_value(args, "--name");
  // The looked-up provider is what gets stored and compared, not the text as typed; an empty
  // result is caught by the --provider check further down.
  row.provider = find_provider_descriptor(option_value(args, "--provider"));
  row.provider_session_id = option_value(args, "--session");
  row.node_id = option_value(args, "--node");
  if (row.node_id.empty()) row.node_id = "local";
  row.enabled = true;
  row.sendable = true;
  row.source = option_value(args, "--source");
  if (row.source.empty()) row.source = "manual";

  // Any one of provider, name or session is enough to claim the reserved endpoint, so each is
  // tested. This stands before the required-field checks, so a mailbox name without a session gets
  // this message.
  if (row.provider == "tamrel_mailbox" || is_builtin_mailbox_name(row.display_name) ||
      trim_ascii(row.provider_session_id) == kBuiltinMailboxSessionId) {
    std::cout << "Agent not added: Tamrel Mailbox is managed as one reserved built-in endpoint.\n";
    return 1;
  }
  // One clock reading serves all three times, so they are equal in a new row.
  row.first_seen_at = utc_timestamp();
  row.last_seen_at = row.first_seen_at;
  row.last_verified_at = row.first_seen_at;

  const std::string alias = option_value(args, "--alias");
  if (!alias.empty()) row.aliases.push_back(alias);
  const std::string sender_address = option_value(args, "--sender-address");
  // The sender address is kept in the row as one more alias, beside the one from --alias.
  if (!is_blank(sender_address)) row.aliases.push_back(sender_address);
  const std::string raw_meta = option_value(args, "--raw-meta");
  const bool promote_name = has_flag(args, "--promote-name");

  if (is_blank(row.display_name)) {
    std::cout << "Agent not added: --name is required.\n";
    return 1;
  }
  if (is_blank(row.provider)) {
    std::cout << "Agent not added: --provider is required.\n";
    return 1;
  }
  if (is_blank(row.provider_session_id)) {
    std::cout << "Agent not added: --session is required.\n";
    return 1;
  }

  // An existing row for the same provider session is merged, not duplicated. The verb is fixed, so
  // a brand new row is reported as "updated" as well.
  const int result = upsert_agent_record(row, "updated", promote_name);
  // The event is logged after the upsert succeeds, so a refused or failed add leaves none.
  // raw_meta is put into this event alone and not into the row.
  if (result == 0 && (!is_blank(sender_address) || !is_blank(raw_meta))) {
    EvidenceLog(events_log_path())
        .append_evidence_event("registry_sender_identity_metadata",
                               {{"display_name", row.display_name},
                                {"provider", row.provider},
                                {"provider_session_id", row.provider_session_id},
                                {"node_id", row.node_id},
                                {"source", row.source},
                                {"sender_address", sender_address},
                                {"raw_meta", raw_meta},
                                {"name_promoted", promote_name ? "true" : "false"}});
  }
  return result;
}

int remove_agent(const Arguments& args) {
  const std::string name = option_value(args, "--name");
  const std::string raw_provider = option_value(args, "--provider");
  // An omitted provider skips the lookup and stays empty, which the match below takes as "any
  // provider".
  const std::string provider = raw_provider.empty() ? "" : find_provider_descriptor(raw_provider);
  const std::string session = option_value(args, "--session");
  std::string node = option_value(args, "--node");
  if (node.empty()) node = "local";

  if (is_blank(name)) {
    std::cout << "Agent not removed: --name is required.\n";
    return 1;
  }
  // A name alone could fit rows of several providers or sessions, so at least one of the two must
  // narrow it.
  if (is_blank(provider) && is_blank(session)) {
    std::cout << "Agent not removed: require --provider or --session so the removal is not "
                 "broad.\n";
    return 1;
  }
  if (is_builtin_mailbox_name(name) || provider == "tamrel_mailbox" ||
      trim_ascii(session) == kBuiltinMailboxSessionId) {
    std::cout << "Agent not removed: Tamrel Mailbox is a reserved built-in endpoint.\n";
    return 1;
  }

  ensure_state_directories();
  const Registry registry(agents_registry_path());
  // Counted by the callback but declared outside it, because the messages after the transaction
  // need the number.
  size_t removed = 0;
  RegistryMutationResult result = mutate_agents(
      registry,
      [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        // A row goes only if every given criterion holds. The stored provider is looked up as
        // well, so both sides compare in the same form, while session and node must be equal as
        // text. For example, --name build --session s1 removes rows named "build" with session
        // "s1" on node "local", whatever their provider.
        std::erase_if(rows, [&](const AgentRecord& row) {
          const bool match =
              agent_matches_name(row, name) &&
              (provider.empty() || find_provider_descriptor(row.provider) == provider) &&
              (session.empty() || row.provider_session_id == session) && row.node_id == node;
          if (match) ++removed;
          return match;
        });
        // False when no row matched, so the callback reports no change to the list.
        return removed > 0;
      },
      {.deadline = lock_deadline(), .stop = {}, .expected = std::nullopt});

  const std::string path = registry.path().string();
  // This must come before the count is trusted: the callback may have counted rows whose removal
  // was then not committed.
  if (!transaction_succeeded(result.outcome)) {
    std::cout << "Agent not removed: registry transaction "
              << outcome_text(result.outcome, result.error) << "\n"
              << "Registry: " << path << "\n";
    return 1;
  }
  if (removed > 0) {
    std::cout << "Agent removed.\n"
              << "Name: " << name << "\n"
              << "Rows removed: " << removed << "\n"
              << "Registry: " << path << "\n";
    return 0;
  }
  // A removal that finds nothing returns 1, so a second identical call fails where the first
  // succeeded.
  std::cout << "Agent not removed: no matching registry row.\n"
            << "Name: " << name << "\n"
            << "Registry: " << path << "\n";
  return 1;
}

int add_node(const Arguments& args) {
  std::string secret_error;
  NodeRecord row = node_record_from_arguments(args, option_value(args, "--user"), secret_error);
  // As in the node command, a secret error wins over the other refusals, and the registry is not
  // touched in either case.
  const std::string refusal = secret_error.empty() ? node_add_refusal(row) : secret_error;
  if (!refusal.empty()) {
    std::cout << refusal << "\n";
    return 1;
  }
  return upsert_node_record(row, "updated");
}

}  // namespace

// Folds incoming into stored in place. With stored "Old" and incoming "New", promotion makes the
// name "New" and adds the alias "Old"; without it the name stays "Old" and "New" becomes the
// alias. A blank stored name takes the incoming one in both cases.
void merge_agent_record(AgentRecord& stored, const AgentRecord& incoming, bool promote_name) {
  // Copied before the name is overwritten, since the old name is still needed as an alias.
  const std::string stored_name = trim_ascii(stored.display_name);
  if (promote_name && !stored_name.empty() && !is_blank(incoming.display_name) &&
      display_name_key(stored.display_name) != display_name_key(incoming.display_name)) {
    stored.display_name = incoming.display_name;
    add_alias(stored, stored_name);
  } else if (stored_name.empty()) {
    stored.display_name = incoming.display_name;
  } else {
    add_alias(stored, incoming.display_name);
  }
  for (const std::string& alias : incoming.aliases) add_alias(stored, alias);

  stored.provider = incoming.provider;
  stored.provider_session_id = incoming.provider_session_id;
  stored.node_id = incoming.node_id;
  // Merging can switch these on but not off: an enabled row stays enabled when a disabled record
  // comes in.
  stored.enabled = stored.enabled || incoming.enabled;
  stored.sendable = stored.sendable || incoming.sendable;
  // A filled source is kept unless the incoming one is "manual", so a manual entry overrides other
  // sources and is not overridden by them.
  if (is_blank(stored.source) || incoming.source == "manual") stored.source = incoming.source;
  // Times are compared as text, which gives time order only while they share one format with the
  // largest unit first. The earliest first_seen_at wins, and below the latest last_seen_at and
  // last_verified_at win, so merging an older record does not turn a row's times back.
  if (is_blank(stored.first_seen_at) ||
      (!is_blank(incoming.first_seen_at) && incoming.first_seen_at < stored.first_seen_at))
    stored.first_seen_at = incoming.first_seen_at;
  if (!is_blank(incoming.last_seen_at) && incoming.last_seen_at > stored.last_seen_at)
    stored.last_seen_at = incoming.last_seen_at;
  if (!is_blank(incoming.last_verified_at) && incoming.last_verified_at > stored.last_verified_at)
    stored.last_verified_at = incoming.last_verified_at;
  // A blank incoming error leaves the old one standing, so a merge cannot clear it.
  if (!is_blank(incoming.last_error)) stored.last_error = incoming.last_error;
  // These three describe one finding and move together, or a confidence would sit beside the
  // source of another. On a tie the incoming record wins.
  if (incoming.normalization_confidence >= stored.normalization_confidence) {
    stored.delivery_verification_source = incoming.delivery_verification_source;
    stored.normalization_provenance = incoming.normalization_provenance;
    stored.normalization_confidence = incoming.normalization_confidence;
  }
  // Runs last, so that it sees the merged values.
  normalize_agent_record(stored);
}

// Stores the record under its provider session and returns 0, or 1 if the transaction failed. The
// verb appears only in the printed text; promote_name applies to a match with an existing row.
int upsert_agent_record(const AgentRecord& record, const std::string& verb, bool promote_name) {
  ensure_state_directories();
  const Registry registry(agents_registry_path());
  // A private copy, normalized before the comparison and changed again in the callback if its name
  // is already taken.
  AgentRecord incoming = record;
  normalize_agent_record(incoming);

  AgentRecord stored;
  RegistryMutationResult result = mutate_agents(
      registry,
      [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        // Identity is the provider session, not the name: an agent with a new name and a known
        // session updates its row, while a known name with a new session gets a row of its own.
        auto match = std::find_if(rows.begin(), rows.end(), [&](const AgentRecord& row) {
          return same_provider_session(row, incoming);
        });
        if (match != rows.end()) {
          const size_t index = static_cast<size_t>(match - rows.begin());
          merge_agent_record(rows[index], incoming, promote_name);
          // One provider session keeps one row.
          for (size_t i = rows.size() - 1; i > index; --i) {
            if (!same_provider_session(rows[i], rows[index])) continue;
            merge_agent_record(rows[index], rows[i], false);
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
          }
          stored = rows[index];
          return true;
        }
        // No session matched, so the record is added even if its name is in use. Each row sharing
        // the name is marked along with the new one: two stored rows named "build" and a third
        // added leave all three marked.
        const std::string key = display_name_key(incoming.display_name);
        for (AgentRecord& row : rows) {
          if (display_name_key(row.display_name) != key) continue;
          row.normalization_conflict_state = "ambiguous_display_name";
          incoming.normalization_conflict_state = "ambiguous_display_name";
        }
        rows.push_back(incoming);
        // Kept for the message below, which shows the stored row; after a merge its name can
        // differ from the one passed in.
        stored = incoming;
        return true;
      },
      {.deadline = lock_deadline(), .stop = {}, .expected = std::nullopt});

  const std::string path = registry.path().string();
  if (!transaction_succeeded(result.outcome)) {
    std::cout << "Agent " << verb << " failed: registry transaction "
              << outcome_text(result.outcome, result.error) << "\n"
              << "Registry: " << path << "\n";
    return 1;
  }
  std::cout << "Agent " << verb << ".\n"
            << "Name: " << stored.display_name << "\n"
            << "Provider: " << stored.provider << "\n"
            << "Session: " << stored.provider_session_id << "\n"
            << "Registry: " << path << "\n";
  return 0;
}

// Shared by "node add" and "registry add-node", which each append their own user options. An
// option newly read in node_record_from_arguments has to be listed here too, so that the option
// check knows it.
std::vector<std::string_view> node_record_options() {
  return {"--id",           "--host",         "--key",
          "--api-url",      "--access-token", "--access-token-file",
          "--pairing-code", "--transport",    "--name"};
}

// Builds the row without validating it. secret_error is set on each call, to empty on success, and
// the caller must test it before saving the row.
NodeRecord node_record_from_arguments(const Arguments& args, const std::string& ssh_user,
                                      std::string& secret_error) {
  NodeRecord row;
  row.node_id = option_value(args, "--id");
  row.host = option_value(args, "--host");
  row.ssh_user = ssh_user;
  row.ssh_key_path = option_value(args, "--key");
  row.api_url = option_value(args, "--api-url");
  const SecretOption token = secret_option_value(args, "--access-token");
  secret_error = token.error.empty() ? "" : "Node not added: " + token.error + ".";
  // The access token is stored as the pairing code and takes precedence; --pairing-code counts
  // only if no token was obtained.
  row.pairing_code = token.value;
  if (row.pairing_code.empty()) row.pairing_code = option_value(args, "--pairing-code");
  row.transport = option_value(args, "--transport");
  row.display_name = option_value(args, "--name");
  if (row.display_name.empty()) row.display_name = row.node_id;
  // The default follows api_url alone: a node given both a host and an api_url gets "api", and one
  // with just a host gets "ssh".
  if (row.transport.empty()) row.transport = row.api_url.empty() ? "ssh" : "api";
  row.enabled = true;
  row.last_seen_at = utc_timestamp();
  return row;
}

std::string node_add_refusal(const NodeRecord& record) {
  if (is_blank(record.node_id)) return "Node not added: --id is required.";
  if (is_blank(record.host) && is_blank(record.api_url))
    return "Node not added: --host or --api-url is required.";
  // The plan is made for its error only, so a node whose transports cannot be planned is refused
  // now and not at first use.
  const RemoteTransportPlan plan = plan_remote_transports(record);
  if (!plan.error.empty()) return "Node not added: " + plan.error + ".";
  return "";
}

// Throws unless the outcome is committed or unchanged, so code after the call can rely on the
// transaction having worked without checking a result.
void mutate_nodes_or_throw(const std::filesystem::path& path, const NodesMutation& callback) {
  NodesMutationResult result =
      mutate_nodes(path, callback, {.deadline = lock_deadline(), .stop = {}});
  if (transaction_succeeded(result.outcome)) return;
  // A failed read or write already names itself; a lock that never came does not.
  if (result.outcome == RegistryMutationOutcome::io_error && !result.error.empty())
    throw std::runtime_error(result.error);
  throw std::runtime_error("could not write node registry: " + path.string() + ": " +
                           outcome_text(result.outcome, result.error));
}

int upsert_node_record(const NodeRecord& record, const std::string& verb) {
  ensure_state_directories();
  const std::filesystem::path path = nodes_registry_path();
  const std::string id = to_lower_ascii(trim_ascii(record.node_id));
  // The stored row is replaced whole, not merged as agent rows are. Adding a known id again
  // therefore drops aliases and verification results that the new record lacks.
  mutate_nodes_or_throw(path, [&](std::vector<NodeRecord>& nodes) {
    auto same = std::find_if(nodes.begin(), nodes.end(), [&](const NodeRecord& node) {
      return to_lower_ascii(trim_ascii(node.node_id)) == id;
    });
    if (same != nodes.end()) {
      *same = record;
    } else {
      nodes.push_back(record);
    }
    // Either branch changes the list, so there is no unchanged case here.
    return true;
  });
  std::cout << "Node " << verb << ".\n"
            << "ID: " << record.node_id << "\n"
            << "Host: " << record.host << "\n"
            << "Registry: " << path.string() << "\n";
  return 0;
}

int run_registry(const Arguments& args) {
  if (args.size() >= 2) {
    // Blank values are left to each subcommand's own "is required" refusal.
    OptionRules rules{.blank_is_value = true};
    if (args[1] == "add-agent") {
      rules.values = {"--name",   "--provider",       "--session",  "--node",
                      "--source", "--sender-address", "--raw-meta", "--alias"};
      rules.flags = {"--promote-name"};
    } else if (args[1] == "remove-agent") {
      rules.values = {"--name", "--provider", "--session", "--node"};
    } else if (args[1] == "add-node") {
      rules.values = node_record_options();
      rules.values.push_back("--user");
    }
    // An unknown subcommand skips the option check and reaches the refusal at the end, so the user
    // hears about the subcommand and not about its options.
    if (args[1] == "add-agent" || args[1] == "remove-agent" || args[1] == "add-node") {
      if (std::optional<int> refused =
              refuse_faulty_options(args, 2, rules, "registry " + args[1], 1))
        return *refused;
    }
    if (args[1] == "add-agent") return add_agent(args);
    if (args[1] == "remove-agent") return remove_agent(args);
    if (args[1] == "add-node") return add_node(args);
  }
  return refuse_subcommand(args, "registry", 1);
}

}  // namespace tamrel

/*
 * Lists, adds and verifies the remote nodes kept in the node registry. Options are checked against
 * the chosen subcommand before the state directories or the registry are touched. Verification
 * works on a copy of the stored node: it probes the HTTPS endpoint, falls back to ssh if that
 * fails and a host and user are set, and then writes the outcome in a separate registry update, so
 * no update is open while the network is slow. Each outcome is handed to record_verification
 * before it is printed.
 */
#include "cli/node_command.h"

#include <iostream>
#include <optional>

#include "cli/dispatch.h"
#include "cli/registry_command.h"
#include "foundation/request_cancellation.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/node_registry.h"
#include "remote/transport_plan.h"

namespace tamrel {

namespace {

namespace fs = std::filesystem;

bool blank(const std::string& text) {
  return trim_ascii(text).empty();
}

// Both sides of an id comparison go through this, so " Node-A" and "node-a" are one node.
// upsert_node_record folds ids the same way; if the two differed, a node could be saved but not
// found.
std::string node_key(const std::string& id) {
  return to_lower_ascii(trim_ascii(id));
}

int list_nodes(const fs::path& path) {
  const std::vector<NodeRecord> nodes = load_nodes(path);
  if (nodes.empty()) {
    std::cout << "No remote Tamrel nodes are registered.\n"
              << "Node registry: " << path.string() << "\n";
    return 0;
  }
  for (const NodeRecord& node : nodes) {
    std::cout << node.node_id << " | host=" << node.host << " | api_url=" << node.api_url
              << " | transport=" << node.transport << " | ssh_user=" << node.ssh_user
              << " | enabled=" << (node.enabled ? "true" : "false");
    if (!blank(node.last_verified_at)) std::cout << " | last_verified_at=" << node.last_verified_at;
    if (!blank(node.last_error)) std::cout << " | last_error=" << node.last_error;
    std::cout << "\n";
  }
  return 0;
}

int add_node(const Arguments& args) {
  // --ssh-user wins when both are given; --user is read just when it is empty.
  std::string ssh_user = option_value(args, "--ssh-user");
  if (ssh_user.empty()) ssh_user = option_value(args, "--user");
  std::string secret_error;
  NodeRecord row = node_record_from_arguments(args, ssh_user, secret_error);
  const std::string alias = option_value(args, "--alias");
  if (!blank(alias)) row.aliases.push_back(alias);
  // A failure to read the secret is reported ahead of faults in the row, and either one returns
  // before anything is written.
  const std::string refusal = secret_error.empty() ? node_add_refusal(row) : secret_error;
  if (!refusal.empty()) {
    std::cout << refusal << "\n";
    return 1;
  }
  return upsert_node_record(row, "saved");
}

// ssh reads a leading "-" as an option, and blanks or control bytes would split or bend the
// destination; these values come from a file that agents can write.
bool is_safe_ssh_word(const std::string& text) {
  if (text.empty() || text.front() == '-') return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// All three values overwrite those of the row together. Callers therefore start from the stored
// values and change what the probe decided, which lets a failed verify keep the earlier
// last_verified_at.
struct VerifyOutcome {
  std::string last_seen_at;
  std::string last_verified_at;
  std::string last_error;
};

// Changes only the verification fields of that node, and nothing when it has gone meanwhile or
// the call was cancelled: a probe cut short by its caller says nothing of the node.
void record_verification(const fs::path& path, const std::string& id,
                         const VerifyOutcome& outcome) {
  if (current_request_stop_token().stop_requested()) return;
  // The callback edits the row that the transaction hands over, not the copy that was probed, so a
  // host or key changed during the probe is not written back to its old value.
  mutate_nodes_or_throw(path, [&](std::vector<NodeRecord>& nodes) {
    for (NodeRecord& node : nodes) {
      if (node_key(node.node_id) != node_key(id)) continue;
      node.last_seen_at = outcome.last_seen_at;
      node.last_verified_at = outcome.last_verified_at;
      node.last_error = outcome.last_error;
      return true;
    }
    return false;
  });
}

// The result is moved out of a freshly loaded list, so the caller owns it and it does not follow
// later registry changes.
std::optional<NodeRecord> find_node(const fs::path& path, const std::string& id) {
  for (NodeRecord& node : load_nodes(path)) {
    if (node_key(node.node_id) == node_key(id)) return std::move(node);
  }
  return std::nullopt;
}

// show_host is false when ssh was not tried, since the host may then be blank.
void print_verify_failure(const NodeRecord& node, const std::string& reason, bool show_host) {
  std::cout << "Node verify failed.\n"
            << "ID: " << node.node_id << "\n";
  if (show_host) std::cout << "Host: " << node.host << "\n";
  std::cout << "Reason: " << reason << "\n";
}

// What the HTTPS probe of a node's api_url found; the error stays empty when there is no api_url.
struct HttpsPreflight {
  bool verified = false;
  // Taken from the transport before any request; it picks the probe URL, the wording of errors and
  // the transport name printed on success.
  bool relay = false;
  std::string probe_url;
  std::string error;
};

HttpsPreflight probe_https_endpoint(const NodeRecord& node, const NodeVerifyOptions& options) {
  HttpsPreflight preflight;
  if (blank(node.api_url)) return preflight;
  preflight.relay = node_key(node.transport) == "a2a-relay";
  // A reference, so the edits below fill preflight.probe_url directly and the caller can print the
  // exact URL that was probed.
  std::string& probe = preflight.probe_url;
  if (preflight.relay) {
    // Trailing slashes go first so the path joins with exactly one: a base ending in "/a2a//"
    // gives "/a2a/v1/health".
    probe = trim_ascii(node.api_url);
    while (!probe.empty() && probe.back() == '/') probe.pop_back();
    probe += "/v1/health";
  } else {
    probe = agent_card_url_for_endpoint(node.api_url);
  }
  if (!to_lower_ascii(probe).starts_with("https://")) {
    preflight.error = preflight.relay ? "hosted A2A relay requires an HTTPS api_url"
                                      : "direct inter-node A2A requires an HTTPS api_url";
    return preflight;
  }
  HttpRequestOptions request;
  request.direct_connection = true;
  // A followed redirect would let another address answer for the node, beyond the scheme check
  // above.
  request.refuse_redirects = true;
  // "MY" is the Windows name for the personal certificate store.
  request.client_certificate_store = "MY";
  request.timeouts = options.http_timeouts;
  const HttpClientResult response =
      http_get(probe, {{"Accept", "application/json, application/a2a+json"}}, request);
  // The transport error comes first because a status code means something only when a response
  // arrived. After that any 2xx verifies the node, so 204 passes while 302 and 401 fail; the body
  // is not examined.
  if (!response.error.empty()) {
    preflight.error = response.error;
  } else if (response.status_code < 200 || response.status_code > 299) {
    preflight.error = std::string(preflight.relay ? "A2A relay health" : "A2A Agent Card") +
                      " returned HTTP " + std::to_string(response.status_code);
  } else {
    preflight.verified = true;
  }
  return preflight;
}

// The fallback when HTTPS did not verify the node: one batch-mode ssh round trip.
int verify_by_ssh(const NodeRecord& node, const fs::path& path, VerifyOutcome outcome,
                  const std::string& https_error, const NodeVerifyOptions& options) {
  // Keeps both causes in one reason when HTTPS was tried too, such as "A2A HTTPS preflight failed:
  // A2A Agent Card returned HTTP 404; ssh verify failed with exit code 255". Without an HTTPS
  // error the reason stays as it is.
  const auto with_preflight = [&](std::string reason) {
    return https_error.empty() ? reason
                               : "A2A HTTPS preflight failed: " + https_error + "; " + reason;
  };
  // Checked before a process starts. The refusal is still recorded as the node's last_error, while
  // last_verified_at keeps its stored value.
  if (!is_safe_ssh_word(node.host) || !is_safe_ssh_word(node.ssh_user)) {
    outcome.last_seen_at = utc_timestamp();
    outcome.last_error = with_preflight(
        "ssh verify refused: host and user must not start with \"-\" or hold white space or "
        "control characters");
    record_verification(path, node.node_id, outcome);
    print_verify_failure(node, outcome.last_error, true);
    return 1;
  }

  // BatchMode keeps ssh from asking for a password or passphrase, which would otherwise hang an
  // unattended call until the timeout.
  std::vector<std::string> ssh_args = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=100"};
  if (!blank(node.ssh_key_path)) {
    ssh_args.push_back("-i");
    ssh_args.push_back(node.ssh_key_path);
  }
  // Ends the options, so what follows is read as the destination; "-i" and its path must be added
  // before this.
  ssh_args.push_back("--");
  ssh_args.push_back(node.ssh_user + "@" + node.host);
  // ssh passes on the exit status of the remote command line, and with ";" that is the status of
  // the last command, `hostname -I`. Failures of ssh itself give 255.
  ssh_args.push_back("hostname; whoami; pwd; hostname -I");
  // Both streams arrive in one output, in the order ssh wrote them.
  const BoundedProcessResult run =
      resolve_and_run_process("ssh", ssh_args, {}, {}, options.ssh_timeout_ms, false, {}, {}, {},
                              BoundedProcessOptions{}.readiness_timeout_ms);

  outcome.last_seen_at = utc_timestamp();
  // Success over ssh clears the stored error even if HTTPS failed; that failure is then shown on
  // the console but not saved.
  if (run.exit_code == 0) {
    outcome.last_verified_at = outcome.last_seen_at;
    outcome.last_error.clear();
    record_verification(path, node.node_id, outcome);
    std::cout << "Node verified.\n"
              << "ID: " << node.node_id << "\n"
              << "Transport: ssh_connectivity\n"
              << "Host: " << node.host << "\n";
    if (!https_error.empty()) std::cout << "A2A HTTPS preflight: " << https_error << "\n";
    std::cout << "Output:\n" << run.output;
    return 0;
  }
  outcome.last_error =
      with_preflight("ssh verify failed with exit code " + std::to_string(run.exit_code));
  record_verification(path, node.node_id, outcome);
  print_verify_failure(node, outcome.last_error, true);
  std::cout << "Output:\n" << run.output;
  return 1;
}

int verify_node(const Arguments& args, const fs::path& path, const NodeVerifyOptions& options) {
  const std::string id = option_value(args, "--id");
  if (blank(id)) {
    std::cout << "Node verify failed: --id is required.\n";
    return 1;
  }
  const std::optional<NodeRecord> found = find_node(path, id);
  if (!found) {
    std::cout << "Node verify failed: node is not in registry: " << id << "\n";
    return 1;
  }
  const NodeRecord& node = *found;
  // Seeded from the stored row so that the failure paths, which set just last_seen_at and
  // last_error, do not wipe the time of the last good verify.
  VerifyOutcome outcome{node.last_seen_at, node.last_verified_at, node.last_error};

  const HttpsPreflight https = probe_https_endpoint(node, options);
  if (https.verified) {
    outcome = {utc_timestamp(), "", ""};
    // Copied rather than read from the clock again, so both times are equal for a success.
    outcome.last_verified_at = outcome.last_seen_at;
    record_verification(path, node.node_id, outcome);
    std::cout << "Node verified.\n"
              << "ID: " << node.node_id << "\n"
              << "Transport: " << (https.relay ? "a2a_relay" : "a2a_https") << "\n"
              << (https.relay ? "Relay health: " : "Agent Card: ") << https.probe_url << "\n";
    return 0;
  }

  // ssh needs both host and user, so one alone ends here. An empty https.error at this point means
  // the node had no api_url, hence the message naming both missing routes.
  if (blank(node.host) || blank(node.ssh_user)) {
    outcome.last_seen_at = utc_timestamp();
    outcome.last_error = https.error.empty()
                             ? "node has neither a usable A2A HTTPS endpoint nor SSH address"
                             : https.error;
    record_verification(path, node.node_id, outcome);
    print_verify_failure(node, outcome.last_error, false);
    return 1;
  }
  return verify_by_ssh(node, path, outcome, https.error, options);
}

}  // namespace

// Takes the timeouts from the caller; run_node passes the defaults. The options affect verify
// alone, and list and add ignore them.
int run_node_with_options(const Arguments& args, const NodeVerifyOptions& options) {
  if (args.size() < 2 || (args[1] != "list" && args[1] != "add" && args[1] != "verify"))
    return refuse_subcommand(args, "node", 1);
  // Blank values are left to the subcommands' own "is required" refusals.
  OptionRules rules{.blank_is_value = true};
  if (args[1] == "add") {
    rules.values = node_record_options();
    rules.values.insert(rules.values.end(), {"--ssh-user", "--user", "--alias"});
  }
  // For "list" the rules keep no value options, as that subcommand reads none.
  if (args[1] == "verify") rules.values = {"--id"};
  if (std::optional<int> refused = refuse_faulty_options(args, 2, rules, "node " + args[1], 1))
    return *refused;
  ensure_state_directories();
  const fs::path path = nodes_registry_path();
  if (args[1] == "list") return list_nodes(path);
  if (args[1] == "add") return add_node(args);
  return verify_node(args, path, options);
}

int run_node(const Arguments& args) {
  return run_node_with_options(args, {});
}

}  // namespace tamrel

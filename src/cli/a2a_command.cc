/*
 * Carries out the `tamrel a2a` command line: run_a2a takes the word after `a2a`, checks the
 * options of the subcommands that have a rule table, and hands the arguments to one handler whose
 * return value becomes its own. Argument faults return 2 and other refusals here return 1. Card
 * printing and serving read the same OAuth and OIDC settings through one reader, so an option or
 * environment variable means the same to both. `auth add-client` rewrites the client registry
 * under a lock, `auth list-clients` prints it, and `serve` accepts its existence in place of a
 * token.
 */
#include "cli/a2a_command.h"

#include <iostream>
#include <stdexcept>
#include <stop_token>

#include "a2a/server/client_registry.h"
#include "a2a/server/http_listener.h"
#include "a2a/server/route_table.h"
#include "a2a/tasks/agent_lookup.h"
#include "a2a/tasks/gateway_send.h"
#include "api/api_options.h"
#include "cli/registry_command.h"
#include "foundation/argument_check.h"
#include "foundation/arguments.h"
#include "foundation/digest.h"
#include "foundation/directory_tree.h"
#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/init.h"
#include "platform/stop_signals.h"
#include "registry/registry_lock.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

// Adjacent literals join into one string, so the comma marks the end of an entry; dropping one
// would merge two commands into a single usage line. The serve line is not here because
// print_a2a_usage has to insert the default port into it.
constexpr const char* kA2aUsageLines[] = {
    "tamrel a2a agent-card [--endpoint <url>] [--include-non-sendable] "
    "[--include-private-metadata] [--auth-scheme-name <name>] [--oauth-token-url <url>] "
    "[--oauth-authorization-url <url>] [--oauth-metadata-url <url>] [--oidc-url <url>] "
    "[--oauth-scopes <scope,scope>]",
    "tamrel a2a capabilities",
    "tamrel a2a discover --url <a2a-base-url-or-agent-card-url>",
    "tamrel a2a import --url <a2a-base-url-or-agent-card-url> [--name <local-name>]",
    "tamrel a2a send --to <agent> --body <message> --from <agent> [--from-node <node>] "
    "[--task-id <uuid>] [--context-id <uuid>]",
    "tamrel a2a send --to <agent> --text <message> --from <agent> [--from-node <node>] "
    "[--task-id <uuid>] [--context-id <uuid>]",
    "tamrel a2a send --to <agent> --stdin --from <agent> [--from-node <node>] [--task-id <uuid>] "
    "[--context-id <uuid>]",
    "tamrel a2a get-task --id <task-id>",
    "tamrel a2a list-tasks",
    "tamrel a2a push drain [--limit <n>]",
    "tamrel a2a auth add-client (--token-file <file|-> | --token <token>) --client-id <id> "
    "--sender <agent> [--sender-node <node>] [--scopes <scope,scope>] [--external-sender]",
    "tamrel a2a auth list-clients",
};

// Starts with the bracket that closes `[--port `, which print_a2a_usage opens before it writes the
// port number. The two pieces must be changed together.
constexpr const char* kServeUsageTail =
    "] [(--token-file <file|-> | --token <token>) [--sender <agent>] [--scopes <scope,scope>] | "
    "--no-auth] "
    "[--auth-scheme-name <name>] [--oauth-token-url <url>] [--oauth-authorization-url <url>] "
    "[--oauth-metadata-url <url>] [--oidc-url <url>] [--oauth-scopes <scope,scope>]";

// Granted by add-client when --scopes yields no entry, which includes a value such as "," as well
// as a missing option. serve does not use this list.
constexpr const char* kDefaultClientScopes[] = {"agent.read", "agent.send", "task.read"};

// Help that was asked for goes to standard output; the callers that report an argument fault pass
// std::cerr, so usage text does not mix with a command's regular output.
void print_a2a_usage(std::ostream& out = std::cout) {
  out << "usage:\n";
  for (const char* line : kA2aUsageLines) out << "  " << line << "\n";
  out << "  tamrel a2a serve [--host 127.0.0.1] [--port " << kA2aDefaultPort << kServeUsageTail
      << "\n";
  out << "  tamrel a2a self-test\n";
}

bool blank(const std::string& text) {
  return is_blank(text);
}

// A node that is not blank comes back unchanged, surrounding spaces included, so add-client trims
// before calling.
std::string or_local(const std::string& node) {
  return blank(node) ? "local" : node;
}

// The settings table: options in precedence order, then the environment variable.
std::string auth_setting(const Arguments& args, std::initializer_list<const char*> options,
                         const char* variable) {
  // Position is precedence, so the environment variable is pushed last and counts when no option
  // supplied text. For the OIDC URL the order is --oidc-url, then --oidc-discovery-url, then
  // TAMREL_A2A_OIDC_URL.
  std::vector<std::string> candidates;
  for (const char* option : options) candidates.push_back(option_value(args, option));
  candidates.push_back(getenv_trimmed(variable));
  return first_non_empty_trimmed(candidates);
}

// Holds the settings that card options and server options have in common, so both are filled from
// one reading. Scopes are read apart because they are a list rather than a single text.
struct AuthSettings {
  std::string scheme_name;
  std::string token_url;
  std::string authorization_url;
  std::string metadata_url;
  std::string oidc_url;
};

// The values are matched to AuthSettings by position. All five are strings, so a changed order
// here or in the struct would still compile and put one URL in another's place.
AuthSettings read_auth_settings(const Arguments& args) {
  return {
      auth_setting(args, {"--auth-scheme-name"}, "TAMREL_A2A_AUTH_SCHEME_NAME"),
      auth_setting(args, {"--oauth-token-url"}, "TAMREL_A2A_OAUTH_TOKEN_URL"),
      auth_setting(args, {"--oauth-authorization-url"}, "TAMREL_A2A_OAUTH_AUTHORIZATION_URL"),
      auth_setting(args, {"--oauth-metadata-url"}, "TAMREL_A2A_OAUTH_METADATA_URL"),
      auth_setting(args, {"--oidc-url", "--oidc-discovery-url"}, "TAMREL_A2A_OIDC_URL"),
  };
}

int run_agent_card(const Arguments& args) {
  A2aAgentCardOptions options = construct_a2a_agent_card_options();
  const std::string endpoint = option_value(args, "--endpoint");
  // A blank endpoint leaves the default from construct_a2a_agent_card_options in force.
  if (!blank(endpoint)) options.endpoint_url = endpoint;
  options.include_non_sendable = has_flag(args, "--include-non-sendable");
  options.include_private_metadata = has_flag(args, "--include-private-metadata");
  read_agent_card_auth_settings(options, args);
  // The gateway card lists no agents, but a registry that cannot be read still fails here.
  ensure_state_directories();
  (void)load_agents(Registry(agents_registry_path()));
  std::cout << build_gateway_agent_card(options);
  return 0;
}

// Returns the exit code so that a caller can refuse in one return statement. The text is printed
// as given, so the caller supplies the final full stop.
int refuse_add_client(const std::string& message) {
  std::cout << "A2A auth add-client failed: " << message << "\n";
  return 1;
}

// Works in two stages: build and validate the whole record first, then take the lock and merge it
// into the client file. A refusal in the first stage leaves the file untouched, and the lock is
// not held while agents are looked up.
int run_add_client(const Arguments& args) {
  const SecretOption secret = secret_option_value(args, "--token");
  if (!secret.error.empty()) return refuse_add_client(secret.error + ".");
  const std::string& token = secret.value;
  const std::string client_id = trim_ascii(option_value(args, "--client-id"));
  const std::string sender = trim_ascii(option_value(args, "--sender"));
  const std::string sender_node = trim_ascii(option_value(args, "--sender-node"));
  const bool external_sender = has_flag(args, "--external-sender");
  std::vector<std::string> scopes = parse_scope_list(option_value(args, "--scopes"));
  if (scopes.empty())
    scopes.assign(std::begin(kDefaultClientScopes), std::end(kDefaultClientScopes));
  // The client id and sender were trimmed above, so a value of spaces counts as missing here. The
  // token is not trimmed in this function; the digest covers exactly what secret_option_value
  // returned.
  if (token.empty() || client_id.empty() || sender.empty())
    return refuse_add_client("--token-file (or --token), --client-id, and --sender are required.");

  A2aClientRecord record;
  // The record takes the digest and not the token, so the token itself does not reach the client
  // file.
  record.token_sha256 = sha256_hex(token);
  record.client_id = client_id;
  // These are the values for a sender outside the registry. Unless --external-sender was given, a
  // single registry match below replaces the type, sender and node.
  record.principal_type = "external";
  record.allowed_sender = sender;
  record.allowed_node = or_local(sender_node);
  record.scopes = scopes;
  if (!external_sender) {
    const std::vector<AgentRecord> matches = match_a2a_agents_by_selector(
        load_agents(Registry(agents_registry_path())), sender, sender_node);
    if (matches.empty()) {
      std::cout << "A2A auth add-client failed: --sender must match a strong Tamrel registry "
                   "identity.\n"
                << "Run discovery first or pass --external-sender for a non-registry A2A "
                   "client.\n";
      return 1;
    }
    // A selector that fits several agents is refused rather than resolved to the first, since the
    // client would otherwise be tied to an arbitrary identity. The node given with --sender-node
    // takes part in the match and can narrow it to one.
    if (matches.size() > 1)
      return refuse_add_client(
          "--sender matched multiple registry identities; pass --sender-node.");
    // The stored sender is the matched agent's display name, not the selector that was typed, so
    // the printed summary may differ from the command line.
    record.allowed_sender = matches.front().display_name;
    record.allowed_node = or_local(trim_ascii(matches.front().node_id));
    record.principal_type = "registry";
  }

  // Two add-client commands at once must both keep their client: read, change and rewrite
  // under one lock.
  const std::filesystem::path path = a2a_clients_file_path();
  // On a first run the directory may not exist yet, and both the lock and the later write work on
  // a path inside it.
  create_directory_tree_checked(path.parent_path());
  RegistryLock lock;
  std::string lock_error;
  const RegistryMutationOutcome locked = acquire_registry_lock(
      lock, path, std::chrono::steady_clock::now() + kRegistryCommandLockWait, {}, &lock_error);
  // `unchanged` is the success value here: the lock is held and nothing has been altered yet. Any
  // other outcome ends in the exception below.
  if (locked != RegistryMutationOutcome::unchanged) {
    // A wait that ran out holds no system error: it says what held the write back instead.
    if (lock_error.empty()) lock_error = "the registry lock stayed busy";
    throw std::runtime_error("could not write A2A client registry: " + path.string() + ": " +
                             lock_error);
  }
  std::vector<A2aClientRecord> rows = read_a2a_client_registry(path);
  // The check must use rows read under the lock, because an earlier read could miss a client that
  // another command has just added. A conflict returns before the write, so the file keeps its
  // contents.
  if (std::optional<std::string> conflict = find_a2a_client_conflict(rows, record))
    return refuse_add_client(*conflict);
  bool updated = false;
  for (A2aClientRecord& row : rows) {
    // Either an equal token digest or an equal client id marks the row as the same client. With
    // rows a and b and a record for b that passed the conflict check, the second row is
    // overwritten in place, the file still has two rows, and the command reports "updated".
    if (row.token_sha256 == record.token_sha256 || row.client_id == record.client_id) {
      row = record;
      updated = true;
      break;
    }
  }
  if (!updated) rows.push_back(record);
  write_a2a_client_registry(path, rows);
  // Released after the write has finished, so the next holder reads the new rows, and before
  // printing, so a slow terminal does not keep others waiting.
  release_registry_lock(lock);

  std::cout << "A2A client " << (updated ? "updated" : "added") << ".\n"
            << "Client ID: " << record.client_id << "\n"
            << "Sender: " << record.allowed_sender << "\n"
            << "Sender node: " << record.allowed_node << "\n"
            << "Principal type: " << record.principal_type << "\n"
            << "Scopes: " << join_strings(record.scopes, ",") << "\n"
            << "Registry: " << path.string() << "\n";
  return 0;
}

int run_list_clients() {
  const std::filesystem::path path = a2a_clients_file_path();
  const std::vector<A2aClientRecord> rows = read_a2a_client_registry(path);
  std::cout << "A2A clients: " << rows.size() << "\n";
  for (const A2aClientRecord& row : rows) {
    // A row without a type is shown as "registry", and a blank node is shown as "local" below.
    // These defaults affect the listing and are not written back.
    const std::string type = blank(row.principal_type) ? "registry" : row.principal_type;
    // Twelve characters of the digest are enough to tell clients apart by eye without printing the
    // whole value. A shorter or empty digest is printed as it is, since substr from position 0
    // does not throw.
    std::cout << "- " << row.client_id << " sender=" << row.allowed_sender
              << " node=" << or_local(row.allowed_node) << " type=" << type
              << " scopes=" << join_strings(row.scopes, ",")
              << " token_sha256_prefix=" << row.token_sha256.substr(0, 12) << "\n";
  }
  std::cout << "Registry: " << path.string() << "\n";
  return 0;
}

// The subcommand sits at index 2, after `a2a` and `auth`, hence the minimum of three arguments.
int run_auth(const Arguments& args) {
  if (args.size() < 3) {
    std::cout << "A2A auth failed: command is required.\n";
    return 1;
  }
  if (args[2] == "add-client") return run_add_client(args);
  if (args[2] == "list-clients") return run_list_clients();
  std::cout << "Unknown A2A auth command: " << args[2] << "\n";
  return 1;
}

// Builds the server options step by step and then blocks in run_a2a_http_server, whose result is
// the exit code. The order matters: the base URL needs the final host and port, and the token
// check needs each token source to have been tried.
int run_serve(const Arguments& args) {
  // Help, unknown options and missing or repeated values are answered before any setting is
  // read or anything is bound.
  if (asks_for_help(args)) {
    print_a2a_usage();
    return 0;
  }
  // An option read further down must also be listed here, or first_argument_fault has no rule for
  // it. --oidc-discovery-url and --auth-scopes are second spellings that the usage text does not
  // show.
  const std::vector<std::string_view> values = {"--host",
                                                "--port",
                                                "--token",
                                                "--token-file",
                                                "--sender",
                                                "--sender-node",
                                                "--scopes",
                                                "--auth-scheme-name",
                                                "--oauth-token-url",
                                                "--oauth-authorization-url",
                                                "--oauth-metadata-url",
                                                "--oidc-url",
                                                "--oidc-discovery-url",
                                                "--oauth-scopes",
                                                "--auth-scopes"};
  const std::vector<std::string_view> flags = {"--no-auth", "--allow-non-loopback"};
  // A missing value must not fall back to a default: the listener would bind where nobody asked.
  if (std::optional<std::string> refusal = first_argument_fault(
          args, 2, {.values = values, .flags = flags, .numbers = {"--port"}})) {
    std::cerr << *refusal << "\n";
    print_a2a_usage(std::cerr);
    return 2;
  }
  A2aServerOptions options = construct_a2a_server_options();
  const std::string host = trim_ascii(option_value(args, "--host"));
  // A blank host keeps the one from construct_a2a_server_options.
  if (!host.empty()) options.host = host;
  // Port 0 or a wrapped value would be advertised in a base URL that nothing serves.
  options.port = parse_port(option_value(args, "--port"), kA2aDefaultPort);
  options.base_url = "http://" + options.host + ":" + std::to_string(options.port) + "/a2a";
  set_a2a_state_file_paths(options);
  options.require_auth = !has_flag(args, "--no-auth");
  options.allow_non_loopback = has_flag(args, "--allow-non-loopback");
  const SecretOption secret = secret_option_value(args, "--token");
  if (!secret.error.empty()) {
    std::cout << "A2A serve failed: " << secret.error << ".\n";
    return 1;
  }
  options.token = secret.value;
  // Other processes on the host can read a command line, so the value is hidden there once
  // options.token holds a copy.
  platform::hide_process_option_value("--token");
  // Describes the caller that is configured on the command line instead of in the client file.
  // Missing --scopes leaves the list empty here; the add-client defaults are not applied.
  options.preset_principal.principal_type = "inline";
  options.preset_principal.allowed_sender = option_value(args, "--sender");
  options.preset_principal.allowed_node = or_local(option_value(args, "--sender-node"));
  options.preset_principal.scopes = parse_scope_list(option_value(args, "--scopes"));
  read_server_auth_settings(options, args);
  // The local token is a fallback, so a token given on the command line wins over it.
  if (blank(options.token)) options.token = load_local_a2a_token();
  // Startup is refused when auth is on and there is neither a token nor a client file. The file is
  // tested for existence and not read at this point.
  if (options.require_auth && blank(options.token) &&
      !std::filesystem::exists(a2a_clients_file_path())) {
    std::cout << "A2A serve failed: auth is required but no token was provided.\n"
              << "Pass --token-file <file|->, set TAMREL_A2A_TOKEN, write "
              << a2a_token_file_path().string() << ", add a client with tamrel a2a auth add-client"
              << ", or use --no-auth for local development only.\n";
    return 1;
  }
  // SIGTERM, SIGINT and SIGHUP stop the server the way its stop token does.
  const platform::StopSignals signals;
  // `signals` is a local of this function, so it outlives the call and its token stays usable for
  // as long as the server runs.
  return run_a2a_http_server(options, signals.token());
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Yields text such as "tamrelKey": "value" with one space after the colon, which is how a card
// must be laid out for the self-test to find the pair; a compact card would not match. Nothing is
// escaped, so it suits plain names and values.
std::string card_member(const std::string& name, const std::string& value) {
  return "\"" + name + "\": \"" + value + "\"";
}

int self_test_failed(const char* line) {
  std::cout << "A2A self-test failed: " << line << "\n";
  return 1;
}

// Checks the three card builders and one refused send without starting a listener, and stops at
// the first failure.
int run_self_test() {
  AgentRecord record;
  record.agent_id = "self-test-agent";
  record.display_name = "A2A Self Test Agent";
  record.provider = "codex_cli";
  record.provider_session_id = "codex_cli:session:self-test";
  record.node_id = "local";
  record.enabled = true;
  record.sendable = true;
  record.source = "self_test";
  const A2aAgentCardOptions options = construct_a2a_agent_card_options();

  const std::string gateway = build_gateway_agent_card(options);
  // The gateway card has to name the gateway and its discovery skill but no provider, so finding
  // the quoted provider id is a failure.
  if (!contains(gateway, "\"Tamrel Local A2A Gateway\"") ||
      !contains(gateway, "\"tamrel.registry.discover-providers\"") ||
      contains(gateway, "\"codex_cli\""))
    return self_test_failed("gateway card did not preserve the gateway-only contract.");

  // The record sets no surface, so "command_line" in the result shows that the builder worked it
  // out for itself.
  const std::string wrapped = build_exposed_agent_card(record, options);
  if (!contains(wrapped, "\"tamrel.chat\"") ||
      !contains(wrapped, card_member("tamrelProvider", "codex_cli")) ||
      !contains(wrapped, card_member("tamrelProviderSurface", "command_line")))
    return self_test_failed("wrapped session card did not include provider metadata.");

  A2aProviderFactory factory;
  factory.id = provider_factory_id("codex_cli");
  factory.provider = "codex_cli";
  factory.display_name = "Codex CLI";
  factory.brand = "codex";
  factory.surface = "command_line";
  factory.detected = true;
  factory.create_supported = true;
  const std::string factory_card = build_provider_factory_agent_card(factory, options);
  if (!contains(factory_card, "\"tamrel.create-agent\"") ||
      !contains(factory_card, card_member("tamrelAgentKind", "provider-factory")) ||
      !contains(factory_card, card_member("tamrelProvider", "codex_cli")))
    return self_test_failed("provider factory card did not include the create contract.");

  // No sender is set, which is the fault under test. The call gets the ordinary registry and event
  // log paths, not temporary ones.
  A2aSendParams params;
  params.target_agent = "A2A Self Test Agent";
  params.message_text = "hello";
  const A2aTaskRecord task =
      send_a2a_gateway_message(params, agents_registry_path(), events_log_path());
  // Both state and code are compared, so a rejection for another reason, such as an unknown
  // target, does not pass as success.
  if (task.state != "TASK_STATE_REJECTED" || task.error_code != "TAMREL_A2A_SENDER_REQUIRED")
    return self_test_failed("missing sender was not rejected.");

  std::cout << "A2A self-test passed.\n";
  return 0;
}

}  // namespace

std::vector<std::string> parse_scope_list(const std::string& text) {
  std::vector<std::string> scopes;
  for (const std::string& item : split_string(text, ',')) {
    std::string scope = trim_ascii(item);
    if (!scope.empty()) scopes.push_back(std::move(scope));
  }
  return scopes;
}

// The first source with text supplies the whole list; scopes from the option and the variable are
// not merged. These are the scopes of the advertised auth scheme, separate from --scopes, which
// sets what a client may do.
std::vector<std::string> read_a2a_auth_scopes(const Arguments& args) {
  return parse_scope_list(
      auth_setting(args, {"--oauth-scopes", "--auth-scopes"}, "TAMREL_A2A_AUTH_SCOPES"));
}

// Each field is assigned unconditionally, so a setting given nowhere replaces the constructed
// default with an empty string. A caller that wants its own value must set it after this call.
void read_agent_card_auth_settings(A2aAgentCardOptions& options, const Arguments& args) {
  AuthSettings settings = read_auth_settings(args);
  options.auth_scheme_name = std::move(settings.scheme_name);
  options.oauth_token_url = std::move(settings.token_url);
  options.oauth_authorization_url = std::move(settings.authorization_url);
  options.oauth_metadata_url = std::move(settings.metadata_url);
  options.oidc_url = std::move(settings.oidc_url);
  options.scopes = read_a2a_auth_scopes(args);
}

// Mirrors read_agent_card_auth_settings for the server's options; a new setting has to be added to
// both. The scopes go to auth_scopes and leave preset_principal.scopes alone.
void read_server_auth_settings(A2aServerOptions& options, const Arguments& args) {
  AuthSettings settings = read_auth_settings(args);
  options.auth_scheme_name = std::move(settings.scheme_name);
  options.oauth_token_url = std::move(settings.token_url);
  options.oauth_authorization_url = std::move(settings.authorization_url);
  options.oauth_metadata_url = std::move(settings.metadata_url);
  options.oidc_url = std::move(settings.oidc_url);
  options.auth_scopes = read_a2a_auth_scopes(args);
}

namespace {

// The options of the subcommands that take nothing else; serve and auth check their own. A
// blank value is left to each subcommand's own refusal ("--url is required").
std::optional<OptionRules> a2a_option_rules(const Arguments& args) {
  // Needs at least two arguments, which run_a2a has made sure of before the call.
  const std::string& word = args[1];
  if (word == "discover") return OptionRules{.values = {"--url"}, .blank_is_value = true};
  if (word == "import") return OptionRules{.values = {"--url", "--name"}, .blank_is_value = true};
  // --target and --no-strict are accepted although the usage lines do not list them.
  if (word == "send")
    return OptionRules{.values = {"--task-id", "--context-id", "--to", "--target", "--from",
                                  "--from-node", "--body", "--text"},
                       .flags = {"--no-strict", "--stdin"},
                       .blank_is_value = true};
  if (word == "get-task") return OptionRules{.values = {"--id"}, .blank_is_value = true};
  // Empty rules and no rules differ: this makes run_a2a check list-tasks against an empty option
  // list, while nullopt below skips the check altogether.
  if (word == "list-tasks") return OptionRules{};
  // Unknown words also end here, so they pass unchecked to the dispatch and get its "Unknown A2A
  // command" message.
  return std::nullopt;
}

}  // namespace

int run_a2a(const Arguments& args) {
  // Help is recognised here just in the place of the subcommand; `serve --help` is answered by
  // run_serve. No subcommand at all counts as a request for help and succeeds.
  if (args.size() < 2 || args[1] == "--help" || args[1] == "-h") {
    print_a2a_usage();
    return 0;
  }
  const std::string& word = args[1];
  std::optional<OptionRules> rules = a2a_option_rules(args);
  std::size_t first = 2;
  // `drain` is itself an argument, so checking starts one place later. In `a2a push drain --limit
  // 5` the options begin at index 3; from index 2 the word `drain` would be examined as if it were
  // an option.
  if (word == "push" && args.size() > 2 && args[2] == "drain") {
    rules = OptionRules{.values = {"--limit"}, .blank_is_value = true};
    first = 3;
  }
  if (rules) {
    // Runs before any handler, so a mistyped option is reported before the subcommand has had any
    // effect.
    if (std::optional<std::string> fault = first_argument_fault(args, first, *rules)) {
      std::cerr << "tamrel a2a " << word << ": " << *fault << "\n";
      print_a2a_usage(std::cerr);
      return 2;
    }
  }
  if (word == "agent-card") return run_agent_card(args);
  if (word == "capabilities") {
    std::cout << a2a_capabilities_document_json() << "\n";
    return 0;
  }
  if (word == "discover") return run_a2a_discover(args);
  if (word == "import") return run_a2a_import(args);
  if (word == "send") return run_a2a_send(args);
  if (word == "get-task") return run_a2a_get_task(args);
  if (word == "list-tasks") return run_a2a_list_tasks(args);
  if (word == "push") return run_a2a_push(args);
  if (word == "auth") return run_auth(args);
  if (word == "serve") return run_serve(args);
  if (word == "self-test") return run_self_test();
  std::cout << "Unknown A2A command: " << word << "\n";
  return 1;
}

}  // namespace tamrel

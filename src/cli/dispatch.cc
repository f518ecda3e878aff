/*
 * Takes one argument list to an exit code. run_tamrel calls dispatch_command_line, which answers
 * help and version on the spot, prepares the state, and then gives the arguments to the first
 * matching entry of command_table. Preparation comes before matching, so an unknown word creates
 * state too. The whole usage and the usage of one command are both drawn from the same list of
 * lines. An exception derived from std::exception ends here as an error line and code 1.
 */
#include "cli/dispatch.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "api/api_commands.h"
#include "api/api_options.h"
#include "cli/a2a_command.h"
#include "cli/create_rename_commands.h"
#include "cli/delivery_supervisor_command.h"
#include "cli/delivery_worker_command.h"
#include "cli/discover_command.h"
#include "cli/list_command.h"
#include "cli/node_command.h"
#include "cli/registry_command.h"
#include "cli/send_command.h"
#include "cli/smoke_test_command.h"
#include "cli/status_command.h"
#include "foundation/arguments.h"
#include "foundation/state_paths.h"
#include "mcp/server.h"
#include "platform/service.h"
#include "providers/antigravity/antigravity_cli_provider.h"
#include "registry/agent_lookup.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"
#include "remote/a2a_stdio_session.h"
#include "remote/relay_session.h"

namespace tamrel {

namespace {

// One string per usage form, in the order shown to the user. print_command_usage selects lines by
// their beginning, so each has to start with `tamrel ` and the exact command words; a new form
// then appears in its command's usage just by being listed.
constexpr const char* kUsageLines[] = {
    "tamrel send --to <agent> --body <message> [--from <agent>] [--from-node <node>] [--strict] "
    "[--test-id <uuid>] [--delivery-method <cursor-method|A|B|C|D|E>]",
    "tamrel send --to <agent> --stdin [--from <agent>] [--from-node <node>] [--strict] "
    "[--test-id <uuid>] [--delivery-method <cursor-method|A|B|C|D|E>]",
    "tamrel create --provider "
    "<codex|codex-cli|antigravity|antigravity-cli|vscode-native|vscode-copilot|copilot-cli|cursor|"
    "cursor-cli|claude-code-cli|opencode-cli> --name <agent> [--body <message> | --stdin] [--from "
    "<agent>] [--from-node <node>] [--model <model>] [--cwd <cwd>]",
    "tamrel rename --agent <existing-agent> --name <new-agent-name> [--delay-seconds <n>]",
    "tamrel discover "
    "<codex|codex-cli|vscode-native|vscode-copilot|copilot-cli|antigravity|antigravity-cli|cursor|"
    "cursor-cli|claude-code-cli|opencode-cli|a2a|all> [--target <agent>] [--url <a2a-url>] "
    "[--json]",
    "tamrel list agents",
    "tamrel doctor inventory",
    "tamrel provider smoke-test --all-local [--test-id <uuid>] [--wait-seconds <n>] [--report]",
    "tamrel a2a agent-card [--endpoint <url>] [--include-non-sendable] "
    "[--include-private-metadata] [--auth-scheme-name <name>] [--oauth-token-url <url>] "
    "[--oauth-authorization-url <url>] [--oauth-metadata-url <url>] [--oidc-url <url>] "
    "[--oauth-scopes <scope,scope>]",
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
    "tamrel a2a serve [--host 127.0.0.1] [--port 37661] [(--token-file <file|-> | --token <token>) "
    "[--sender <agent>] [--scopes <scope,scope>] | --no-auth] [--auth-scheme-name <name>] "
    "[--oauth-token-url <url>] "
    "[--oauth-authorization-url <url>] [--oauth-metadata-url <url>] [--oidc-url <url>] "
    "[--oauth-scopes <scope,scope>]",
    "tamrel a2a self-test",
    "tamrel node list",
    "tamrel node add --id <node-id> (--host <host> --ssh-user <ssh-user> | --api-url <url>) [--key "
    "<ssh-key-path>] [--access-token-file <file|-> | --access-token <token>] [--pairing-code "
    "<legacy-alias>] [--transport "
    "<auto|a2a|a2a-relay|a2a-ssh|api|ssh|legacy-api|legacy-ssh>] [--name <display-name>] [--alias "
    "<alias>]",
    "tamrel node verify --id <node-id>",
    "tamrel registry add-agent --name <agent> --provider <provider> --session "
    "<provider-session-id> [--node <node>] [--source <source>] [--sender-address "
    "<raw-session-uuid>] [--raw-meta <json>] [--promote-name]",
    "tamrel registry remove-agent --name <agent> [--provider <provider>] [--session "
    "<provider-session-id>] [--node <node>]",
    "tamrel registry add-node --id <node-id> (--host <host> --user <ssh-user> | --api-url <url>) "
    "[--key <ssh-key-path>] [--access-token-file <file|-> | --access-token <token>] "
    "[--pairing-code <legacy-alias>] [--transport "
    "<auto|a2a|a2a-relay|a2a-ssh|api|ssh|legacy-api|legacy-ssh>] [--name <display-name>]",
    "tamrel api serve [--host <ipv4>] [--port <port>] [--pairing-code-file <file|-> | "
    "--pairing-code <code>] [--public "
    "--behind-tls-terminator]",
    "tamrel api serve --config <api-service.json>",
    "tamrel api service install|start|stop|status|uninstall [--name <service-name>]",
    "tamrel api service pairing-code [--config <machine-api-service.json>]",
    "tamrel api send --url <api-url> (--access-token-file <file|-> | --access-token <token>) "
    "--to <agent> (--body <message> | "
    "--stdin) [--from <agent>] [--from-node <node>]",
    "tamrel api pairing-code",
    "tamrel relay-server serve [--host <ipv4>] [--port <port>] [--pairing-code-file <file|-> | "
    "--pairing-code <code>] [--public "
    "--behind-tls-terminator]",
    "tamrel mcp-server "
    "[--host <codex|vscode|vscode-copilot|copilot-cli|antigravity|antigravity-cli|cursor|"
    "cursor-cli|claude-code-cli|opencode-cli>] [--provider <provider>]",
    "tamrel mcp-self-test [--host <host>] [--provider <provider>]",
    "tamrel delivery-worker --request <request-json-file> [--validate-only]",
    "tamrel delivery-supervisor --request <request-json-file> --operation-id <id> "
    "--dispatch-token <id> --callback-message-id <id>",
    "tamrel relay-session --stdio",
    "tamrel a2a-relay-session --stdio",
    "tamrel status",
    "tamrel --version",
};

// The api subcommands that read their options without a check of their own (serve and
// service check theirs in the API library).
std::optional<int> refuse_faulty_api_options(const Arguments& args) {
  // Element 0 is `api` and element 1 the subcommand. A bare `api` and the subcommands not named
  // here pass through unchecked to run_api_command.
  if (args.size() < 2) return std::nullopt;
  // Empty rules allow no option at all, so whatever follows index 1 is a fault: `api pairing-code
  // --length 8` is refused for `--length`.
  if (args[1] == "pairing-code") return refuse_faulty_options(args, 2, {}, "api pairing-code", 2);
  if (args[1] != "send") return std::nullopt;
  std::vector<std::string_view> values = {"--url",          "--access-token", "--access-token-file",
                                          "--pairing-code", "--to",           "--target",
                                          "--body",         "--from",         "--from-node"};
  const std::vector<std::string_view> tls = tls_argument_options();
  // `values` holds views, not copies, so the texts behind tls_argument_options() have to outlive
  // the check below. An option in neither list, such as `--bodyy`, is refused as unknown.
  values.insert(values.end(), tls.begin(), tls.end());
  // A blank target or body gets the command's own usage answer.
  return refuse_faulty_options(
      args, 2, {.values = values, .flags = {"--stdin", "--strict"}, .blank_is_value = true},
      "api send", 2);
}

// From the command line no stop token is given: SIGTERM and SIGINT stop a server (api_commands.h).
int run_api_cli_command(const Arguments& args) {
  // A refusal ends the command with its own code before the API library sees the arguments.
  if (std::optional<int> refused = refuse_faulty_api_options(args)) return *refused;
  return run_api_command(args);
}
// The server reads its host options itself; a faulty one is refused before it serves, since
// the provider that started it would see only a server that answers as another host. The
// private configurations pass a sender name that may be blank: that is a value.
int run_mcp_server_command(const Arguments& args) {
  // The check starts at index 1 because this command has no subcommand: its options follow the
  // command word directly.
  if (std::optional<int> refused = refuse_faulty_options(
          args, 1,
          {.values = {"--host", "--provider", "--provider-session-id", "--sender-name"},
           .blank_is_value = true},
          "mcp-server", 2))
    return *refused;
  return run_mcp_server(args);
}
int run_relay_server_cli_command(const Arguments& args) {
  return run_relay_server_command(args);
}
// Gives a session that takes no arguments the signature which CommandEntry::handler demands. Its
// table entry uses kNone, so the ignored list is empty anyway.
int run_relay_session_command(const Arguments&) {
  return run_relay_session();
}
int run_a2a_stdio_session_command(const Arguments&) {
  return run_a2a_stdio_session();
}

// Needs a non-empty list, since it reads args[0]. The directories are created before the registry
// is used, and the lookups of a send are announced before ensure_builtin_mailbox_agent runs, so
// that the pass made for the mailbox can serve them too. Announced afterwards, they would come too
// late for that pass.
void prepare_state(const Arguments& args) {
  ensure_state_directories();
  Registry registry(agents_registry_path());
  // A send looks up its sender and its target: with the mailbox check, one pass over the file.
  if (args[0] == "send") {
    std::string target = option_value(args, "--to");
    // `--target` stands in only when `--to` is missing or empty; if both are given, `--to` wins.
    if (target.empty()) target = option_value(args, "--target");
    plan_agent_lookups(registry, {option_value(args, "--from"), target});
  }
  ensure_builtin_mailbox_agent(registry);
}

// The word has to match exactly, case included. For a stdio entry "--stdio" must be the very next
// element: `relay-session x --stdio` does not match and ends in the error answer of
// dispatch_command_line.
bool entry_matches(const CommandEntry& entry, const Arguments& args) {
  if (args[0] != entry.word) return false;
  return !entry.requires_stdio || (args.size() > 1 && args[1] == "--stdio");
}

// The entry decides at which index a handler finds its first option. With kAfterWord,
// `delivery-worker --request f` arrives as {"--request", "f"}, so words[0] is `--request`; with
// kWholeList the same position still holds the command word. Changing an entry's mode therefore
// means changing the indexes in its handler.
int run_entry(const CommandEntry& entry, const Arguments& args) {
  switch (entry.arguments) {
    case CommandArguments::kWholeList:
      return entry.handler(args);
    case CommandArguments::kAfterWord:
      return entry.handler(Arguments(args.begin() + 1, args.end()));
    case CommandArguments::kNone:
      return entry.handler(Arguments{});
  }
  // Each enumerator returns above; this covers a value outside the enum.
  return 1;
}

}  // namespace

// The table is built on the first call and lives until the process ends, so the returned reference
// stays valid. The trailing `true` of the two session entries sets requires_stdio, which is false
// for the others.
const std::vector<CommandEntry>& command_table() {
  // A word whose command has not landed yet is answered like any unknown word.
  static const std::vector<CommandEntry> table = {
      {"send", run_send_command, CommandArguments::kWholeList},
      {"create", run_create_command, CommandArguments::kWholeList},
      {"rename", run_rename_command, CommandArguments::kWholeList},
      {"list", run_list_agents_command, CommandArguments::kWholeList},
      {"doctor", run_doctor_inventory_command, CommandArguments::kWholeList},
      {"provider", run_provider_smoke_test, CommandArguments::kWholeList},
      {"a2a", run_a2a, CommandArguments::kWholeList},
      {"registry", run_registry, CommandArguments::kWholeList},
      {"node", run_node, CommandArguments::kWholeList},
      {"delivery-worker", run_delivery_worker_command, CommandArguments::kAfterWord},
      {"delivery-supervisor", run_delivery_supervisor_command, CommandArguments::kAfterWord},
      {"discover", run_discover_command, CommandArguments::kWholeList},
      {"status", run_status_command, CommandArguments::kWholeList},
      {"mcp-server", run_mcp_server_command, CommandArguments::kWholeList},
      {"mcp-self-test", run_mcp_self_test, CommandArguments::kWholeList},
      {"api", run_api_cli_command, CommandArguments::kWholeList},
      {"relay-server", run_relay_server_cli_command, CommandArguments::kWholeList},
      {"antigravity-cli-create-worker", run_antigravity_cli_create_worker,
       CommandArguments::kAfterWord},
      {"relay-session", run_relay_session_command, CommandArguments::kNone, true},
      {"a2a-relay-session", run_a2a_stdio_session_command, CommandArguments::kNone, true},
  };
  return table;
}

void print_usage(std::ostream& out) {
  out << "usage:\n";
  for (const char* line : kUsageLines) out << "  " << line << "\n";
}

// Keeps the lines that equal `tamrel <command>` or continue it with a space. For `a2a`, the line
// `tamrel a2a serve ...` passes, while `tamrel a2a-relay-session --stdio` is dropped because a
// dash follows the form. The equality test has to come first: a line that differs from the form
// yet starts with it is longer, so line[form.size()] is within range.
void print_command_usage(std::ostream& out, std::string_view command) {
  const std::string form = "tamrel " + std::string(command);
  std::vector<std::string_view> own;
  for (std::string_view line : kUsageLines) {
    if (line == form || (line.starts_with(form) && line[form.size()] == ' ')) own.push_back(line);
  }
  // A command in the table without a usage line, such as `antigravity-cli-create-worker`, gets the
  // whole list.
  if (own.empty()) {
    print_usage(out);
    return;
  }
  out << "usage:\n";
  for (std::string_view line : own) out << "  " << line << "\n";
}

int refuse_subcommand(const Arguments& args, std::string_view family, int code) {
  // With the subcommand missing there is nothing to name, so standard error stays empty and only
  // the usage is printed.
  if (args.size() > 1) {
    // Flushing first keeps earlier output ahead of the error line when both streams go to the same
    // place.
    std::cout.flush();
    std::cerr << "tamrel " << family << ": unknown subcommand: " << args[1] << "\n";
  }
  print_command_usage(std::cout, family);
  return code;
}

// `first` is the index where the options begin, past the command word and any subcommand.
// `command` serves twice, as the prefix of the error line and as the filter for the usage, so
// `registry add-node` shows that one form and not the whole family. Nothing is written to standard
// output, so a caller that parses it finds no usage text there.
std::optional<int> refuse_faulty_options(const Arguments& args, std::size_t first,
                                         const OptionRules& rules, const std::string& command,
                                         int code) {
  const std::optional<std::string> fault = first_argument_fault(args, first, rules);
  if (!fault) return std::nullopt;
  std::cout.flush();
  std::cerr << "tamrel " << command << ": " << *fault << "\n";
  print_command_usage(std::cerr, command);
  return code;
}

// An empty list gives 2, help and version give 0, and an unknown word or an exception gives 1;
// otherwise the handler's own code is passed on. The early answers stand before prepare_state, so
// they work even where no state directory can be resolved.
int dispatch_command_line(const Arguments& args) {
  try {
    if (args.empty()) {
      print_usage();
      return 2;
    }
    // Only the first word is examined: `--help send` prints the whole usage, while `send --help`
    // goes to the send handler.
    if (args[0] == "--help" || args[0] == "-h") {
      print_usage();
      return 0;
    }
    if (args[0] == "--version" || args[0] == "version") {
      std::cout << "tamrel 0.1.0\n";
      return 0;
    }
    // A service manager starts `api serve --config` without a home folder; the service host
    // prepares the machine service's state itself.
    if (args[0] == "api" && args.size() > 1 && args[1] == "serve" &&
        platform::started_by_service_manager())
      return run_api_cli_command(args);
    // The MCP server prepares the state itself, so that a failure reaches its own log.
    if (args[0] != "mcp-server") prepare_state(args);
    // The first match wins, so the order of the table decides if two entries ever share a word.
    for (const CommandEntry& entry : command_table()) {
      if (entry_matches(entry, args)) return run_entry(entry, args);
    }
    // No entry matched by now, so a stdio word found here must lack "--stdio" as its second
    // element. It gets a message of its own instead of being called unknown.
    const bool stdio_word = std::any_of(
        command_table().begin(), command_table().end(),
        [&](const CommandEntry& entry) { return entry.requires_stdio && args[0] == entry.word; });
    std::cerr << "tamrel: "
              << (stdio_word ? args[0] + " runs only as \"" + args[0] + " --stdio\""
                             : "unknown command: " + args[0])
              << "\n";
    // The reason goes to standard error, but this usage goes to standard output.
    print_usage();
    return 1;
  } catch (const std::exception& e) {
    // A handler may have printed part of its answer before it threw; flushing puts that part ahead
    // of the error line.
    std::cout.flush();
    std::cerr << "tamrel error: " << e.what() << "\n";
    return 1;
  }
}

// Each return path of dispatch_command_line comes through here, so buffered output has been
// written before the caller gets the exit code.
int run_tamrel(const std::vector<std::string>& args) {
  const int code = dispatch_command_line(args);
  std::cout.flush();
  return code;
}

}  // namespace tamrel

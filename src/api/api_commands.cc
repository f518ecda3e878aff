/*
 * Runs the "api" and "relay-server" command lines: the words pick a subcommand, the options become
 * an ApiOptions, and the command then serves, sends one message or controls the machine service.
 * Both serve commands check the arguments first, then read the options, stop if the pairing code
 * could not be read, and lay the config file over the result just before serving. Service control
 * goes through run_sc_exe, which finds and runs the control program and has service_control_words
 * turn its output into a plain sentence. The returned numbers are exit codes: 0 for success, 1 for
 * a failure and 2 for arguments a serve command refuses.
 */
#include "api/api_commands.h"

#include <iostream>

#include "api/api_http.h"
#include "api/pairing_code.h"
#include "api/proxy_policy.h"
#include "api/request_gate.h"
#include "api/service_host.h"
#include "api/service_layout.h"
#include "foundation/argument_check.h"
#include "foundation/arguments.h"
#include "foundation/command_line.h"
#include "foundation/http_client.h"
#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/init.h"
#include "platform/security.h"
#include "platform/service.h"
#include "platform/stop_signals.h"

namespace tamrel {

namespace {

// host, port, pairing code, public, terminator and proxies as both serve commands read them.
// `error` says why the pairing code could not be read.
ApiOptions serve_options(const std::vector<std::string>& args, std::uint16_t default_port,
                         std::string& error) {
  // The pairing code's error is handed back rather than printed, because each caller words the
  // failure its own way and must test it before going on. TLS settings are not filled in here: the
  // callers do that themselves.
  ApiOptions options;
  std::string host = trim_ascii(option_value(args, "--host"));
  // A host that is missing or only blanks becomes loopback, so a server is not reachable from
  // other machines unless a host was named.
  options.host = host.empty() ? "127.0.0.1" : host;
  options.port = parse_port(option_value(args, "--port"), default_port);
  const SecretOption code = secret_option_value(args, "--pairing-code");
  options.pairing_code = code.value;
  error = code.error;
  options.public_bind = string_list_contains(args, "--public");
  options.behind_tls_terminator = string_list_contains(args, "--behind-tls-terminator");
  apply_proxy_arguments(options, args);
  return options;
}

// Both serve commands print their usage for --help and refuse an unknown option or a missing or
// repeated value, before any setting is read or anything is bound. nullopt: go on serving.
std::optional<int> serve_usage_or_refusal(const std::vector<std::string>& args) {
  // Help is looked for before the arguments are checked, so a command line that asks for it ends
  // with 0 even when another argument is wrong.
  if (asks_for_help(args)) {
    print_api_usage();
    return 0;
  }
  // Options that take a value; the TLS names are appended from tls_argument_options. A new serve
  // option has to be listed here or among the flags, or it is refused as unknown.
  std::vector<std::string_view> values = {"--host",          "--port",
                                          "--pairing-code",  "--pairing-code-file",
                                          "--trusted-proxy", "--canonical-external-origin",
                                          "--config"};
  const std::vector<std::string_view> tls = tls_argument_options();
  values.insert(values.end(), tls.begin(), tls.end());
  const std::vector<std::string_view> flags = {"--public", "--behind-tls-terminator",
                                               "--user-broker"};
  // A missing value must not fall back to a default: the server would bind where nobody asked.
  const std::optional<std::string> refusal =
      first_argument_fault(args, 2,
                           {.values = values,
                            .flags = flags,
                            .repeatable = {"--trusted-proxy", "--tls-client-cert-principal"},
                            .numbers = {"--port"}});
  if (!refusal) return std::nullopt;
  // The refusal and the usage both go to standard error, and 2 sets a refused command line apart
  // from the 1 that a failed start returns.
  std::cerr << *refusal << "\n";
  print_api_usage(std::cerr);
  return 2;
}

// Without --config the options stay as the arguments made them. With it, the file is loaded into
// options that the arguments have already filled, which is why callers run this last. When the
// load returns true, the options as they then stand are written back to the same path.
void load_config_over(ApiOptions& options, const std::vector<std::string>& args) {
  std::string config = trim_ascii(option_value(args, "--config"));
  if (config.empty()) return;
  if (options.load_service_config(config)) options.write_service_config(config);
}

// Posts one message as JSON and prints the server's reply. All inputs are gathered and checked
// before the request is made, so a missing URL, credential, target or body costs no network
// traffic.
int run_api_send(const std::vector<std::string>& args) {
  // Trailing slashes go because the path appended below begins with one: a URL ending in "//"
  // would otherwise yield "///v1/messages". A value of slashes alone becomes empty and is refused
  // with the usage.
  std::string url = option_value(args, "--url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  const SecretOption token = secret_option_value(args, "--access-token");
  if (!token.error.empty()) {
    std::cout << "API send failed: " << token.error << "." << std::endl;
    return 1;
  }
  if (has_flag(args, "--stdin") && option_value(args, "--access-token-file") == "-") {
    std::cout << "API send failed: standard input cannot carry both the token and the body."
              << std::endl;
    return 1;
  }
  std::string credential = token.value;
  // The access token wins when both are given; the pairing code is only a fallback and travels
  // through the same outbound_api_headers.
  if (credential.empty()) credential = trim_ascii(option_value(args, "--pairing-code"));
  std::string target = option_value(args, "--to");
  // --target is a second spelling, read only when --to is empty. The trim comes afterwards, so a
  // --to of blanks still hides --target and is then refused as empty.
  if (target.empty()) target = option_value(args, "--target");
  target = trim_ascii(target);
  // Standard input is read only after the token checks, so a command that is already refused does
  // not wait for a body. With --stdin a --body value is ignored. The body is tested for being
  // blank but is sent untrimmed.
  std::string body = has_flag(args, "--stdin") ? read_all_stdin() : option_value(args, "--body");
  if (url.empty() || credential.empty() || target.empty() || is_blank(body)) {
    print_api_usage();
    return 1;
  }
  // Each text value is escaped before it is joined in, so a quote or line break in a message
  // cannot end the JSON string early. "strict" is written as a bare true or false, not as a
  // string.
  std::string document = "{\"to\":\"" + json_escape(target) + "\",\"body\":\"" + json_escape(body) +
                         "\",\"from\":\"" + json_escape(option_value(args, "--from")) +
                         "\",\"from_node\":\"" + json_escape(option_value(args, "--from-node")) +
                         "\",\"strict\":" + (has_flag(args, "--strict") ? "true" : "false") + "}";
  ApiTlsOptions tls = tls_options_from_arguments(args, "");
  HttpClientResult result =
      http_post(url + "/v1/messages", document, outbound_api_headers(credential),
                "application/json", outbound_request_options(tls));
  // An error here means the request itself failed. A reply with a failing status is not an error
  // at this point: a 404 has its body printed below and returns 1, while a 204 returns 0.
  if (!result.error.empty()) {
    std::cout << "API send failed: " << result.error << std::endl;
    return 1;
  }
  std::cout << result.body << std::endl;
  return result.status_code >= 200 && result.status_code <= 299 ? 0 : 1;
}

// Prints the pairing code held in the machine service's config, or in the one --config names. The
// privilege test comes before any path is resolved or file read, so another user learns nothing
// about the config from the messages.
int service_pairing_code(const std::vector<std::string>& args) {
  if (!platform::is_elevated_administrator()) {
    std::cout << "Pairing code not shown: run this command as root." << std::endl;
    return 1;
  }
  std::filesystem::path config = trim_ascii(option_value(args, "--config"));
  if (config.empty()) config = machine_api_config_path();
  if (config.empty()) {
    std::cout << "Pairing code not shown: the machine API service config path could not be "
                 "resolved."
              << std::endl;
    return 1;
  }
  ApiOptions options;
  // The result of the load is not needed, since the test below decides by the pairing code alone.
  // Unlike load_config_over, this never writes the file back.
  options.load_service_config(config);
  if (is_blank(options.pairing_code)) {
    std::cout << "Pairing code not shown: the machine API service has no configured pairing "
                 "code."
              << std::endl;
    return 1;
  }
  std::cout << options.pairing_code << std::endl;
  return 0;
}

// Registers this program as a service that starts with the machine. Each check that can refuse
// comes before the config is written, so a refused install leaves an existing config as it was.
int service_install(const std::vector<std::string>& args, const std::string& name) {
  std::string code_error;
  ApiOptions options = serve_options(args, kApiDefaultPort, code_error);
  if (!code_error.empty()) {
    std::cout << "Service not installed: " << code_error << "." << std::endl;
    return 1;
  }
  options.tls = tls_options_from_arguments(args, "");
  // A generated code is not printed here; it goes into the config, from which "api service
  // pairing-code" can show it. It is filled in before check_bind_policy, so the policy judges the
  // options that will be stored.
  if (options.pairing_code.empty()) options.pairing_code = generate_pairing_code();
  if (std::optional<std::string> refusal = check_bind_policy(options)) {
    std::cout << "Service not installed: " << *refusal << "." << std::endl;
    return 1;
  }
  std::filesystem::path program = current_executable_path();
  if (program.empty()) {
    std::cout << "Service not installed: could not resolve current executable path." << std::endl;
    return 1;
  }
  // The service runs this program as root: nobody else may be able to change it.
  if (std::optional<std::string> unsafe =
          platform::untrusted_machine_program(program, platform::machine_root())) {
    std::cout << "Service not installed: " << *unsafe << "." << std::endl;
    return 1;
  }
  std::filesystem::path config = machine_api_config_path();
  options.write_service_config(config);
  // The quotes keep a path with spaces as one argument each. The service manager starts this line,
  // and run_api_command then sees --config and hands over to the service host.
  std::string command_line =
      "\"" + program.string() + "\" api serve --config \"" + config.string() + "\"";
  // In the syntax of sc the equals sign belongs to the option's name and the value is a separate
  // argument, so "binPath=" and the command line must stay two elements.
  int result = run_sc_exe({"create", name, "binPath=", command_line, "start=", "auto",
                           "DisplayName=", kApiServiceDisplayName});
  if (result == 0)
    std::cout << "Tamrel API service installed.\nName: " << name << "\nConfig: " << config.string()
              << std::endl;
  return result;
}

// The words are args[0] "api", args[1] "service" and args[2] the action, hence the minimum of
// three. User words are mapped to the control program's verbs: "uninstall" becomes "delete" and
// "status" becomes "query".
int run_api_service_command(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    print_api_usage();
    return 1;
  }
  const std::string name = api_service_name(args);
  const std::string& word = args[2];
  if (word == "pairing-code") return service_pairing_code(args);
  if (word == "install") return service_install(args, name);
  if (word == "start") return run_sc_exe({"start", name});
  if (word == "stop") return run_sc_exe({"stop", name});
  if (word == "uninstall" || word == "delete") return run_sc_exe({"delete", name});
  if (word == "status") return run_sc_exe({"query", name});
  print_api_usage();
  return 1;
}

// A token that can never fire is the command line's: SIGTERM, SIGINT and SIGHUP (a closed
// terminal) then stop the server the way a stop does, so that it drains and writes what is
// pending.
int serve_until_stopped(const ApiOptions& options, std::stop_token stop,
                        const ApiServerSettings& settings) {
  if (stop.stop_possible()) return run_server(options, std::move(stop), settings);
  // Created only when the caller has no usable stop token, so a host that brings its own is not
  // given these signal handlers. The object has to live until run_server returns, because the
  // server watches its token.
  const platform::StopSignals signals;
  return run_server(options, signals.token(), settings);
}

}  // namespace

void print_api_usage(std::ostream& out) {
  out << "usage:\n"
      << "  tamrel api serve [--host <ipv4>] [--port <port>] [--pairing-code-file <file|-> | "
         "--pairing-code <code>] [--public]\n"
      << "      [--behind-tls-terminator --trusted-proxy <ipv4> [--canonical-external-origin "
         "<https-origin>]\n"
      << "       | --tls-cert-thumbprint <sha1> [--tls-cert-store <name>]\n"
      << "       [--tls-cert-store-location <current-user|local-machine>] "
         "[--tls-client-cert-mode <none|optional|required>]\n"
      << "       [--tls-client-cert-principal <sha1>=<node-id>]]\n"
      << "  tamrel api serve --config <api-service.json>\n"
      << "  tamrel api service install [serve options] [--name <service-name>]\n"
      << "  tamrel api service start|stop|uninstall|status [--name <service-name>]\n"
      << "  tamrel api service pairing-code [--config <machine-api-service.json>]\n"
      << "  tamrel api send --url <api-url> (--access-token-file <file|-> | --access-token "
         "<token>) --to <agent> (--body <message> | --stdin)\n"
      << "      [--client-cert-thumbprint <sha1>] [--client-cert-store <name>]\n"
      << "      [--client-cert-store-location <current-user|local-machine>]\n"
      << "  tamrel api pairing-code\n"
      << "  tamrel relay-server serve [serve options] [--config <relay-service.json>]\n"
      << std::flush;
}

std::string api_service_name(const std::vector<std::string>& args) {
  std::string name = trim_ascii(option_value(args, "--name"));
  return name.empty() ? kApiServiceDefaultName : name;
}

// Returns an empty path when neither place yields a usable program; run_sc_exe then works out the
// reason.
std::filesystem::path service_control_program() {
  const std::string name = platform::linux_program_name("sc.exe");
  // The one installed with this program first, so a build folder uses its own.
  if (const std::filesystem::path own = platform::current_executable_path(); !own.empty())
    if (std::optional<std::filesystem::path> beside =
            platform::search_path(name, own.parent_path().string()))
      return *beside;
  return platform::search_path(name).value_or(std::filesystem::path());
}

// Expects the verb first and the service name second, since the messages are built from those two
// places. Any exit code other than 0 becomes 1, so callers learn only whether it worked.
int run_sc_exe(const std::vector<std::string>& args) {
  const std::filesystem::path program = service_control_program();
  if (program.empty()) {
    const std::string name = platform::linux_program_name("sc.exe");
    // A copy that is there but refused must not read as missing: say which and why.
    std::vector<std::pair<std::string, std::filesystem::path>> places;
    if (const std::filesystem::path own = platform::current_executable_path(); !own.empty())
      places.emplace_back("beside this program", own.parent_path() / name);
    for (const std::filesystem::path& folder : platform::path_search_folders())
      places.emplace_back("on PATH", folder / name);
    // The places are in the order service_control_program searches them, so the copy reported is
    // the first one that was refused. When no candidate gives a reason, the program counts as not
    // found.
    for (const auto& [where, candidate] : places) {
      if (std::optional<std::string> refused = platform::refused_program_reason(candidate)) {
        std::cout << name << " " << where << " is not used: " << *refused << std::endl;
        return 1;
      }
    }
    std::cout << name << " was not found beside this program or on PATH" << std::endl;
    return 1;
  }
  BoundedProcessResult result = run_process(program.string(), args);
  const std::string verb = args.empty() ? "" : args.front();
  const std::string name = args.size() > 1 ? args[1] : "";
  // Only standard output is interpreted. When it yields no sentence, the process's output is
  // printed as it came, so an unfamiliar answer is not lost.
  const std::string words = service_control_words(verb, name, result.standard_output);
  if (!words.empty())
    std::cout << words << "\n";
  else
    std::cout << result.output;
  std::cout << std::flush;
  return result.exit_code == 0 ? 0 : 1;
}

// Tries three forms in turn: a failure number, a state, then a success mark. Failure comes first
// so that it wins over any state text in the same output. An empty result means nothing was
// recognized, and the caller falls back to the raw output.
std::string service_control_words(const std::string& verb, const std::string& name,
                                  const std::string& output) {
  // The number after `key` up to the end of its line, in decimal.
  const auto number_after = [&output](const std::string& key) -> std::optional<long long> {
    // For the key "STATE              :" and the text "STATE              : 4  RUNNING", the
    // spaces are skipped, 4 is read and the next space ends the number. Only the key's first
    // occurrence counts, and its padding must match the output exactly. No digit gives nullopt
    // rather than 0, so a missing number is not taken for a real zero.
    const std::size_t at = output.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::size_t from = output.find_first_not_of(' ', at + key.size());
    if (from == std::string::npos) return std::nullopt;
    long long value = 0;
    bool any = false;
    for (; from < output.size() && output[from] >= '0' && output[from] <= '9'; ++from, any = true)
      value = value * 10 + (output[from] - '0');
    return any ? std::optional(value) : std::nullopt;
  };
  const std::string service = "service " + name;
  if (const std::optional<long long> code = number_after(" FAILED ")) {
    switch (*code) {
      case platform::kServiceDoesNotExist:
        return service + " is not installed";
      case platform::kServiceExists:
        return service + " is already installed";
      case platform::kServiceAlreadyRunning:
        return service + " is already running";
      case platform::kServiceNotActive:
        return service + " is not running";
      case platform::kServiceDisabled:
        return service + " is disabled";
      case platform::kServiceInvalidName:
        return "not a service name: " + name;
      case platform::kServiceAccessDenied:
        return service + ": only root may control services";
      default:
        break;
    }
    if (*code == platform::kServiceUntrustedDatabase) {
      const std::size_t at = output.find("\nRefused: ");
      if (at != std::string::npos) {
        // The marker is 10 characters long with its line break and final space, so this is where
        // the reason starts. If no line break follows, the length is huge and substr stops at the
        // end of the output.
        const std::size_t from = at + 10;
        return service + " refused: " + output.substr(from, output.find('\n', from) - from);
      }
    }
    // Puts the control program's verb back into the user's terms: "query" reads "could not read
    // the state of service x". Verbs such as "start" and "stop" already read well and pass
    // unchanged.
    const std::string action = verb == "create"   ? "install"
                               : verb == "delete" ? "remove"
                               : verb == "query"  ? "read the state of"
                                                  : verb;
    return "could not " + action + " " + service + ": " +
           platform::errno_text(static_cast<int>(*code));
  }
  if (const std::optional<long long> state = number_after("STATE              :")) {
    // States count from 1, so 1 picks kStates[0], "stopped", and 4 picks kStates[3], "running".
    // The range test keeps any other number from indexing outside the table.
    static const char* const kStates[] = {"stopped", "starting", "stopping", "running"};
    std::string words =
        service + ": " + (*state >= 1 && *state <= 4 ? kStates[*state - 1] : "stopped");
    if (const std::optional<long long> pid = number_after("PID                :"))
      words += " (pid " + std::to_string(*pid) + ")";
    const std::optional<long long> exit_code = number_after("WIN32_EXIT_CODE    :");
    // The exit code is told only for a stopped service that ended with an error: state 1 with code
    // 3 and no PID line gives "service x: stopped (exit code 3)".
    if (*state == 1 && exit_code && *exit_code != 0)
      words += " (exit code " + std::to_string(*exit_code) + ")";
    return words;
  }
  // Reached only when there was neither a failure number nor a state. Verbs other than create and
  // delete get no sentence here.
  if (output.find(" SUCCESS") != std::string::npos) {
    if (verb == "delete") return service + " removed";
    if (verb == "create") return service + " installed";
  }
  return "";
}

// Chooses by the second word; a missing one is treated like an unknown one and gets the usage. The
// argument check applies to "serve" alone and comes before the service host is considered, so help
// and refusals behave the same however the command was started.
int run_api_command(const std::vector<std::string>& args, std::stop_token stop,
                    const ApiServerSettings& settings) {
  const std::string word = args.size() >= 2 ? args[1] : "";
  if (word == "pairing-code") {
    std::cout << generate_pairing_code() << std::endl;
    return 0;
  }
  if (word == "send") return run_api_send(args);
  if (word == "service") return run_api_service_command(args);
  if (word != "serve") {
    print_api_usage();
    return 1;
  }
  if (std::optional<int> exit_code = serve_usage_or_refusal(args)) return *exit_code;
  // Started by a service manager (which passes no home folder and waits for status reports),
  // the command runs as the machine service host does.
  if (std::string config = trim_ascii(option_value(args, "--config"));
      !config.empty() && platform::started_by_service_manager())
    return run_api_serve_as_service(args, config);
  std::string code_error;
  ApiOptions options = serve_options(args, kApiDefaultPort, code_error);
  if (!code_error.empty()) {
    std::cout << "API serve failed: " << code_error << "." << std::endl;
    return 1;
  }
  // Comes after serve_options, so the code is already held in the options when its value on the
  // command line is hidden, and before the long-running server starts.
  platform::hide_process_option_value("--pairing-code");
  options.user_broker = string_list_contains(args, "--user-broker");
  options.tls = tls_options_from_arguments(args, "");
  load_config_over(options, args);
  return serve_until_stopped(options, std::move(stop), settings);
}

// Follows the same steps as "api serve" but with its own default port and relay_mode set. It does
// not look for a service manager, so --config here only supplies settings and the server runs in
// this process.
int run_relay_server_command(const std::vector<std::string>& args,
                             const ApiServerSettings& settings, std::stop_token stop) {
  if (args.size() < 2 || args[1] != "serve") {
    print_api_usage();
    return 1;
  }
  if (std::optional<int> exit_code = serve_usage_or_refusal(args)) return *exit_code;
  std::string code_error;
  ApiOptions options = serve_options(args, kRelayServerDefaultPort, code_error);
  if (!code_error.empty()) {
    std::cout << "Relay server failed: " << code_error << "." << std::endl;
    return 1;
  }
  platform::hide_process_option_value("--pairing-code");
  options.relay_mode = true;
  // The TLS arguments are applied onto the existing options and then normalized, both before the
  // config file is laid over them.
  apply_tls_arguments(options.tls, args);
  normalize_tls_options(options.tls);
  load_config_over(options, args);
  return serve_until_stopped(options, std::move(stop), settings);
}

}  // namespace tamrel

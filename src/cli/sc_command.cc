/*
 * Checks one service command line in full and then carries it out through the platform's service
 * functions. The entry point picks the verb, lets `keyed_fault` judge the words after the name,
 * and reads the options only once that has found nothing wrong. The readers lean on this order:
 * `keyed_value` takes the first match and `start_type` has a fallback. A fault goes to standard
 * error with the usage on standard output and gives 1; otherwise the platform's result code is
 * returned unchanged.
 */
#include "cli/sc_command.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>

#include "foundation/argument_check.h"
#include "foundation/command_line.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/service.h"

namespace tamrel {

namespace {

namespace svc = platform;

// Fixed English texts for the codes listed here; another code gets the platform's own message.
std::string code_message(int code) {
  switch (code) {
    case svc::kServiceAccessDenied:
      return "Access is denied.";
    case svc::kServiceInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case svc::kServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case svc::kServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case svc::kServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case svc::kServiceNotActive:
      return "The service has not been started.";
    case svc::kServiceNotStartedByManager:
      return "The service process could not connect to the service controller.";
    case svc::kServiceExists:
      return "The specified service already exists.";
    case svc::kServiceProcessAborted:
      return "The process terminated unexpectedly.";
    default:
      return platform::system_message(code);
  }
}

// Passes `code` through, so a caller can print and return in one statement. The extra "Refused:"
// line appears just for the untrusted-database code, and then only when a refusal text is present.
int report(const std::string& operation, int code) {
  if (code == 0) {
    std::cout << "[SC] " << operation << " SUCCESS" << std::endl;
  } else {
    std::cout << "[SC] " << operation << " FAILED " << code << ":\n\n"
              << code_message(code) << "\n";
    if (code == svc::kServiceUntrustedDatabase && !svc::last_service_refusal().empty())
      std::cout << "Refused: " << svc::last_service_refusal() << "\n";
    std::cout << std::endl;
  }
  return code;
}

// `std::hex` stays in force on the stream until `std::dec`, so each hexadecimal value must be
// followed by a reset or later numbers, the process id among them, would print in the wrong base.
// An exit code of 255 reads "255  (0xff)". The PID line is left out when there is no process id.
void print_status(const std::string& name, const svc::ServiceStatus& status) {
  const std::uint32_t state = static_cast<std::uint32_t>(status.state);
  std::cout << "\nSERVICE_NAME: " << name << "\n"
            << "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            << "        STATE              : " << state << "  "
            << svc::service_state_name(status.state) << "\n"
            << "        WIN32_EXIT_CODE    : " << status.exit_code << "  (0x" << std::hex
            << status.exit_code << std::dec << ")\n"
            << "        SERVICE_EXIT_CODE  : " << status.service_exit_code << "  (0x" << std::hex
            << status.service_exit_code << std::dec << ")\n"
            << "        CHECKPOINT         : 0x" << std::hex << status.check_point << "\n"
            << "        WAIT_HINT          : 0x" << status.wait_hint << std::dec << "\n";
  if (status.pid != 0) std::cout << "        PID                : " << status.pid << "\n";
  std::cout << std::flush;
}

// "key=" followed by its value as the next argument, the way sc.exe reads its options.
std::optional<std::string> keyed_value(const std::vector<std::string>& args,
                                       const std::string& key) {
  // `key` must be given in lower case, since only the word is folded. Words 0 and 1 are the verb
  // and the name, and the last word is never taken as a key because no value follows it. Every
  // position is tried, not every second one; that works because `keyed_fault` has already refused
  // a key standing where a value belongs.
  for (std::size_t i = 2; i + 1 < args.size(); ++i) {
    std::string word = args[i];
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == key) return args[i + 1];
  }
  return std::nullopt;
}

int usage() {
  std::cout
      << "usage: tamrel-sc create <name> binPath= <command line> [start= auto|demand|disabled]"
         " [DisplayName= <name>]\n"
         "       tamrel-sc config <name> [binPath= <command line>] [start= ...] "
         "[DisplayName= <name>]\n"
         "       tamrel-sc description <name> <text>\n"
         "       tamrel-sc start|stop|query|delete <name>"
      << std::endl;
  return 1;
}

// Any other word means demand, which is sound only because `keyed_fault` has let through just the
// three exact lower-case words; "Auto" is refused there.
svc::ServiceStartType start_type(const std::string& word) {
  if (word == "auto") return svc::ServiceStartType::automatic;
  if (word == "disabled") return svc::ServiceStartType::disabled;
  return svc::ServiceStartType::demand;
}

// What the words after the verb and the name do wrong, checked by the programs' one option reader
// (the keys in any case, as sc.exe takes them); nullopt when nothing.
std::optional<std::string> keyed_fault(const std::vector<std::string>& args, bool keyed) {
  static const std::vector<std::string_view> keys = {"binpath=", "start=", "displayname="};
  // Only words that match a key are folded, in a copy, so paths and names keep their case in the
  // messages. This is why a fault names "binpath=" even when "binPath=" was typed.
  std::vector<std::string> words = args;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string key = to_lower_ascii(words[i]);
    if (keyed && std::find(keys.begin(), keys.end(), key) != keys.end()) words[i] = key;
  }
  // Verbs without keys pass an empty option list, which makes any word after the name an unknown
  // option.
  if (std::optional<std::string> fault = first_argument_fault(
          words, 2, {.values = keyed ? keys : std::vector<std::string_view>{}}))
    return fault;
  if (!keyed) return std::nullopt;
  if (const std::optional<std::string> start = keyed_value(args, "start=");
      start && *start != "auto" && *start != "demand" && *start != "disabled")
    return "start= takes auto, demand or disabled: " + *start;
  // A service with no program would be created and then fail on every start.
  if (const std::optional<std::string> command = keyed_value(args, "binpath=")) {
    // The command line is split just as it will be for the service, so the check sees the same
    // program word. `"" --flag` splits into an empty first word and is refused although the text
    // itself is not blank.
    const std::vector<std::string> program = split_windows_command_line(*command);
    if (program.empty() || is_blank(program[0])) return "binPath= names no program: " + *command;
  }
  return std::nullopt;
}

int refuse(const std::string& fault) {
  std::cerr << "tamrel-sc: " << fault << std::endl;
  return usage();
}

}  // namespace

int run_sc_command(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  const std::string& verb = args[0];
  const std::string& name = args[1];
  if (std::string_view known[] = {"create", "config", "description", "delete", "start", "stop",
                                  "query"};
      std::find(std::begin(known), std::end(known), verb) == std::end(known))
    return refuse("unknown command: " + verb);
  const bool keyed = verb == "create" || verb == "config";
  // The description's text is the one free word.
  std::vector<std::string> checked = args;
  // The text is taken out before the option check, so it may look like an option. With
  // "description x text more" the check sees "description x more" and refuses "more".
  if (verb == "description" && checked.size() > 2) checked.erase(checked.begin() + 2);
  if (std::optional<std::string> fault = keyed_fault(checked, keyed)) return refuse(*fault);
  if (keyed) {
    svc::ServiceConfig config;
    config.name = name;
    std::optional<std::string> command = keyed_value(args, "binpath=");
    // Only create insists on a program; config may leave it out, and `config.command` then stays
    // empty.
    if (!command && verb == "create") return refuse("create needs binPath= <command line>");
    if (command) config.command = split_windows_command_line(*command);
    config.start_type = start_type(keyed_value(args, "start=").value_or("demand"));
    config.display_name = keyed_value(args, "displayname=").value_or(name);
    if (verb == "create") return report("CreateService", svc::create_service(config));
    return report("ChangeServiceConfig", svc::change_service(config));
  }
  if (verb == "description") {
    if (args.size() < 3) return refuse("description needs a text");
    return report("ChangeServiceConfig2", svc::set_service_description(name, args[2]));
  }
  if (verb == "delete") return report("DeleteService", svc::remove_service(name));
  if (verb == "start" || verb == "stop" || verb == "query") {
    // A query has no action of its own: it starts from code 0 and goes straight to the status read
    // that also follows a successful start or stop.
    int code = verb == "start"  ? svc::start_service(name)
               : verb == "stop" ? svc::stop_service(name)
                                : 0;
    const std::string operation = verb == "start"  ? "StartService"
                                  : verb == "stop" ? "ControlService"
                                                   : "QueryServiceStatus";
    if (code != 0) return report(operation, code);
    svc::ServiceStatus status;
    code = svc::query_service(name, status);
    if (code != 0) return report(operation, code);
    print_status(name, status);
    return 0;
  }
  return usage();
}

}  // namespace tamrel

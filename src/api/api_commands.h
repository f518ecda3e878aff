// The command-line face of the API server: `api serve|send|service|pairing-code` and
// `relay-server serve`. They live in the core library because the machine service runs them
// without the command line.
#pragma once

#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "api/api_server.h"

namespace tamrel {

inline constexpr const char* kApiServiceDisplayName = "Tamrel Local Agent API";
inline constexpr const char* kApiServiceDefaultName = "TamrelApi";

// The word at index 0 is never examined. `settings` lets tests shorten the server's bounds.
// Without a stop token that can fire (the command line's), SIGTERM and SIGINT stop a server the
// way a stop does: it drains, writes what is pending and gives 0; a second signal ends it at once.
int run_api_command(const std::vector<std::string>& args, std::stop_token stop = {},
                    const ApiServerSettings& settings = {});
int run_relay_server_command(const std::vector<std::string>& args,
                             const ApiServerSettings& settings = {}, std::stop_token stop = {});

void print_api_usage(std::ostream& out = std::cout);
std::string api_service_name(const std::vector<std::string>& args);
// Runs the service control program (the one beside this program, else from PATH) with the list,
// prints what it said in words of its own, 1 unless it exited 0.
int run_sc_exe(const std::vector<std::string>& args);
// The service control program's output for `verb` and service `name` as one line ("service
// TamrelApi is not installed"); empty when the output is none it knows.
std::string service_control_words(const std::string& verb, const std::string& name,
                                  const std::string& output);

}  // namespace tamrel

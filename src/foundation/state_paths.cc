/*
 * Works out where the program's state lives under one root, creates the folders, and finds the
 * command-line executable to launch. The path functions ask for the root on each call and join
 * names onto it; ensure_state_directories derives most of its folders from them, so a path changed
 * there moves the created folder too. The executable search goes from an explicit setting through
 * the running or neighbouring program and the installed copy to a bare name.
 */
#include "foundation/state_paths.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/arguments.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Gives false for errors that show nothing can be there: /a/file/x below a regular file yields
// not_a_directory and so false. Other errors, such as denied access, throw, so the executable
// search does not silently move on to the next candidate.
bool exists_or_absent(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
      ec != std::errc::filename_too_long) {
    throw fs::filesystem_error("status", path, ec);
  }
  return fs::exists(status);
}

}  // namespace

fs::path home_directory_or_empty() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    // A value of blanks counts as unset, so the next name is tried.
    std::string value = trim_ascii(platform::getenv_windows(name).value_or(std::string()));
    if (!value.empty()) return value;
  }
  return {};
}

fs::path resolve_home_directory() {
  fs::path home = home_directory_or_empty();
  return home.empty() ? fs::current_path() : home;
}

fs::path resolve_state_root() {
  return platform::state_root();
}

fs::path agents_registry_path() {
  return resolve_state_root() / "registry" / "agents.tsv";
}
fs::path nodes_registry_path() {
  return resolve_state_root() / "registry" / "nodes.tsv";
}
fs::path events_log_path() {
  return resolve_state_root() / "logs" / "events.jsonl";
}
fs::path delivery_log_path() {
  return resolve_state_root() / "logs" / "delivery.jsonl";
}
fs::path create_lifecycle_log_path() {
  return resolve_state_root() / "logs" / "create-lifecycle.jsonl";
}
fs::path mailbox_messages_dir() {
  return resolve_state_root() / "mailbox" / "messages";
}
fs::path a2a_state_db_path() {
  return resolve_state_root() / "a2a" / "state.sqlite3";
}

void ensure_state_directories() {
  struct Step {
    // A function rather than a path, because the table is static and built once while the state
    // root is resolved per call.
    fs::path (*folder)();
    const char* message;
  };
  static const Step steps[] = {
      {[] { return agents_registry_path().parent_path(); },
       "could not create registry directory: "},
      {[] { return nodes_registry_path().parent_path(); }, "could not create nodes directory: "},
      {[] { return events_log_path().parent_path(); }, "could not create log directory: "},
      {[] { return delivery_log_path().parent_path(); },
       "could not create delivery log directory: "},
      {[] { return create_lifecycle_log_path().parent_path(); },
       "could not create create lifecycle log directory: "},
      {mailbox_messages_dir, "could not create mailbox messages directory: "},
      {[] { return resolve_state_root() / "test-runs"; },
       "could not create mailbox test runs directory: "},
  };
  // Several steps share a folder (the logs, the registry's): each is made or checked once.
  std::vector<fs::path> done;
  done.reserve(std::size(steps));
  for (const Step& step : steps) {
    fs::path folder = step.folder();
    // Seven steps come down to four folders; for a shared one the first step's message is
    // reported, so a registry failure names the registry directory.
    if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
    if (platform::SysError error = platform::create_private_directories(folder))
      throw std::runtime_error(step.message + platform::system_message(error.code));
    done.push_back(std::move(folder));
  }
}

fs::path current_executable_path() {
  return platform::current_executable_path();
}

std::string locate_cli_executable() {
  return locate_cli_executable_for(current_executable_path());
}

std::string locate_cli_executable_for(const fs::path& own) {
  // Wins over the search below and is returned without an existence check.
  if (std::string configured = getenv_trimmed("TAMREL_EXE"); !configured.empty()) {
    return configured;
  }
  const std::string name = own.filename().string();
  const bool host =
      name == "tamrel-user-broker" || name == "tamrel-api-service" || name == "tamrel-relay";
  // /opt/x/tamrel-relay becomes /opt/x/tamrel; a program with another name is taken to be the CLI
  // itself.
  const fs::path program = host ? own.parent_path() / "tamrel" : own;
  if (!own.empty() && exists_or_absent(program)) return program.string();
  const fs::path installed = resolve_state_root() / "bin" / "tamrel";
  if (exists_or_absent(installed)) return installed.string();
  // Never the current folder: a bare name goes to the PATH search.
  return "tamrel";
}

}  // namespace tamrel

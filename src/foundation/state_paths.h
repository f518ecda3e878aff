// The per-user state root, the well-known files and folders below it, and the running program.
// Every call reads the environment again, so a changed LOCALAPPDATA takes effect at once.
#pragma once

#include <filesystem>

namespace tamrel {

// Throws std::runtime_error "could not resolve state directory: ..." when no variable is set.
std::filesystem::path resolve_state_root();

std::filesystem::path agents_registry_path();
std::filesystem::path nodes_registry_path();
std::filesystem::path events_log_path();
std::filesystem::path delivery_log_path();
std::filesystem::path create_lifecycle_log_path();
std::filesystem::path mailbox_messages_dir();
std::filesystem::path a2a_state_db_path();

// Creates the fixed folder tree ("registry", "logs", "mailbox/messages", "test-runs"); throws
// std::runtime_error naming the first folder that failed.
void ensure_state_directories();

// The user's home folder: USERPROFILE, else HOME, each taken (trimmed) when its trimmed value
// is not empty; else an empty path, so that paths built on it stay relative.
std::filesystem::path home_directory_or_empty();
// The same, else the current folder; throws the file-system error when that cannot be read.
std::filesystem::path resolve_home_directory();

// The running program's executable, or an empty path when unknown.
std::filesystem::path current_executable_path();

// The program to run delivery commands with: TAMREL_EXE, the running program, the state
// root's bin/tamrel, then the bare name for the PATH search.
std::string locate_cli_executable();
// The same for a given running program. A host program (the per-user broker, the machine
// service, the relay) ignores the delivery words, so for a host `tamrel` beside it comes in
// place of the running program.
std::string locate_cli_executable_for(const std::filesystem::path& own);

}  // namespace tamrel

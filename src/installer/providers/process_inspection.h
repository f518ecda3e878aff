// Which running processes belong to a provider application (or to this system's own programs),
// by fixed name and path rules, and Cursor's updaters. The lists hold only the installing
// account's processes (those whose real user id is the installer's own): another account's
// programs are never the installer's to wait on or to end. Nothing is cached: every call takes a
// fresh process table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "installer/core/installer_files.h"

namespace tamrel {

enum class ProviderProcessScope {
  codex = 0,
  vscode = 1,
  cursor = 2,
  tamrel_runtime = 3,
  tamrel_relay = 4
};

struct ProviderProcessRecord {
  std::uint32_t pid = 0;
  std::string name;
  std::string path;
  std::string reason;
  // With pid it names one process, so a close never hits a reused pid.
  std::uint64_t start_time = 0;
  std::uint32_t uid = 0;  // the real user id of the process's owner
};

std::string process_scope_name(ProviderProcessScope scope);
// The scope's processes, other than the caller, in ascending pid order, one per pid. Throws
// "process inspection failed: <reason>" when the process table cannot be read.
std::vector<ProviderProcessRecord> inspect_provider_processes(ProviderProcessScope scope);
// Those of them whose image lies at or under one of the target paths (all with no targets).
std::vector<ProviderProcessRecord> inspect_blocking_processes(ProviderProcessScope scope,
                                                              const PathList& target_paths);
// The scope's processes of every other account whose image lies at or under one of the target
// paths; none with no targets. They are only ever named, never signalled.
std::vector<ProviderProcessRecord> inspect_other_accounts_blocking_processes(
    ProviderProcessScope scope, const PathList& target_paths);
// The reason label of a process for the scope, or empty when it does not belong to it.
std::string classify_provider_process(const std::string& name, const std::string& path,
                                      ProviderProcessScope scope);
bool is_cursor_updater_process(const std::string& name, const std::string& path);
bool process_blocks_targets(const ProviderProcessRecord& record, const PathList& target_paths);
// "pid=<n> name='<name>' reason='<reason>'", " path='<path>'" when the path is known, then
// " user='<owner>'".
std::string format_process_line(const ProviderProcessRecord& record);
std::vector<ProviderProcessRecord> find_cursor_updater_processes();
// The image path of a running process; empty when it cannot be read.
std::string query_process_image_path(std::uint32_t pid);

}  // namespace tamrel

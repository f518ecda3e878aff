// The process-wide replacement points that production code offers to tests. They are declared
// here and not in a production header, so no deliverable can set one; each is defined next to
// the code that consults it. Tests reset what they set (the guards in provider_edges.h do).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/provider_edge_replacement.h"
#include "platform/errors.h"

namespace tamrel {

// The provider dispatch consults `edges` first, for keys that have a row in its table; null
// leaves the table alone. The map must outlive its use or be unset first.
void set_provider_edge_replacements_for_testing(const ProviderEdgeReplacements* edges);

// The MCP tools run their commands through `runner` instead of the command interpreter; null
// restores the interpreter.
using CliCommandRunner = std::function<int(const std::vector<std::string>& args)>;
void set_cli_command_runner_for_testing(CliCommandRunner runner);

// The Cursor patch uses `texts` as the known build's exact texts; null restores the shipped
// (empty) ones. The texts must outlive their use or be unset first.
struct CursorKnownBuildTexts;
void set_cursor_known_build_texts_for_testing(const CursorKnownBuildTexts* texts);

// The VS Code patch executor calls `hook` with each target it has written, before reading it back
// to verify it, so a test can spoil the file as a failed write would; null removes it.
void set_vscode_patch_written_hook_for_testing(void (*hook)(const std::filesystem::path&));

// The installer looks for its system tools ("ssh", "scp", "tar") in `folders` before the system
// folders; null restores the system folders alone. The list must outlive its use or be unset.
void set_system_tool_folders_for_testing(const std::vector<std::filesystem::path>* folders);

// The installer's layout takes its payload from `root` (elevated or not, whatever lies beside
// the test program); an empty path restores the resolution.
void set_installer_payload_root_for_testing(const std::filesystem::path& root);

// A2A discovery probes `ports` as the system's own loopback ports instead of the fixed ones;
// null restores those. The list must outlive its use or be unset first.
void set_own_probe_ports_for_testing(const std::vector<int>* ports);

// A2A discovery fetches Agent Cards with `timeouts` instead of the fixed ones; null restores
// those. The value must outlive its use or be unset first.
struct HttpTimeouts;
void set_a2a_card_fetch_timeouts_for_testing(const HttpTimeouts* timeouts);

// The A2A push stores (queue, delivery log, dead letters) ask `writer` before each append: a
// non-empty answer is the system's reason for a failed write (a full disk), and nothing is
// written; empty writes as usual. An empty function restores plain writes.
using PushLineWriter =
    std::function<std::string(const std::filesystem::path& path, std::string_view line)>;
void set_push_line_writer_for_testing(PushLineWriter writer);

// The API client registry asks `fault` before each publish of its file: an error it answers
// stands for the write's (a full disk), and nothing is written. An empty function restores plain
// writes.
void set_api_clients_publish_fault_for_testing(
    std::function<platform::SysError(const std::filesystem::path&)> fault);

}  // namespace tamrel

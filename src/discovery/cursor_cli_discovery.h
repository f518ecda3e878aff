// Discovery of the Cursor Agent CLI sessions that the system created itself, read from its
// own sessions file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "discovery/discovery_report.h"

namespace tamrel {

struct CursorCliSessionRow {
  std::string session_id;
  std::string display_name;
  std::filesystem::path workspace;
  std::filesystem::path context_directory;
};

DiscoveryReport discover_cursor_cli_sessions(const std::string& target);
// Lines with at least three TAB-separated fields and a session id, in file order.
std::vector<CursorCliSessionRow> read_cursor_cli_session_rows();

}  // namespace tamrel

#include "mcp/server_log.h"

#include <mutex>
#include <string>
#include <system_error>

#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/append_file.h"
#include "platform/env_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process_id.h"

namespace tamrel {
namespace {

constexpr std::uintmax_t kMcpLogRotateBytes = 10485760;

void add_member(std::string& line, std::string_view name, std::string_view value) {
  line += ",\"";
  line += name;
  line += "\":\"";
  line += json_escape(value);
  line += '"';
}

std::string pid_text() {
  return std::to_string(platform::current_process_id());
}

bool try_create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec && std::filesystem::is_directory(dir, ec);
}

// The log stays open for the process, which writes several lines per message; it is opened
// again when the state root changes or the file was rotated away.
struct OpenLog {
  std::mutex mutex;
  std::filesystem::path root;
  std::filesystem::path path;
  platform::AppendFile file;
  bool held = false;
  std::string pending;  // held lines, joined by line feeds
};

OpenLog& open_log() {
  static OpenLog log;
  return log;
}

std::filesystem::path state_root_or_empty() {
  try {
    return resolve_state_root();
  } catch (...) {
    return {};
  }
}

// `lines` are one line or several joined by line feeds; the caller holds the log's mutex.
void write_to_open_log(OpenLog& log, std::string_view lines) {
  const std::filesystem::path root = state_root_or_empty();
  const bool new_root = !log.file.is_open() || root != log.root;
  if (new_root) {
    log.root = root;
    log.path = mcp_server_log_path();
  }
  rotate_log_if_oversized(log.path, kMcpLogRotateBytes);
  if (new_root || !log.file.still_at(log.path)) {
    // Resolved again: it makes a folder removed meanwhile anew.
    if (!new_root) log.path = mcp_server_log_path();
    (void)log.file.open(log.path);
  }
  (void)log.file.append_line(lines);
}

void append_to_open_log(const std::string& line) {
  OpenLog& log = open_log();
  std::lock_guard lock(log.mutex);
  if (!log.held) return write_to_open_log(log, line);
  if (!log.pending.empty()) log.pending += '\n';
  log.pending += line;
}

}  // namespace

std::filesystem::path mcp_server_log_path() {
  try {
    const std::filesystem::path dir = resolve_state_root() / "logs";
    if (try_create_directories(dir)) return dir / "mcp-server.jsonl";
  } catch (...) {
  }
  try {
    // TEMP first, read by the platform's rule, else the private temporary folder.
    const std::filesystem::path dir = platform::private_temp_dir() / "Tamrel" / "logs";
    if (try_create_directories(dir)) return dir / "mcp-server.jsonl";
  } catch (...) {
  }
  return "tamrel-mcp-server.jsonl";
}

void hold_mcp_server_log() {
  OpenLog& log = open_log();
  std::lock_guard lock(log.mutex);
  log.held = true;
}

void release_mcp_server_log() {
  OpenLog& log = open_log();
  std::lock_guard lock(log.mutex);
  log.held = false;
  if (log.pending.empty()) return;
  try {
    write_to_open_log(log, log.pending);
  } catch (...) {
  }
  log.pending.clear();
}

void append_mcp_server_log(std::string_view event, const McpHostConfig* host,
                           std::string_view method, std::string_view id_raw,
                           std::string_view detail) {
  try {
    std::string line = "{\"created_at\":\"" + json_escape(utc_timestamp()) + "\"";
    add_member(line, "event", event);
    add_member(line, "pid", pid_text());
    if (host) {
      add_member(line, "host_kind", host->host_kind);
      add_member(line, "provider", host->provider);
      add_member(line, "provider_session_id", host->provider_session_id);
      add_member(line, "sender_name", host->sender_name);
    }
    if (!method.empty()) add_member(line, "method", method);
    if (!id_raw.empty()) add_member(line, "id_raw", id_raw);
    if (!detail.empty()) add_member(line, "detail", detail);
    line += "}";
    append_to_open_log(line);
  } catch (...) {
  }
}

bool publish_mcp_readiness_marker(const McpHostConfig& config) {
  if (config.ready_file.empty()) return false;
  // A host waiting for the marker may end the server as soon as it sees it.
  release_mcp_server_log();
  const auto fail = [&](const std::string& reason) {
    append_mcp_server_log("readiness_marker_failed", &config, "", "", reason);
    return false;
  };
  try {
    const std::filesystem::path& marker = config.ready_file;
    std::error_code ec;
    if (marker.has_parent_path()) {
      std::filesystem::create_directories(marker.parent_path(), ec);
      if (ec) return fail(ec.message());
    }
    const std::string pid = pid_text();
    std::string body = "{\"state\":\"tools_list_ready\"";
    add_member(body, "provider", config.provider);
    add_member(body, "provider_session_id", config.provider_session_id);
    add_member(body, "pid", pid);
    add_member(body, "ready_at", utc_timestamp());
    body += "}\n";
    // Written beside the marker and moved over it, so a waiting host never reads half of it. Not
    // flushed to the disk: it only tells a live host that this process answers, and the flush
    // would hold the first answer back while the host may already end the server.
    const platform::PublishOptions beside{.temp_name = marker.filename().string() + ".tmp-" + pid,
                                          .durable = false};
    if (const platform::SysError failed = platform::publish_file(marker, body, beside)) {
      return fail("temporary file write failed: " + platform::system_message(failed.code));
    }
    append_mcp_server_log("readiness_marker_published", &config, "tools/list", "", marker.string());
    return true;
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

}  // namespace tamrel

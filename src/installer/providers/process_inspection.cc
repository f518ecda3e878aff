#include "installer/providers/process_inspection.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "foundation/text.h"
#include "platform/process.h"
#include "platform/process_id.h"
#include "platform/security.h"
#include "providers/provider_folders.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

bool is_any_of(const std::string& text, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

bool contains_any_of(const std::string& text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return contains(text, part); });
}

// The rules of one process: N its lower-cased name, P its lower-cased path.
struct ProcessTests {
  std::string name;
  std::string path;

  bool codex() const {
    return is_any_of(name, {"codex.exe", "codex"}) ||
           contains_any_of(path, {"/openai.codex_", "/openai/codex/", "/codex/"});
  }
  bool codex_plugin() const { return contains(path, kCodexPluginsPathPart); }
  bool vscode() const {
    // Linux packages name Insiders and VSCodium "code-insiders" and "codium".
    return is_any_of(name, {"code.exe", "code", "code - insiders.exe", "code - insiders",
                            "code-insiders", "vscodium.exe", "vscodium", "codium"}) ||
           contains_any_of(path,
                           {"/microsoft vs code/", "/microsoft vs code insiders/", "/vscodium/"});
  }
  bool cursor() const {
    return is_any_of(name, {"cursor.exe", "cursor"}) ||
           contains_any_of(path, {"/programs/cursor/", "/cursor/"});
  }
  bool antigravity() const {
    return contains(name, "antigravity") || contains(path, "/antigravity/");
  }
  bool runtime() const {
    return is_any_of(name, {"tamrel.exe", "tamrel", "tamrel-send-proxy.exe", "tamrel-send-proxy",
                            "tamrel-quarn.exe", "tamrel-quarn", "tamrel-quarn-send-proxy.exe",
                            "tamrel-quarn-send-proxy"});
  }
  bool relay() const { return is_any_of(name, {"tamrel-relay.exe", "tamrel-relay"}); }
  bool cursor_updater() const {
    return (is_any_of(name, {"inno_updater.exe", "cursorupdater.exe", "update.exe"}) ||
            contains(name, "updater") || contains(name, "update")) &&
           contains_any_of(path, {"/programs/cursor/", "/cursor/"});
  }
};

ProcessTests tests_of(const std::string& name, const std::string& path) {
  return {to_lower_ascii(trim_ascii(name)), to_lower_ascii(trim_ascii(path))};
}

std::string codex_label(const ProcessTests& process) {
  return process.codex_plugin() ? "codex-plugin-cache-process" : "codex";
}

enum class Accounts { installing, others };

// Every listed process but the caller of the installing account (or of the others) whose label
// is not empty, by pid, one per pid.
template <class Label>
std::vector<ProviderProcessRecord> list_processes(const Label& label_of,
                                                  Accounts accounts = Accounts::installing) {
  std::vector<platform::ProcessTableEntry> table;
  if (platform::SysError error = platform::process_table(table))
    throw std::runtime_error("process inspection failed: " +
                             system_error_text(static_cast<std::uint32_t>(error.code)));
  const uid_t installing = platform::current_user_id();
  std::vector<ProviderProcessRecord> records;
  for (auto& entry : table) {
    if ((entry.uid == installing) != (accounts == Accounts::installing)) continue;
    const std::string path = entry.path.string();
    std::string label = label_of(entry.name, path);
    if (label.empty()) continue;
    records.push_back({static_cast<std::uint32_t>(entry.pid), std::move(entry.name), path,
                       std::move(label), entry.start_time, entry.uid});
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.pid < b.pid; });
  records.erase(std::unique(records.begin(), records.end(),
                            [](const auto& a, const auto& b) { return a.pid == b.pid; }),
                records.end());
  return records;
}

}  // namespace

std::string process_scope_name(ProviderProcessScope scope) {
  switch (scope) {
    case ProviderProcessScope::codex:
      return "codex";
    case ProviderProcessScope::vscode:
      return "vscode";
    case ProviderProcessScope::cursor:
      return "cursor";
    case ProviderProcessScope::tamrel_runtime:
      return "tamrel-runtime";
    case ProviderProcessScope::tamrel_relay:
      return "tamrel-relay";
  }
  return "unknown";
}

std::string classify_provider_process(const std::string& name, const std::string& path,
                                      ProviderProcessScope scope) {
  const ProcessTests process = tests_of(name, path);
  if (scope == ProviderProcessScope::cursor && process.cursor_updater()) return {};
  if (scope == ProviderProcessScope::codex) {
    if (!process.codex() && !process.codex_plugin()) return {};
    return codex_label(process);
  }
  if (scope == ProviderProcessScope::vscode && !process.vscode()) return {};
  if (scope == ProviderProcessScope::cursor && !process.cursor()) return {};
  if (scope == ProviderProcessScope::tamrel_runtime && !process.runtime()) return {};
  if (scope == ProviderProcessScope::tamrel_relay) return process.relay() ? "tamrel-relay" : "";
  // Past its scope's gate a process gets the general label.
  if (process.vscode()) return "vscode";
  if (process.cursor()) return "cursor";
  if (process.antigravity()) return "antigravity";
  if (process.runtime()) return "tamrel-runtime";
  if (process.codex() || process.codex_plugin()) return codex_label(process);
  return {};
}

bool is_cursor_updater_process(const std::string& name, const std::string& path) {
  return tests_of(name, path).cursor_updater();
}

std::vector<ProviderProcessRecord> inspect_provider_processes(ProviderProcessScope scope) {
  return list_processes([scope](const std::string& name, const std::string& path) {
    return classify_provider_process(name, path, scope);
  });
}

std::vector<ProviderProcessRecord> inspect_blocking_processes(ProviderProcessScope scope,
                                                              const PathList& target_paths) {
  std::vector<ProviderProcessRecord> records = inspect_provider_processes(scope);
  std::erase_if(records, [&](const ProviderProcessRecord& record) {
    return !process_blocks_targets(record, target_paths);
  });
  return records;
}

std::vector<ProviderProcessRecord> inspect_other_accounts_blocking_processes(
    ProviderProcessScope scope, const PathList& target_paths) {
  if (target_paths.empty()) return {};
  std::vector<ProviderProcessRecord> records = list_processes(
      [scope](const std::string& name, const std::string& path) {
        return classify_provider_process(name, path, scope);
      },
      Accounts::others);
  std::erase_if(records, [&](const ProviderProcessRecord& record) {
    return !process_blocks_targets(record, target_paths);
  });
  return records;
}

std::vector<ProviderProcessRecord> find_cursor_updater_processes() {
  return list_processes([](const std::string& name, const std::string& path) {
    return is_cursor_updater_process(name, path) ? std::string("cursor-updater") : std::string();
  });
}

bool process_blocks_targets(const ProviderProcessRecord& record, const PathList& target_paths) {
  if (target_paths.empty()) return true;
  const std::string image = to_lower_ascii(trim_ascii(record.path));
  if (image.empty()) return false;
  for (const fs::path& target : target_paths) {
    std::string text = to_lower_ascii(trim_ascii(target.string()));
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    if (text.empty()) continue;
    if (image == text || image.starts_with(text + "/") || image.starts_with(text + "\\"))
      return true;
  }
  return false;
}

std::string format_process_line(const ProviderProcessRecord& record) {
  std::string line = "pid=" + std::to_string(record.pid) + " name='" + record.name + "' reason='" +
                     record.reason + "'";
  if (!record.path.empty()) line += " path='" + record.path + "'";
  return line + " user='" + platform::user_name_of(static_cast<uid_t>(record.uid)) + "'";
}

std::string query_process_image_path(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return {};
  return platform::process_image_path(static_cast<pid_t>(pid)).string();
}

}  // namespace tamrel

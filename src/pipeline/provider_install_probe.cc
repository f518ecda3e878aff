/*
 * Turns a provider name into an ordered list of places to look and reports the first one that
 * counts. Control runs from probe_provider_installations, which reads the environment into a
 * ProviderSearchRoots, to probe_provider_in_roots, which maps the name to a catalog key, asks
 * provider_install_candidates for the list and tests each entry with candidate_counts. The table
 * spells its entries the Windows way, and two small helpers translate them to Linux names as
 * candidates are built. Nothing is cached between probes except the constant table, so a changed
 * environment shows at the next call.
 */
#include "pipeline/provider_install_probe.h"

#include <system_error>

#include "foundation/text.h"
#include "platform/env_paths.h"
#include "registry/agent_identity.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Only the per-user roots: the machine-wide program folders and WinGet's links have no
// counterpart that a Linux install writes.
enum class Root { kUserProfile, kLocalAppData, kAppData };

// The relative path keeps its Windows suffix in the table; linux_relative_candidate decides later
// whether it yields a place to look.
struct RootCandidate {
  Root root;
  const char* relative;
};

// The order of roots is the order of trial, so the preferred install place goes first. An empty
// path_names, as for "codex", means the PATH folders add no candidates.
struct ProbeTable {
  const char* key;
  std::vector<RootCandidate> roots;
  std::vector<const char*> path_names;
};

// Built once, on first use, and kept for the life of the program, which is why find_probe_table
// may hand out pointers into it.
const std::vector<ProbeTable>& probe_tables() {
  static const std::vector<ProbeTable> tables = {
      {"vscode_native",
       {{Root::kLocalAppData, "Programs/Microsoft VS Code"}},
       {"Code.exe", "code.cmd"}},
      {"vscode_copilot_backed",
       {{Root::kLocalAppData, "Programs/Microsoft VS Code"}},
       {"Code.exe", "code.cmd"}},
      {"cursor", {{Root::kLocalAppData, "Programs/Cursor"}}, {"Cursor.exe", "cursor.cmd"}},
      {"codex",
       {{Root::kLocalAppData, "Programs/OpenAI/Codex"}, {Root::kLocalAppData, "OpenAI/Codex"}},
       {}},
      {"codex_cli",
       {{Root::kLocalAppData, "OpenAI/Codex/bin/codex.exe"},
        {Root::kLocalAppData, "Programs/OpenAI/Codex/bin/codex.exe"},
        {Root::kAppData, "npm/codex.cmd"}},
       {"codex.exe", "codex.cmd", "codex.bat"}},
      {"antigravity",
       {{Root::kLocalAppData, "Programs/Antigravity"},
        {Root::kLocalAppData, "Programs/antigravity"}},
       {"Antigravity.exe", "antigravity.exe"}},
      {"antigravity_cli",
       {{Root::kLocalAppData, "agy/bin/agy.exe"},
        {Root::kLocalAppData, "agy/bin/agy.cmd"},
        {Root::kAppData, "npm/agy.cmd"}},
       {"agy.exe", "agy.cmd", "agy.bat"}},
      {"cursor_cli",
       {{Root::kLocalAppData, "cursor-agent/agent.cmd"},
        {Root::kLocalAppData, "cursor-agent/cursor-agent.cmd"},
        {Root::kAppData, "npm/cursor-agent.cmd"},
        {Root::kAppData, "npm/agent.cmd"}},
       {"cursor-agent.exe", "cursor-agent.cmd", "agent.exe", "agent.cmd"}},
      {"claude_code_cli",
       {{Root::kAppData, "npm/claude.cmd"},
        {Root::kAppData, "npm/claude.exe"},
        {Root::kLocalAppData, "Programs/Claude/claude.exe"}},
       {"claude.exe", "claude.cmd", "claude.bat"}},
      {"copilot_cli",
       {{Root::kAppData, "npm/copilot.cmd"}, {Root::kAppData, "npm/copilot.exe"}},
       {"copilot.exe", "copilot.cmd", "copilot.bat"}},
      {"opencode_cli",
       {{Root::kAppData, "npm/opencode.cmd"},
        {Root::kAppData, "npm/opencode.exe"},
        {Root::kUserProfile, ".local/bin/opencode.exe"}},
       {"opencode.exe", "opencode.cmd", "opencode.bat"}},
  };
  return tables;
}

// The match is exact and case-sensitive, so callers must pass a catalog key such as "codex_cli",
// not an alias such as "codex-cli".
const ProbeTable* find_probe_table(const std::string& key) {
  for (const ProbeTable& table : probe_tables()) {
    if (key == table.key) return &table;
  }
  return nullptr;
}

// Returns a reference into roots, which must outlive its use.
const fs::path& root_path(Root root, const ProviderSearchRoots& roots) {
  switch (root) {
    case Root::kUserProfile:
      return roots.user_profile;
    case Root::kLocalAppData:
      return roots.local_app_data;
    case Root::kAppData:
      break;
  }
  return roots.app_data;
}

// Script shims (".cmd", ".bat") have no counterpart here and drop out; ".exe" is stripped.
fs::path linux_relative_candidate(const char* relative) {
  // "OpenAI/Codex/bin/codex.exe" becomes "OpenAI/Codex/bin/codex", while "npm/codex.cmd" gives an
  // empty path that the caller skips.
  fs::path path(relative);
  const std::string name = platform::linux_program_name(path.filename().string());
  // Without this return, a dropped shim would leave its bare parent, "npm/", and that folder's
  // existence would pass for an installation.
  if (name.empty()) return {};
  return path.parent_path() / name;
}

// The programs are installed under lower-case names here ("Code.exe" is "code").
std::string linux_path_name(const char* windows_name) {
  // "code.cmd" gives an empty name, which the caller must leave out.
  return to_lower_ascii(platform::linux_program_name(windows_name));
}

bool candidate_counts(const ProviderInstallCandidate& candidate, bool regular_file_only) {
  if (candidate.program_search) {
    const fs::path directory = candidate.path.parent_path();
    // The candidate's own folder serves as the whole search list, so the program search's rule is
    // applied to exactly this one place.
    return platform::search_path(candidate.path.filename().string(), directory.string())
        .has_value();
  }
  // The error_code overload keeps a missing or unreachable path from throwing; it just fails to
  // count, and the next candidate is tried. Links are followed, so a dangling one does not count.
  std::error_code error;
  const fs::file_status status = fs::status(candidate.path, error);
  if (error) return false;
  if (regular_file_only) return fs::is_regular_file(status);
  return fs::exists(status);
}

}  // namespace

// Works on the text alone, without touching the disk: "/Opt/./Bin" becomes "/opt/bin", links stay
// unresolved and a trailing slash survives as a difference.
std::string path_list_key(const fs::path& path) {
  return to_lower_ascii(path.lexically_normal().string());
}

// The first spelling is kept and later equal keys are ignored, so the list order stays the search
// order. Empty paths are ignored.
void append_unique_path(std::vector<fs::path>& list, const fs::path& path) {
  if (path.empty()) return;
  const std::string key = path_list_key(path);
  for (const fs::path& existing : list) {
    if (path_list_key(existing) == key) return;
  }
  list.push_back(path);
}

ProviderSearchRoots collect_provider_search_roots() {
  ProviderSearchRoots roots;
  // The Windows variables win when set; otherwise their Linux counterparts apply.
  roots.user_profile = platform::user_home();
  roots.local_app_data = platform::local_app_data();
  roots.app_data = platform::roaming_app_data();

  // Relative entries would mean the current folder; the program search never looks there.
  auto append_absolute = [&roots](const fs::path& path) {
    if (path.is_absolute()) append_unique_path(roots.path_directories, path);
  };
  // Entries are trimmed: a hand-edited PATH may carry spaces around its separators.
  for (const std::string& piece :
       split_string(platform::getenv_windows("PATH").value_or(std::string()), ':')) {
    // An empty piece, as between the colons of "/a::/b", becomes an empty path, which is not
    // absolute and drops out.
    append_absolute(fs::path(trim_ascii(piece)));
  }
  // Comes after PATH, so a folder named in both keeps its PATH position.
  append_absolute(platform::getenv_windows("NVM_SYMLINK").value_or(std::string()));
  return roots;
}

std::vector<ProviderInstallCandidate> provider_install_candidates(
    const std::string& key, const ProviderSearchRoots& roots) {
  std::vector<ProviderInstallCandidate> candidates;
  const ProbeTable* table = find_probe_table(key);
  if (table == nullptr) return candidates;
  for (const RootCandidate& candidate : table->roots) {
    const fs::path& root = root_path(candidate.root, roots);
    const fs::path relative = linux_relative_candidate(candidate.relative);
    // An unset root is empty, and joining it would give a path relative to the current folder, so
    // such candidates are left out.
    if (!root.is_absolute() || relative.empty()) continue;
    candidates.push_back({root / relative, false});
  }
  for (const fs::path& directory : roots.path_directories) {
    // A folder whose name holds the list separator cannot be searched as one entry.
    if (!directory.is_absolute() || directory.string().find(':') != std::string::npos) continue;
    // Folders form the outer loop, so an earlier PATH folder beats a preferred name in a later
    // one: for "cursor_cli" with /p1 and /p2 the order is /p1/cursor-agent, /p1/agent,
    // /p2/cursor-agent, /p2/agent.
    for (const char* name : table->path_names) {
      const std::string linux_name = linux_path_name(name);
      if (!linux_name.empty()) candidates.push_back({directory / linux_name, true});
    }
  }
  return candidates;
}

bool find_directory_entry_with_prefix(const fs::path& directory, const std::string& prefix,
                                      fs::path& found) {
  std::error_code error;
  // A missing directory is an ordinary "not found", not an error. On every false return, found
  // keeps its earlier value.
  if (!fs::is_directory(fs::status(directory, error))) return false;
  const std::string lowered = to_lower_ascii(prefix);
  fs::directory_iterator it(directory, error);
  if (error) return false;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = to_lower_ascii(it->path().filename().string());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (name.rfind(lowered, 0) == 0) {
      found = it->path();
      return true;
    }
  }
  // A failed step leaves the iterator at its end with the error set.
  if (error) throw fs::filesystem_error("directory_iterator::operator++", directory, error);
  return false;
}

ProviderInstallProbe probe_provider_in_roots(const std::string& provider,
                                             const ProviderSearchRoots& roots) {
  ProviderInstallProbe probe;
  const std::string key = find_provider_descriptor(provider);
  if (find_probe_table(key) == nullptr) return probe;
  // Set before any lookup, so callers can tell "not probed" from "probed but not found".
  probe.supported = true;
  // For this key a folder bearing the program's name must not count, so the looser existence rule
  // is tightened.
  const bool regular_file_only = key == "claude_code_cli";
  for (const ProviderInstallCandidate& candidate : provider_install_candidates(key, roots)) {
    if (candidate_counts(candidate, regular_file_only)) {
      probe.detected = true;
      probe.location = candidate.path.string();
      return probe;
    }
  }
  // The package folder's name continues after the prefix, so no fixed table path can name it. It
  // is tried last, which lets an ordinary install folder win. The empty check keeps "Packages"
  // from being looked up in the current folder.
  if (key == "codex" && !roots.local_app_data.empty()) {
    fs::path found;
    if (find_directory_entry_with_prefix(roots.local_app_data / "Packages", "OpenAI.Codex_",
                                         found)) {
      probe.detected = true;
      probe.location = found.string();
    }
  }
  return probe;
}

ProviderInstallProbe probe_provider_installations(const std::string& provider) {
  return probe_provider_in_roots(provider, collect_provider_search_roots());
}

}  // namespace tamrel

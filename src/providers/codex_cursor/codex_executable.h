// Finds a working `codex` program: every copy in the places the app and the CLI install to and on
// PATH is asked for its version, and the highest version wins.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bounded_process.h"

namespace tamrel {

inline constexpr std::chrono::milliseconds kCodexVersionProbeTimeout{5000};

struct CodexExecutableCandidate {
  std::filesystem::path path;
  std::string source;  // "localappdata:direct", "programs:nested", "local-bin", "path" ...
  std::array<int32_t, 4> version{};
};

// True when `a` is to be chosen before `b`: higher version, then the smaller source label, then
// the smaller lower-cased path.
bool compare_codex_executable_candidates(const CodexExecutableCandidate& a,
                                         const CodexExecutableCandidate& b);
// Up to four dotted numbers from the first digit on; nothing when the text holds no digit.
std::optional<std::array<int32_t, 4>> parse_codex_version(std::string_view text);

struct CodexResolverOptions {
  std::chrono::milliseconds probe_timeout = kCodexVersionProbeTimeout;
};

// Only the exit code and the standard output are filled; -1 when the program could not start,
// hung (the output then begins with "version_probe_timed_out") or its code could not be read.
BoundedProcessResult probe_executable_version(const std::filesystem::path& path,
                                              const CodexResolverOptions& options = {});

// The candidates found so far and the lower-cased paths already tried.
struct CodexCandidateList {
  std::vector<CodexExecutableCandidate> candidates;
  std::set<std::string> tried;
};
void add_codex_candidate(CodexCandidateList& list, const std::filesystem::path& path,
                         const std::string& source, const CodexResolverOptions& options);
// The folder's own `codex` (":direct") and those up to two folders below it (":nested").
void scan_codex_bin_folder(CodexCandidateList& list, const std::filesystem::path& folder,
                           const std::string& source, const CodexResolverOptions& options);

// The chosen path, or empty when no candidate passed.
std::string resolve_codex_executable(const CodexResolverOptions& options = {});

}  // namespace tamrel

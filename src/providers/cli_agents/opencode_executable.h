// Finds every native OpenCode program that an installation left (npm folder, per-user folder,
// npm shim targets, PATH, package folders), asks each for its version in a short bounded run,
// and chooses the newest. Shims are read as text, never run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrel {

inline constexpr std::size_t kOpenCodeCandidateLimit = 64;
inline constexpr std::size_t kOpenCodePackageEntryLimit = 512;
inline constexpr int kOpenCodePackageDepthLimit = 5;
inline constexpr std::chrono::milliseconds kOpenCodeProbeBudget{20000};
inline constexpr std::int64_t kOpenCodeProbeTimeoutMs = 5000;

struct OpenCodeExecutable {
  std::filesystem::path executable_path;
  std::filesystem::path source_path;
  std::string version_text;
  std::uint64_t file_size = 0;
};

// A depth limit that allows `levels` of nesting below the running process. A tester or the
// window starts Tamrel as a bounded child; that depth must not hide OpenCode from a send.
std::uint32_t opencode_depth_limit(std::uint32_t levels);

std::optional<OpenCodeExecutable> resolve_opencode_executable();
std::vector<std::filesystem::path> locate_opencode_executables();
bool is_better_opencode_executable(const OpenCodeExecutable& candidate,
                                   const OpenCodeExecutable& best);
int compare_version_texts(const std::string& a, const std::string& b);
std::vector<std::uint64_t> parse_version_numbers(const std::string& text);
void read_npm_cmd_shim_targets(std::vector<std::filesystem::path>& list,
                               const std::filesystem::path& shim,
                               const std::filesystem::path& base);
void find_opencode_exe_in_package(std::vector<std::filesystem::path>& list,
                                  const std::filesystem::path& package);
std::vector<std::filesystem::path> opencode_path_candidates();
// A regular file the system may run as a program.
bool is_existing_exe_file(const std::filesystem::path& path);
bool is_path_within(const std::filesystem::path& path, const std::filesystem::path& base);
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(const std::string& text);

}  // namespace tamrel

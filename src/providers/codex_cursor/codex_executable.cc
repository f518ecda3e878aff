/*
 * Picks which codex program to run by asking the installed copies for their version. Paths from
 * the known folders and from PATH go through add_codex_candidate, which drops those already tried,
 * runs the rest with --version and keeps one only when it exits with 0 and prints a number. The
 * survivors and the tried paths gather in one CodexCandidateList, which resolve_codex_executable
 * sorts to return the first path. Nothing is kept between calls, so each resolve starts the
 * programs again and waits for them one after another.
 */
#include "providers/codex_cursor/codex_executable.h"

#include <algorithm>
#include <tuple>

#include "foundation/file_text.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/wait.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgramName = "codex";
constexpr std::size_t kProbeReadChunk = 1024;
// A killed probe is collected within this bound.
constexpr int kProbeKillLimitMs = 1000;

// Serves both as the key of the tried set and as the last tie-break of the sort, so paths that
// differ only in ASCII case count as one.
std::string lowered_path(const fs::path& path) {
  return to_lower_ascii(path.string());
}

// An error and a read of zero bytes both just end the loop, and what was appended before stays in
// the output.
void drain(int fd, std::string& out) {
  char buffer[kProbeReadChunk];
  for (;;) {
    platform::IoResult got = platform::read_some(fd, buffer, sizeof buffer);
    if (got.error || got.bytes == 0) return;
    out.append(buffer, got.bytes);
  }
}

}  // namespace

bool compare_codex_executable_candidates(const CodexExecutableCandidate& a,
                                         const CodexExecutableCandidate& b) {
  // Arrays compare part by part as numbers, so {0, 10, 0, 0} comes before {0, 9, 5, 0}, which a
  // comparison as text would get wrong.
  if (a.version != b.version) return a.version > b.version;
  // Labels compare as text: at equal versions "local-bin" wins over "localappdata:direct", and
  // "path" over "programs:direct".
  if (a.source != b.source) return a.source < b.source;
  return lowered_path(a.path) < lowered_path(b.path);
}

std::optional<std::array<int32_t, 4>> parse_codex_version(std::string_view text) {
  // Skips a leading program name: "codex-cli 0.46.1" is read from the 0 on and gives {0, 46, 1,
  // 0}.
  const std::size_t first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  std::array<int32_t, 4> version{};
  std::size_t at = first;
  for (std::size_t part = 0; part < version.size(); ++part) {
    int64_t value = 0;
    bool any = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Clamping after each digit keeps the next multiplication within 64 bits however long the
      // number is; 99999999999 ends as 2147483647.
      value = std::min<int64_t>(value * 10 + (text[at] - '0'), INT32_MAX);
      any = true;
      ++at;
    }
    // A dot with no digit after it ends the parse but keeps the parts already read. Parts not
    // reached stay 0, so "1.2." and "1.2.0" give the same version.
    if (!any) break;
    version[part] = static_cast<int32_t>(value);
    if (at >= text.size() || text[at] != '.') break;
    ++at;
  }
  return version;
}

BoundedProcessResult probe_executable_version(const fs::path& path,
                                              const CodexResolverOptions& options) {
  BoundedProcessResult result;
  // Set before the first early return, so that a failed start reports -1 and never looks like a
  // successful probe.
  result.exit_code = -1;
  platform::PipeEnds pipe;
  if (int code = platform::make_pipe(pipe)) {
    result.standard_output = platform::format_system_error("creating a pipe", code);
    return result;
  }
  platform::SpawnRequest request;
  request.executable = path;
  request.arguments = {"--version"};
  request.environment = platform::environment_entries();
  // Both streams share one pipe, so the version is found whichever of them the program prints it
  // to.
  request.stdout_fd = pipe.write_end.get();
  request.stderr_fd = pipe.write_end.get();
  platform::SpawnOutcome started = platform::spawn(request);
  // The parent's own copy has to go once the child has started; while it is open, the read end
  // cannot report end of file.
  pipe.write_end.reset();
  if (started.pid <= 0 || started.error != 0) {
    // A pid may come together with an error, and that child must still be reaped or it would stay
    // behind as a zombie.
    if (started.pid > 0) platform::reap(started.pid, true);
    result.standard_output =
        platform::format_system_error("starting " + path.string(), started.error);
    return result;
  }
  platform::PidHandle handle = platform::PidHandle::open(started.pid);
  bool exited = false;
  // Without a valid handle there is nothing to wait on, so exited stays false and the child is
  // killed as if it had run out of time.
  if (handle.valid()) {
    platform::WaitResult waited =
        platform::wait_fd(handle.fd(), platform::WaitFor::readable,
                          static_cast<int>(options.probe_timeout.count()), nullptr);
    exited = waited.outcome == platform::WaitOutcome::ready;
  }
  if (!exited) {
    platform::kill_tree(started.pid, kProbeKillLimitMs);
    result.standard_output = "version_probe_timed_out";
  }
  // A descendant of the probed program may still hold the write end after the program itself has
  // ended. A blocking read would then wait for that process.
  platform::set_nonblocking(pipe.read_end.get());
  drain(pipe.read_end.get(), result.standard_output);
  std::optional<int> code = platform::reap(started.pid, true);
  // A killed child keeps -1 even if reap returns a code, so a probe that ran out of time cannot
  // pass as a healthy one.
  if (exited && code) result.exit_code = *code;
  result.output = result.standard_output;
  return result;
}

void add_codex_candidate(CodexCandidateList& list, const fs::path& path, const std::string& source,
                         const CodexResolverOptions& options) {
  if (!is_regular_file_nothrow(path)) return;
  std::error_code error;
  // Resolving links lets a link on PATH and the file it points to count as one candidate. When
  // that fails, the path is used as given.
  fs::path canonical = fs::weakly_canonical(path, error);
  if (error || canonical.empty()) canonical = path;
  // The path is recorded before the probe, so a copy that fails is not started a second time. The
  // first source to reach a file also gives it its label.
  if (!list.tried.insert(lowered_path(canonical)).second) return;
  BoundedProcessResult probe = probe_executable_version(canonical, options);
  if (probe.exit_code != 0) return;
  std::optional<std::array<int32_t, 4>> version = parse_codex_version(probe.standard_output);
  if (!version) return;
  list.candidates.push_back({canonical, source, *version});
}

void scan_codex_bin_folder(CodexCandidateList& list, const fs::path& folder,
                           const std::string& source, const CodexResolverOptions& options) {
  // The walk below meets this same file again as ":nested"; the tried set drops that second visit,
  // so the ":direct" label stays.
  add_codex_candidate(list, folder / kProgramName, source + ":direct", options);
  if (!is_directory_nothrow(folder)) return;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, error);
  // A failed increment sets error and ends the walk quietly; candidates found up to then are kept.
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    // Entries directly in the folder are depth 0; two folders below it is the deepest looked at.
    if (walk.depth() >= 2) walk.disable_recursion_pending();
    if (walk->path().filename() != kProgramName) continue;
    std::error_code kind_error;
    if (walk->is_regular_file(kind_error)) {
      add_codex_candidate(list, walk->path(), source + ":nested", options);
    }
  }
}

std::string resolve_codex_executable(const CodexResolverOptions& options) {
  CodexCandidateList list;
  // The store package and WinGet's links have no counterpart here.
  const fs::path local = platform::local_app_data();
  if (!local.empty()) {
    scan_codex_bin_folder(list, local / "OpenAI" / "Codex" / "bin", "localappdata", options);
    scan_codex_bin_folder(list, local / "Programs" / "OpenAI" / "Codex" / "bin", "programs",
                          options);
    add_codex_candidate(list, local / "bin" / kProgramName, "local-bin", options);
  }
  // PATH comes last, so a copy already found in one of the folders above keeps that folder's
  // label.
  if (std::optional<fs::path> found = platform::search_path(kProgramName)) {
    add_codex_candidate(list, *found, "path", options);
  }
  if (list.candidates.empty()) return "";
  std::sort(list.candidates.begin(), list.candidates.end(), compare_codex_executable_candidates);
  return list.candidates.front().path.string();
}

}  // namespace tamrel

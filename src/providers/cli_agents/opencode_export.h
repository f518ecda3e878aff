// Reading an OpenCode session back through OpenCode's own "export": the provider session id
// rules, the one way the adapters run the OpenCode program, the exact export, the exact prompt
// proof and the evidence texts that create, send and rename results carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/bounded_process.h"
#include "providers/cli_agents/opencode_executable.h"
#include "providers/cli_agents/opencode_session_list.h"

namespace tamrel {

inline constexpr const char* kOpenCodeSessionPrefix = "opencode_cli:session:";
inline constexpr std::size_t kOpenCodeSessionIdMaxBytes = 240;
inline constexpr std::uint64_t kOpenCodeOutputLimit = 1048576;
inline constexpr std::size_t kOpenCodeExcerptLimit = 1200;

// Bounds of the OpenCode runs and waits; tests shorten them.
struct OpenCodeTimeouts {
  std::int64_t export_ms = 10000;
  std::int64_t proof_ms = 30000;
  std::int64_t run_ms = 1800000;
  // The rename's server lives through its start, the rename and the proof that it is gone.
  std::int64_t serve_life_ms = 120000;
  // One server is waited for this long: a busy machine has taken over 20 s to start one.
  std::int64_t readiness_ms = 45000;
  std::int64_t readiness_poll_ms = 100;
};
OpenCodeTimeouts& opencode_timeouts();

struct OpenCodeExportedSession {
  std::string id;
  std::string title;
  std::filesystem::path directory;
};

struct OpenCodeSessionExport {
  bool lookup_completed = false;
  std::optional<OpenCodeExportedSession> session;
  std::string error;
};

struct OpenCodePromptProof {
  bool export_succeeded = false;
  bool session_id_matched = false;
  std::uint64_t exact_prompt_count = 0;
  std::uint64_t observed_user_text_bytes = 0;
  std::string output_excerpt;
};

// The raw OpenCode id behind "opencode_cli:session:"; empty when the text has no such prefix.
std::string opencode_session_id_from_provider_session_id(const std::string& provider_session_id);
// 1 to 240 bytes of ASCII letters, digits, "-" and "_". Callers that place the id as an argument
// also refuse a leading "-", which OpenCode would read as an option.
bool is_safe_opencode_session_id(const std::string& raw_id);
// A safe id that cannot be read as an option.
bool is_usable_opencode_session_id(const std::string& raw_id);

// Runs the chosen program in its own process session; every process it starts ends with the
// run. `input` goes to the program's standard input (the prompt of a "run").
BoundedProcessResult run_opencode_process(
    const OpenCodeExecutable& executable, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment_overrides,
    const std::filesystem::path& working_folder, std::int64_t timeout_ms,
    std::uint64_t output_limit, std::stop_token stop_token = {}, const std::string& input = {});

// One run of "export ID" with the document read from a private file after the exit.
BoundedProcessResult run_opencode_export(const OpenCodeExecutable& executable,
                                         const std::string& session_id,
                                         const std::filesystem::path& working_folder,
                                         std::int64_t timeout_ms);
OpenCodeSessionExport export_opencode_session(const OpenCodeExecutable& executable,
                                              const std::string& session_id);
// The exact export and the prompt proof read from one finished export run, so a caller that
// needs both exports once.
OpenCodeSessionExport read_opencode_session_export(const BoundedProcessResult& run,
                                                   const std::string& session_id);
OpenCodePromptProof read_opencode_prompt_proof(const BoundedProcessResult& run,
                                               const std::string& session_id,
                                               const std::string& prompt);
OpenCodeSession check_opencode_export_text(const std::string& output,
                                           const std::string& expected_session_id);
OpenCodePromptProof count_exact_opencode_prompts(const OpenCodeExecutable& executable,
                                                 const std::string& session_id,
                                                 const std::string& prompt,
                                                 const std::filesystem::path& working_folder);

// The object texts of a JSON array text, in order; a cut-off last object ends the list.
std::vector<std::string> split_json_array_objects(const std::string& text);
// Every balanced top-level object in a text, in order; text between objects is passed over.
std::vector<std::string> extract_json_objects(const std::string& text);

std::string opencode_launcher_evidence(const OpenCodeExecutable& executable);
std::string opencode_run_evidence(const BoundedProcessResult& result);
std::string opencode_prompt_proof_evidence(const OpenCodePromptProof& proof,
                                           std::uint64_t expected_prompt_bytes);

}  // namespace tamrel

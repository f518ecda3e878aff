// What Codex's own files prove about one delivery: whether the thread's rollout holds the body
// a delivery gave it, for deliveries whose worker ended before it recorded a result.
#pragma once

#include <filesystem>
#include <string>

namespace tamrel {

// Codex keeps each thread in sessions/<year>/<month>/<day>/rollout-<time>-<thread id>.jsonl.
inline constexpr std::size_t kCodexRolloutScanLimit = 20000;

struct CodexRolloutProof {
  bool body_found = false;
  std::filesystem::path rollout;  // the thread's rollout, when one was found
};

// Looks in `codex_home`/sessions for the thread's rollout (at most kCodexRolloutScanLimit entries
// walked) and for the body, as Codex writes it in a JSON string, inside it.
CodexRolloutProof find_codex_rollout_proof(const std::filesystem::path& codex_home,
                                           const std::string& thread_id, const std::string& body);

}  // namespace tamrel

/*
 * Walks the sessions folder for files named after one thread and searches their raw text for the
 * JSON-escaped body. It is a plain substring search without JSON parsing, so a match shows only
 * that the text is there.
 */
#include "providers/codex_cursor/codex_rollout_proof.h"

#include <system_error>

#include "foundation/file_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace fs = std::filesystem;

CodexRolloutProof find_codex_rollout_proof(const fs::path& codex_home, const std::string& thread_id,
                                           const std::string& body) {
  CodexRolloutProof proof;
  const std::string id = trim_ascii(thread_id);
  // Codex keeps the prompt without the blank space around it.
  const std::string wanted = json_escape(trim_ascii(body));
  // An empty search text would be found in any file, so it has to be turned away here.
  if (id.empty() || wanted.empty()) return proof;
  const std::string suffix = "-" + id + ".jsonl";
  std::error_code error;
  fs::recursive_directory_iterator walk(codex_home / "sessions",
                                        fs::directory_options::skip_permission_denied, error);
  std::size_t seen = 0;
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    // Folders count towards the limit as well as files.
    if (++seen > kCodexRolloutScanLimit) break;
    const std::string name = walk->path().filename().string();
    std::error_code kind_error;
    if (!name.starts_with("rollout-") || !name.ends_with(suffix) ||
        !walk->is_regular_file(kind_error)) {
      continue;
    }
    // Set before the body is searched: when no matching file holds it, the last one looked at is
    // returned with body_found false.
    proof.rollout = walk->path();
    // Codex escapes a JSON string as this does for the text a delivery carries.
    proof.body_found = read_file_text(proof.rollout).find(wanted) != std::string::npos;
    if (proof.body_found) break;
  }
  return proof;
}

}  // namespace tamrel

// Kept apart from the command: the send path's headers bring their own evidence log type.
#include "cli/smoke_test_command.h"
#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"

namespace tamrel {

// Takes message_id, provider and target from the row and nothing else. An error text held in
// row.error reaches the log only if the caller also passes it as detail.
void record_smoke_test_stage(const SmokeTestRow& row, const std::string& test_id,
                             const std::string& stage, const std::string& result,
                             const std::string& detail) {
  // The log object lives for this one call. The session_id is written empty rather than dropped,
  // so the events all carry the same keys.
  EvidenceLog(delivery_log_path())
      .append_evidence_event("delivery_stage", {{"test_id", test_id},
                                                {"message_id", row.message_id},
                                                {"provider", row.provider},
                                                {"target", row.target},
                                                {"session_id", ""},
                                                {"node", "local"},
                                                {"stage", stage},
                                                {"result", result},
                                                {"detail", detail},
                                                {"source", "provider_smoke_test"}});
}

}  // namespace tamrel

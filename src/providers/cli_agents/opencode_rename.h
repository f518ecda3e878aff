// OpenCode rename: the target is proven by exact export, renamed by one PATCH through a private
// "opencode serve", the server is proven gone, and a second export shows the title persisted.
#pragma once

#include "providers/create_rename_records.h"

namespace tamrel {

inline constexpr std::size_t kOpenCodeRenameNameMaxBytes = 4096;

RenameResult rename_opencode_cli_provider(const RenameRequest& request);
// 0 failed, 1 renamed but unverified, 2 renamed and verified.
int classify_opencode_rename_outcome(bool request_ok_and_matched, bool verification_completed,
                                     bool title_persisted);

}  // namespace tamrel

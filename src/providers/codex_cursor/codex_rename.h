// The rename edge of "codex" and "codex_cli": one thread/name/set through a private app-server.
#pragma once

#include "providers/codex_cursor/codex_create.h"
#include "providers/create_rename_records.h"

namespace tamrel {

RenameResult rename_codex_provider(const RenameRequest& request);
RenameResult rename_codex_provider(const RenameRequest& request,
                                   const CodexCliCreateOptions& options);

}  // namespace tamrel

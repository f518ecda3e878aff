// The create edges of "codex" (the desktop app: always refused) and "codex_cli" (a new thread
// through a private app-server, named and given its first turn).
#pragma once

#include <string>

#include "providers/codex_cursor/codex_app_server.h"
#include "providers/codex_cursor/codex_executable.h"
#include "providers/create_rename_records.h"

namespace tamrel {

struct CodexCliCreateOptions {
  CodexResolverOptions resolver;
  CodexAppServerTimings timings;
};

CreateResult create_codex_provider(const CreateRequest& request);
CreateResult create_codex_cli_provider(const CreateRequest& request);
CreateResult create_codex_cli_provider(const CreateRequest& request,
                                       const CodexCliCreateOptions& options);

// A turn/completed notification's turn id and status ("type" of a status object, or the text).
struct CodexTurnCompletion {
  std::string turn_id;
  std::string status;
};
CodexTurnCompletion read_codex_turn_completion(const nlohmann::json& notification);
bool is_terminal_failure_status(const std::string& status);

}  // namespace tamrel

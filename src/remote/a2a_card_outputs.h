// What `a2a discover` and `a2a import` produce: the discover document of one Agent Card, the
// import straight from a URL, and the one-line JSON answers the two commands print.
#pragma once

#include <filesystem>
#include <string>

#include "registry/registry_transaction.h"
#include "remote/a2a_card_import.h"
#include "remote/agent_card.h"

namespace tamrel {

// One compact JSON object without a line end; never fails.
std::string a2a_discover_json(const A2aExternalAgentCard& card);
// Fetches the card and imports it; fetch and import failures are in the result, only the log
// folder's filesystem_error is thrown.
A2aExternalImportResult import_a2a_agent_card_from_url(const Registry& registry,
                                                       const std::string& url,
                                                       const std::filesystem::path& log_path,
                                                       const std::string& display_name);

// {"error":{"code":<code>,"message":<message, or the fallback when blank>}}
std::string a2a_command_error_json(const std::string& code, const std::string& message,
                                   const std::string& fallback);
// The answer of a successful import: imported, updated, the row and the card's document.
std::string a2a_import_answer_json(const A2aExternalImportResult& result);

}  // namespace tamrel

// After a created chat has had its first message, picks up the title its provider gives it:
// a discovery targeted at the created session, merged into the registry, a few times over.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "discovery/discovery_report.h"
#include "providers/create_rename_records.h"

namespace tamrel {

inline constexpr int kTitleRefreshAttempts = 6;
inline constexpr std::chrono::milliseconds kTitleRefreshRetryDelay{2000};

struct TitleRefreshOptions {
  std::chrono::milliseconds retry_delay = kTitleRefreshRetryDelay;
};

// Raises the merge's "discovery registry transaction failed: ..." and evidence log errors.
TitleRefreshResult refresh_created_agent_title(const CreateRequest& request,
                                               const CreateResult& result,
                                               const TitleRefreshOptions& options = {});
// The provider's discovery run for one session; nothing for an empty target or a provider
// without a discovery.
std::optional<DiscoveryReport> discover_created_session(const std::string& provider,
                                                        const std::string& target);
// The registry row of that session carries a real title (not a placeholder, not the id).
bool registry_title_ready(const std::string& provider, const std::string& session_id);

}  // namespace tamrel

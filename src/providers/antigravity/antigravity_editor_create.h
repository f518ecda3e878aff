// Creating a chat in the running Antigravity editor with "agentapi new-conversation", tied to
// the conversation id the program prints (confirmed when the request's session list shows the
// chat) or, without an id, to the one chat the list shows and did not show before the run.
#pragma once

#include <chrono>

#include "providers/create_rename_records.h"

namespace tamrel {

inline constexpr std::chrono::milliseconds kAntigravityCreateWait{80000};
inline constexpr std::chrono::milliseconds kAntigravityCreatePollInterval{250};

struct AntigravityCreateOptions {
  std::chrono::milliseconds wait = kAntigravityCreateWait;
  std::chrono::milliseconds poll_interval = kAntigravityCreatePollInterval;
};

CreateResult create_antigravity_provider(const CreateRequest& request);
CreateResult create_antigravity_agentapi_conversation(const CreateRequest& request,
                                                      const AntigravityCreateOptions& options = {});

}  // namespace tamrel

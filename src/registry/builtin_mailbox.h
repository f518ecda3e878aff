// The built-in mailbox agent: its fixed registry row, the tests that recognise it, and
// the operation that writes it when the registry lacks it.
#pragma once

#include <chrono>
#include <string_view>

#include "registry/agent_record.h"

namespace tamrel {

class Registry;

inline constexpr std::string_view kBuiltinMailboxSessionId = "tamrel_mailbox:default";
inline constexpr std::chrono::milliseconds kEnsureMailboxWait{30000};

AgentRecord build_builtin_mailbox_record();
bool is_builtin_mailbox_row(const AgentRecord& row);
bool is_builtin_mailbox_name(std::string_view name);

// Does nothing when the registry file holds a row with the mailbox session id (checked without a
// lock, so read-only commands never wait on or rewrite the file). Otherwise replaces every
// mailbox-like row by one built row, appended last; `wait` bounds the wait for the lock. Throws
// "could not ensure built-in mailbox registry row: <outcome>[: <error>]".
void ensure_builtin_mailbox_agent(const Registry& registry,
                                  std::chrono::milliseconds wait = kEnsureMailboxWait);

}  // namespace tamrel

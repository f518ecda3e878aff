// State-root fixtures for send path tests: a throw-away root and registry rows.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "registry/agent_record.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

// LOCALAPPDATA and TMPDIR in a temp folder, TAMREL_EXE at the built program.
class SendStateRoot {
 public:
  SendStateRoot();
  std::filesystem::path root() const { return dir_.path() / "Tamrel"; }
  std::filesystem::path events() const { return root() / "logs" / "events.jsonl"; }
  std::filesystem::path delivery_log() const { return root() / "logs" / "delivery.jsonl"; }
  std::filesystem::path mailbox() const { return root() / "mailbox" / "messages"; }
  std::filesystem::path temp() const { return dir_.path() / "tmp"; }

 private:
  TempDir dir_;
  ScopedEnv local_app_data_;
  ScopedEnv tmpdir_;
  ScopedEnv temp_;
  ScopedEnv exe_;
};

// A registry row that passes the normalization contract for its provider.
AgentRecord sendable_agent(const std::string& name, const std::string& provider,
                           const std::string& session_id);
// Appends rows to the state root's registry (the mailbox row is added by the registry itself).
void add_agents(const std::vector<AgentRecord>& rows);

// Polls until `done` holds or the bound passes; true when it held.
inline constexpr std::chrono::milliseconds kDeliveryWaitBound{20000};
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = kDeliveryWaitBound);

}  // namespace tamrel::testing

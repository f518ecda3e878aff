// State-root fixtures for send path tests: a throw-away root and registry rows.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "registry/agent_record.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

// LOCALAPPDATA and TMPDIR in a temp folder, TAMREL_EXE at the built program, and a PATH of
// its own: a bin folder of fakes, then /usr/bin and /bin, so no test reaches a real provider
// program. The bin folder holds the fake opener as xdg-open, told to fail (FAKE_OPENER_EXIT=2)
// so that a bridge send ends at once instead of waiting for an extension; tests that drive a
// bridge set it to 0. Adapter tests add their fakes to bin().
class SendStateRoot {
 public:
  SendStateRoot();
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path opener_log() const { return dir_.path() / "opened.log"; }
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
  ScopedEnv path_;
  ScopedEnv opener_log_;
  ScopedEnv opener_exit_;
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

// The worker's result line for the first delivery to `provider`, once it is there (empty when
// none came within the bound).
nlohmann::json wait_for_delivery_result(const SendStateRoot& state, const std::string& provider);

}  // namespace tamrel::testing

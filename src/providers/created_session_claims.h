// A create holds the provider session it started until the session is enrolled. The new chat's
// first turn may call Tamrel from another process (the provider's MCP server) before the
// create's row exists; that lookup asks here whose session it is, instead of enrolling the chat
// a second time as whatever the provider's own files make it look like.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locks.h"

namespace tamrel {

struct CreatedSessionClaimRecord {
  std::string provider;
  std::string session_id;
  std::string requested_name;
};

// Held while it lives; a create that dies lets go with its process.
class CreatedSessionClaim {
 public:
  CreatedSessionClaim() = default;
  ~CreatedSessionClaim();
  CreatedSessionClaim(CreatedSessionClaim&& other) noexcept = default;
  CreatedSessionClaim& operator=(CreatedSessionClaim&& other) noexcept;
  CreatedSessionClaim(const CreatedSessionClaim&) = delete;
  CreatedSessionClaim& operator=(const CreatedSessionClaim&) = delete;

  bool held() const { return lock_.held(); }
  void release();

 private:
  friend CreatedSessionClaim claim_created_session(const CreatedSessionClaimRecord& record);
  platform::FileLock lock_;
  std::filesystem::path lock_path_;
  std::filesystem::path record_path_;
};

// An unheld claim when the state root cannot take it: the create goes on unprotected.
CreatedSessionClaim claim_created_session(const CreatedSessionClaimRecord& record);

// A create workflow's span on its thread: every session its provider adapter announces is
// claimed for the provider and the requested name, and held until the span ends.
class CreatedSessionScope {
 public:
  CreatedSessionScope(std::string provider, std::string requested_name);
  ~CreatedSessionScope();
  CreatedSessionScope(const CreatedSessionScope&) = delete;
  CreatedSessionScope& operator=(const CreatedSessionScope&) = delete;

 private:
  friend void announce_created_session(const std::string& session_id);
  std::string provider_;
  std::string requested_name_;
  std::vector<CreatedSessionClaim> claims_;
  CreatedSessionScope* outer_;
};

// Called by an adapter as soon as the provider names the new session, before its first turn.
// Outside a create workflow it does nothing.
void announce_created_session(const std::string& session_id);
// The claim of a create still running for this session id, if any.
std::optional<CreatedSessionClaimRecord> find_created_session_claim(std::string_view session_id);
// Every claim of a create still running, from one listing of the claims folder: a pass over
// many sessions opens and hashes nothing per session.
std::vector<CreatedSessionClaimRecord> list_created_session_claims();
std::filesystem::path created_session_claims_directory();

}  // namespace tamrel

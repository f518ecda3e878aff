// What a caller hands the message pipeline and what it gets back.
#pragma once

#include <filesystem>
#include <string>

#include "foundation/evidence_log.h"

namespace tamrel {

struct MessagePipelineContext {
  std::filesystem::path registry_path;
  EvidenceLog events_log;
};

struct MessageSendRequest {
  std::string test_id;
  std::string target;
  std::string body;
  bool strict = false;
  std::string requested_delivery_method;
  std::string source_context;
  std::string sender;
  std::string sender_node;
  // Relayed messages: the body is already what the target sees, and the sender comes with it.
  bool body_is_final_visible = false;
  bool sender_resolved = false;
  std::string sender_agent;
  std::string relayed_sender_node;
  std::string sender_source;
  std::string live_upstream_outbox;
  // The tamrel command line and the MCP server, which run as the account whose state this is:
  // a refusal may show them that account's paths and agents. Every other caller (the API edge,
  // A2A clients, relay and SSH sessions) is told the refusal and its counts; the detail stays
  // in the log.
  bool caller_is_local_account = false;
};

struct MessageSendResult {
  std::string message_id;
  std::string state = "failed";
  std::string target;
  std::string provider;
  std::string detail;
  std::string error;
  bool accepted_by_tamrel = false;
  bool accepted_by_provider = false;
};

MessagePipelineContext make_path_pair(std::filesystem::path registry_path,
                                      std::filesystem::path events_log_path);

}  // namespace tamrel

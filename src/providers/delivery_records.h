// The message handed to a delivery process and the result every provider
// send, the mailbox edge and the delivery worker report back.
#pragma once

#include <string>

#include "providers/sender_record.h"
#include "registry/agent_record.h"

namespace tamrel {

struct DeliveryRequest {
  // In an exact callback this carries the dispatch token.
  std::string test_id;
  // In an exact callback this is the callback message id.
  std::string message_id;
  AgentRecord target;
  SenderResolution sender;
  std::string final_visible_body;
  std::string requested_delivery_method;
  std::string source_context;
  std::string live_upstream_outbox_path;
  std::string model_vendor;
  std::string model_id;
  std::string model_family;
  bool callback_expected = false;
  bool strict = false;
};

struct DeliveryResult {
  std::string provider;
  std::string state;
  bool accepted = false;
  bool degraded = false;
  std::string method_used;
  std::string evidence;
  std::string error;
  // Filled only by adapters that report them; not part of the result line.
  std::string delivered_session_id;
  std::string delivered_display_name;
};

}  // namespace tamrel

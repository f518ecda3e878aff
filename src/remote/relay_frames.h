// The JSON-lines frames of a relay session, for both sides. Writers build each line by hand in a
// fixed member order; readers never fail: a line that is not one JSON object reads as empty.
#pragma once

#include <string>
#include <string_view>

namespace tamrel {

inline constexpr char kRelayProtocolVersion[] = "1";

// An id that may name a file of a relay exchange (an outbox, an input file): 1 to 128 of
// A-Z, a-z, 0-9, "_" and "-". Ids from a peer that fail this are replaced, never used in a path.
bool is_relay_file_id(std::string_view id);

struct RelayDeliverFrame {
  std::string request_id;
  std::string target;
  std::string body;
  bool strict = false;
  bool body_is_final_visible = false;
  bool sender_resolved = false;
  std::string sender_agent;
  std::string sender_node;
  std::string sender_source;
  // The four direct-target members are written only when target_provider and
  // target_provider_session_id are both non-empty.
  std::string target_provider;
  std::string target_provider_session_id;
  std::string target_display_name;
  std::string target_node_id;
};

struct RelayDeliverResultFrame {
  std::string request_id;
  bool ok = false;
  std::string message_id;
  std::string state;
  std::string target;
  std::string provider;
  std::string error;
  std::string detail;
};

struct RelayErrorFrame {
  std::string request_id;
  std::string error;
};

struct RelayUpstreamMessageFrame {
  std::string message_id;
  std::string target;
  std::string body;
  std::string from;
  std::string from_node;
};

// Each writer returns one line, "\n" included.
std::string relay_hello_frame();
std::string relay_deliver_frame(const RelayDeliverFrame& frame);
std::string relay_deliver_result_frame(const RelayDeliverResultFrame& frame);
std::string relay_error_frame(const RelayErrorFrame& frame);
std::string relay_upstream_message_frame(const RelayUpstreamMessageFrame& frame);

// The "type" text; empty for a line that is not a JSON object or whose type is not a string.
std::string relay_frame_type(std::string_view line);
// Text members that are missing or not strings read as empty; flags as `json_bool_field` reads
// them (missing is false).
RelayDeliverFrame read_relay_deliver_frame(std::string_view line);
RelayDeliverResultFrame read_relay_deliver_result_frame(std::string_view line);
RelayErrorFrame read_relay_error_frame(std::string_view line);
RelayUpstreamMessageFrame read_relay_upstream_message_frame(std::string_view line);

}  // namespace tamrel

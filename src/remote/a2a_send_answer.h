// What another agent's answer to an outbound SendMessage says: a task (with its state) or a
// message, read the same way for both bindings and protocol versions, and whether it shows
// that the message was taken.
#pragma once

#include <string>
#include <string_view>

namespace tamrel {

struct A2aSendAnswer {
  // Why the answer does not show the message taken; empty when it does.
  std::string error;
  bool is_message = false;
  std::string remote_task_id;
  std::string context_id;
  // The local task's state in the 1.0 spelling: a message ends the exchange (completed), a
  // remote task in a terminal or interrupted state keeps it, anything else is working.
  std::string state;
  // The text of the reply message, else of the task's artifacts, else of its status message.
  std::string reply_text;
  std::string reply_message_id;
};

// `jsonrpc`: the body is a JSON-RPC response, which must carry `request_id` and a result.
// A task the agent failed or rejected is an error naming its state.
A2aSendAnswer read_a2a_send_answer(std::string_view body, bool jsonrpc,
                                   std::string_view request_id);

}  // namespace tamrel

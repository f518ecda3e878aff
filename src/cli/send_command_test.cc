/*
 * Feeds hand-made pipeline results to the receipt printer and compares the full text and exit
 * code. No message is sent, and one result object is altered from step to step, so the order of
 * the steps matters.
 */
#include "cli/send_command.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "foundation/state_paths.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

struct Printed {
  int code;
  std::string text;
};

// Standard output is redirected only during the call and then given back, because `out` is
// destroyed on return and the stream must not keep pointing at its buffer.
Printed print(const MessageSendResult& result) {
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  const int code = print_send_receipt(result);
  std::cout.rdbuf(saved);
  return {code, out.str()};
}

TEST(SendReceipt, EachOutcomeHasItsOwnReceiptAndExitCode) {
  testing::TempDir dir;
  // Set before the log path is first asked for, so that the expected path and the printed one both
  // come from the temporary folder.
  testing::ScopedEnv root("LOCALAPPDATA", dir.path().string());
  const std::string log = delivery_log_path().string();
  MessageSendResult result;
  result.message_id = "m1";
  result.provider = "codex";

  result.error = "target is required";
  EXPECT_EQ(print(result).code, 1);
  EXPECT_EQ(print(result).text, "Message not accepted: target is required\n");

  // A path that reports the provider's own status says so.
  result.accepted_by_tamrel = true;
  // The provider flag alone selects this receipt; the state is merely printed in it.
  result.accepted_by_provider = true;
  result.state = "accepted_by_provider";
  Printed printed = print(result);
  EXPECT_EQ(printed.code, 0);
  EXPECT_EQ(printed.text,
            "Tamrel handoff receipt: MCP/CLI request accepted by Tamrel.\n"
            "Message ID: m1\nDelivery state: accepted_by_provider\nProvider: codex\n"
            "Receipt boundary: provider delivery status shown only because this path reported it "
            "explicitly.\nDelivery log: " +
                log + "\n");

  // Accepted, then failed on the way: loud, with the reason and its own exit code.
  result.accepted_by_provider = false;
  // With the provider flag cleared, the state decides: anything but "accepted_by_tamrel" is a
  // failed delivery with code 2.
  result.state = "delivery_worker_handoff_failed";
  result.error = "no program";
  printed = print(result);
  EXPECT_EQ(printed.code, 2);
  EXPECT_EQ(printed.text,
            "Tamrel handoff receipt: request accepted by Tamrel, but provider delivery failed "
            "loudly.\nMessage ID: m1\nDelivery state: delivery_worker_handoff_failed\n"
            "Provider: codex\nReason: no program\nDelivery log: " +
                log + "\n");
}

}  // namespace
}  // namespace tamrel

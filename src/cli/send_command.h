// `tamrel send`: hands one message to the pipeline and prints the handoff receipt.
#pragma once

#include "cli/arguments.h"
#include "pipeline/message_pipeline.h"

namespace tamrel {

int run_send_command(const Arguments& args);
// The receipt for a pipeline result; the return value is the exit code.
int print_send_receipt(const MessageSendResult& result);

}  // namespace tamrel

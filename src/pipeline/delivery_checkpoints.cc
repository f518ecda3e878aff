/*
 * Holds one process-wide atomic hook pointer; each checkpoint loads it once, so the null test and
 * the call see the same hook.
 */
#include "pipeline/delivery_checkpoints.h"

#include <atomic>

namespace tamrel {

namespace {
std::atomic<DeliveryCheckpointHook> installed{nullptr};
}  // namespace

void set_delivery_checkpoint_hook(DeliveryCheckpointHook hook) {
  installed.store(hook);
}

void delivery_checkpoint(std::string_view point) {
  if (const DeliveryCheckpointHook hook = installed.load()) hook(point);
}

}  // namespace tamrel

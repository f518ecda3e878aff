// Named points of a delivery process where a test can stop it as a crash would, counted in the
// process itself rather than timed from outside.
#pragma once

#include <string_view>

namespace tamrel {

using DeliveryCheckpointHook = void (*)(std::string_view point);

// Nothing is called until a test program installs a hook.
void set_delivery_checkpoint_hook(DeliveryCheckpointHook hook);
void delivery_checkpoint(std::string_view point);

}  // namespace tamrel

// Interim exact-callback binding until the journal's lands; removed then.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/delivery_records.h"
#include "providers/antigravity/journal/reply_callback.h"

namespace tamrel {

// `bound` false with an empty `error` means that the request asks for no such callback; a rejected
// one says why in `error`.
struct CallbackBinding {
  bool bound = false;
  std::string operation_id;
  std::filesystem::path operation_directory;
  std::string error;
};

CallbackBinding bind_request_callback(const DeliveryRequest& request);

// Reports on standard error and leaves the delivery's result as it is.
void terminalize_callback_after_delivery(const DeliveryRequest& request,
                                         const DeliveryResult& result);

}  // namespace tamrel

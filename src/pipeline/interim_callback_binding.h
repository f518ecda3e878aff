// Interim exact-callback binding until the journal's lands; removed then.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/delivery_records.h"

namespace tamrel {

struct CallbackBinding {
  bool bound = false;
  std::string operation_id;
  std::filesystem::path operation_directory;
  std::string error;
};

CallbackBinding bind_request_callback(const DeliveryRequest& request);
using FactFields = std::vector<std::pair<std::string, std::string>>;
bool record_operation_terminal_response(const std::filesystem::path& operation_directory,
                                        const std::string& dispatch_token,
                                        const std::string& callback_message_id,
                                        const std::string& fact, const FactFields& fields,
                                        std::string* error = nullptr);

void terminalize_callback_after_delivery(const DeliveryRequest& request,
                                         const DeliveryResult& result);

}  // namespace tamrel

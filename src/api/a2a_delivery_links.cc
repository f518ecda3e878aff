#include "api/a2a_delivery_links.h"

#include "pipeline/delivery_end.h"
#include "remote/a2a_message_send.h"

namespace tamrel {

void link_a2a_gateway_to_deliveries(std::chrono::milliseconds gateway_task_wait) {
  set_a2a_outbound_task_hand_off([gateway_task_wait](const std::filesystem::path& task_log,
                                                     const DeliveryRequest& request,
                                                     const A2aTaskRecord& outbound) {
    return hand_off_outbound_a2a_task(task_log, request, outbound, gateway_task_wait);
  });
  set_delivery_end_hand_off(
      [gateway_task_wait](const DeliveryRequest& request, const DeliveryResult& result) {
        end_gateway_task_after_delivery(outbound_a2a_task_log_path(), request, result,
                                        gateway_task_wait);
      });
  set_a2a_outbound_task_ask(ask_again_for_outbound_a2a_task);
}

void unlink_a2a_gateway_from_deliveries() {
  set_a2a_outbound_task_hand_off({});
  set_delivery_end_hand_off({});
  set_a2a_outbound_task_ask({});
}

}  // namespace tamrel

#include "pipeline/delivery_end.h"

#include <exception>
#include <utility>

namespace tamrel {
namespace {

DeliveryEndHandOff& process_hand_off() {
  static DeliveryEndHandOff hand_off;
  return hand_off;
}

}  // namespace

void set_delivery_end_hand_off(DeliveryEndHandOff hand_off) {
  process_hand_off() = std::move(hand_off);
}

std::string hand_off_delivery_end(const DeliveryRequest& request, const DeliveryResult& result) {
  const DeliveryEndHandOff& hand_off = process_hand_off();
  if (!hand_off) return std::string();
  try {
    return hand_off(request, result);
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  } catch (...) {
    return "failed";
  }
}

}  // namespace tamrel

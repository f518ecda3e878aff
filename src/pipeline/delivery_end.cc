/*
 * Keeps one process-wide callback, built empty on first use, and calls it inside a catch-all;
 * while it is empty, a hand-off returns at once and nothing else happens.
 */
#include "pipeline/delivery_end.h"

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

void hand_off_delivery_end(const DeliveryRequest& request, const DeliveryResult& result) {
  const DeliveryEndHandOff& hand_off = process_hand_off();
  if (!hand_off) return;
  try {
    hand_off(request, result);
  } catch (...) {
    // The result is recorded all the same.
  }
}

}  // namespace tamrel

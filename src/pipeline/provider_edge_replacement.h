// The one hook through which tests replace provider edges. No deliverable links a definition
// of find_provider_edge_replacement, so in every program the weak reference is null and the
// dispatch table alone decides; the test support library defines it.
#pragma once

#include <functional>
#include <string_view>

#include "pipeline/create_rename_records.h"
#include "pipeline/delivery_records.h"

namespace tamrel {

struct ProviderEdgeReplacement {
  std::function<CreateResult(const CreateRequest&)> create;
  std::function<DeliveryResult(const DeliveryRequest&)> send;
  std::function<RenameResult(const RenameRequest&)> rename;
};

// The replacement services of the edge with this catalog key, or null.
[[gnu::weak]] const ProviderEdgeReplacement* find_provider_edge_replacement(std::string_view edge);

// Null unless a test replaced the edge.
inline const ProviderEdgeReplacement* replaced_provider_edge(std::string_view edge) {
  return find_provider_edge_replacement ? find_provider_edge_replacement(edge) : nullptr;
}

}  // namespace tamrel

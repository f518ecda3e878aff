// Provider edges a test put in place of the dispatch table's own. Only tests can set them (the
// setter is declared in tests/support/test_seams.h), so in every deliverable nothing is replaced
// and the dispatch table alone decides.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"

namespace tamrel {

struct ProviderEdgeReplacement {
  std::function<CreateResult(const CreateRequest&)> create;
  std::function<DeliveryResult(const DeliveryRequest&)> send;
  std::function<RenameResult(const RenameRequest&)> rename;
};

// Keyed by catalog key ("codex_cli").
using ProviderEdgeReplacements = std::map<std::string, ProviderEdgeReplacement, std::less<>>;

// The replacement services of the edge with this catalog key, or null unless a test replaced it.
const ProviderEdgeReplacement* replaced_provider_edge(std::string_view edge);

}  // namespace tamrel

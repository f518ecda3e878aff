// Replaces provider edges behind the real dispatch for the life of one object, so workflow
// tests reach their fakes through dispatch_provider_create, _send and _rename.
#pragma once

#include <string>

#include "pipeline/provider_edge_replacement.h"

namespace tamrel::testing {

class ScopedProviderEdges {
 public:
  ScopedProviderEdges();
  ~ScopedProviderEdges();
  ScopedProviderEdges(const ScopedProviderEdges&) = delete;
  ScopedProviderEdges& operator=(const ScopedProviderEdges&) = delete;

  // `edge` is a catalog key ("codex_cli"); unset services keep the real edge.
  void replace(const std::string& edge, ProviderEdgeReplacement services);
};

}  // namespace tamrel::testing

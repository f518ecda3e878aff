// Replaces provider edges behind the real dispatch for the life of one object, so tests reach
// their fakes through dispatch_provider_create, _send and _rename (and through run_tamrel).
#pragma once

#include <string>

#include "support/test_seams.h"

namespace tamrel::testing {

class ScopedProviderEdges {
 public:
  // One object at a time: the last one made is the one the dispatch consults.
  ScopedProviderEdges();
  // Leaves the dispatch table alone again.
  ~ScopedProviderEdges();
  ScopedProviderEdges(const ScopedProviderEdges&) = delete;
  ScopedProviderEdges& operator=(const ScopedProviderEdges&) = delete;

  // `edge` is a catalog key ("codex_cli"); unset services keep the real edge.
  void replace(const std::string& edge, ProviderEdgeReplacement services);

 private:
  ProviderEdgeReplacements edges_;
};

}  // namespace tamrel::testing

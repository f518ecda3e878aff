#include "pipeline/provider_edge_replacement.h"

#include <atomic>

namespace tamrel {

namespace {

std::atomic<const ProviderEdgeReplacements*> replacements{nullptr};

}  // namespace

// Declared only in tests/support/test_seams.h. Null restores the dispatch table alone.
void set_provider_edge_replacements_for_testing(const ProviderEdgeReplacements* edges) {
  replacements.store(edges);
}

const ProviderEdgeReplacement* replaced_provider_edge(std::string_view edge) {
  const ProviderEdgeReplacements* edges = replacements.load();
  if (edges == nullptr) return nullptr;
  auto it = edges->find(edge);
  return it == edges->end() ? nullptr : &it->second;
}

}  // namespace tamrel

/*
 * Passes the address of edges_ to the setter on construction and null on destruction; replace()
 * overwrites an edge's earlier entry.
 */
#include "support/provider_edges.h"

namespace tamrel::testing {

ScopedProviderEdges::ScopedProviderEdges() {
  set_provider_edge_replacements_for_testing(&edges_);
}

ScopedProviderEdges::~ScopedProviderEdges() {
  set_provider_edge_replacements_for_testing(nullptr);
}

void ScopedProviderEdges::replace(const std::string& edge, ProviderEdgeReplacement services) {
  edges_[edge] = std::move(services);
}

}  // namespace tamrel::testing

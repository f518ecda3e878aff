#include "support/provider_edges.h"

#include <map>

namespace tamrel {

namespace {

std::map<std::string, ProviderEdgeReplacement, std::less<>>& replacements() {
  static std::map<std::string, ProviderEdgeReplacement, std::less<>> edges;
  return edges;
}

}  // namespace

// The strong definition that makes the dispatch consult the replacements in test programs.
const ProviderEdgeReplacement* find_provider_edge_replacement(std::string_view edge) {
  auto it = replacements().find(edge);
  return it == replacements().end() ? nullptr : &it->second;
}

namespace testing {

ScopedProviderEdges::ScopedProviderEdges() {
  replacements().clear();
}
ScopedProviderEdges::~ScopedProviderEdges() {
  replacements().clear();
}

void ScopedProviderEdges::replace(const std::string& edge, ProviderEdgeReplacement services) {
  replacements()[edge] = std::move(services);
}

}  // namespace testing
}  // namespace tamrel

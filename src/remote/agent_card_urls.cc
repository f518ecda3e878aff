/*
 * Derives the card locations and the legacy service address from whatever URL text a caller has,
 * by trimming it, cutting a known card suffix to get the base, and joining the wanted path onto
 * that base.
 */
#include "remote/agent_card_urls.h"

#include "foundation/text.h"

namespace tamrel {
namespace {

constexpr const char* kCardSuffix = "/.well-known/agent-card.json";
constexpr const char* kLegacyCardSuffix = "/.well-known/agent.json";

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string normalize_base_url(const std::string& text) {
  std::string base = trim_ascii(text);
  while (base.size() > 8 && base.back() == '/') base.pop_back();
  return base;
}

std::string agent_card_base_url(const std::string& text) {
  std::string base = normalize_base_url(text);
  for (const std::string suffix : {kCardSuffix, kLegacyCardSuffix}) {
    if (ends_with(base, suffix)) {
      base.resize(base.size() - suffix.size());
      return normalize_base_url(base);
    }
  }
  return base;
}

bool is_http_url(const std::string& text) {
  std::string lower = to_lower_ascii(trim_ascii(text));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string join_url(const std::string& base, const std::string& reference) {
  std::string normalized = normalize_base_url(base);
  std::string ref = trim_ascii(reference);
  if (ref.empty()) return normalized;
  if (is_http_url(ref)) return ref;
  // The normalized base has normally lost its trailing slash, so the reference must bring one;
  // "a2a" and "/a2a" then join alike.
  if (ref.front() != '/') ref.insert(ref.begin(), '/');
  return normalized + ref;
}

std::string well_known_agent_card_url(const std::string& text, bool legacy) {
  return join_url(agent_card_base_url(text), legacy ? kLegacyCardSuffix : kCardSuffix);
}

std::string legacy_a2a_service_url(const std::string& text) {
  std::string base = agent_card_base_url(text);
  if (base.empty()) return {};
  if (base.find("/a2a") != std::string::npos) return base;
  return join_url(base, "/a2a");
}

}  // namespace tamrel

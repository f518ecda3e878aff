// The fixed table of every provider the system knows, with the names each may be written under.
// Lookups turn any written form into the provider's canonical key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

struct ProviderDescriptor {
  std::string provider;
  std::vector<std::string> aliases;
  std::vector<std::string> written_forms;
  std::vector<std::string> installer_features;
  std::vector<std::string> transports;
};

// The 13 rows in lookup order; built on first use, never changed.
const std::vector<ProviderDescriptor>& provider_catalog();

// Trimmed, lower-cased, dashes and blanks as "_", runs of "_" collapsed to one.
std::string normalize_provider_catalog_text(std::string_view text);

// `normalized` must already be in the form of normalize_provider_catalog_text.
bool provider_descriptor_matches(const ProviderDescriptor& row, std::string_view normalized);

// The canonical key of the first matching row, else the normalized text itself.
std::string lookup_provider_catalog_key(std::string_view text);
// The same look-up for a value the caller hands over; the commands and other layers use it.
std::string find_provider_descriptor_by_value(std::string provider);

}  // namespace tamrel

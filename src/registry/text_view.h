// Allocation-free key comparison for the registry's per-row hot paths (every read normalizes
// every row).
#pragma once

#include <string_view>

#include "foundation/text.h"

namespace tamrel {

// display_name_key(text) == key for a key that display_name_key gave, without building the
// text's key.
inline bool display_key_equals(std::string_view text, std::string_view key) {
  auto equals_lowered = [](std::string_view raw, std::string_view lower) {
    if (raw.size() != lower.size()) return false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  std::string_view t = trimmed_view(text);
  if (t.size() > 6 && equals_lowered(t.substr(t.size() - 6), " agent")) {
    t = trimmed_view(t.substr(0, t.size() - 6));
  }
  return equals_lowered(t, key);
}

}  // namespace tamrel

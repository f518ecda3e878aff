/*
 * Finds settings in a row's alias list by text prefix and writes them back. The value readers go
 * through alias_setting, which tells a missing setting from an empty one; the writers build on the
 * exact prefix that make_a2a_alias gives.
 */
#include "remote/a2a_aliases.h"

#include <algorithm>
#include <optional>

#include "foundation/text.h"

namespace tamrel {
namespace {

// The match runs on a lower-cased copy, but the value is cut from the trimmed original and keeps
// its case: for key "tenant", " A2A:Tenant= Acme " matches "a2a:tenant=" and gives "Acme".
std::optional<std::string> alias_setting(const std::string& alias, const std::string& key) {
  std::string trimmed = trim_ascii(alias);
  std::string lower = to_lower_ascii(trimmed);
  for (const std::string& prefix : {key + "=", "a2a:" + key + "="}) {
    std::string lower_prefix = to_lower_ascii(prefix);
    if (lower.starts_with(lower_prefix)) return trim_ascii(trimmed.substr(lower_prefix.size()));
  }
  return std::nullopt;
}

}  // namespace

std::string alias_setting_value(const std::string& alias, const std::string& key) {
  return alias_setting(alias, key).value_or(std::string());
}

bool alias_holds_setting(const std::string& alias, const std::string& key) {
  return alias_setting(alias, key).has_value();
}

std::string a2a_alias_value(const AgentRecord& row, const std::string& key) {
  for (const std::string& alias : row.aliases) {
    if (std::optional<std::string> value = alias_setting(alias, key)) return *value;
  }
  return {};
}

bool a2a_alias_flag(const AgentRecord& row, const std::string& key) {
  const std::string value = to_lower_ascii(a2a_alias_value(row, key));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string make_a2a_alias(const std::string& key, const std::string& value) {
  return "a2a:" + key + "=" + value;
}

// With an empty value make_a2a_alias gives just the prefix, such as "a2a:tenant="; its "=" keeps a
// longer key that starts the same from matching.
bool is_a2a_alias_for_key(const std::string& alias, const std::string& key) {
  return alias.starts_with(make_a2a_alias(key, ""));
}

void set_a2a_alias(std::vector<std::string>& aliases, const std::string& key,
                   const std::string& value) {
  std::erase_if(aliases,
                [&](const std::string& alias) { return is_a2a_alias_for_key(alias, key); });
  const std::string trimmed = trim_ascii(value);
  if (!trimmed.empty()) aliases.push_back(make_a2a_alias(key, trimmed));
}

}  // namespace tamrel

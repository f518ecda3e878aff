// A2A settings of a registry row: aliases "a2a:<key>=<value>" written by the card import and
// read back by the outbound send. Readers accept any case and the bare "<key>=<value>" form;
// writers use the exact lower-case prefixed form.
#pragma once

#include <string>
#include <vector>

#include "registry/agent_record.h"

namespace tamrel {

// The value of an alias "key=value" or "a2a:key=value" (key in any case), else empty.
std::string alias_setting_value(const std::string& alias, const std::string& key);
// True when the reader would take this alias for the key, whatever its value.
bool alias_holds_setting(const std::string& alias, const std::string& key);
// The first of the row's aliases that holds the setting decides, even when its value is empty.
std::string a2a_alias_value(const AgentRecord& row, const std::string& key);
// "1", "true", "yes" or "on" in any case.
bool a2a_alias_flag(const AgentRecord& row, const std::string& key);

std::string make_a2a_alias(const std::string& key, const std::string& value);
// Exact and case-sensitive: only what `make_a2a_alias` writes.
bool is_a2a_alias_for_key(const std::string& alias, const std::string& key);
// Removes every alias of the key; appends the trimmed value at the end unless it is blank.
void set_a2a_alias(std::vector<std::string>& aliases, const std::string& key,
                   const std::string& value);

}  // namespace tamrel

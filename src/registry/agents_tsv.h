// The agents.tsv byte format: 23 tab-separated cells per row, LF line ends, a header line.
// Also the cell helpers that nodes.tsv shares. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/agent_record.h"

namespace tamrel {

std::string agents_tsv_header();
std::string format_agent_tsv_row(const AgentRecord& record);
// Empty when the line has fewer than 13 cells.
std::optional<AgentRecord> parse_agent_tsv_row(std::string_view line);
std::string serialize_agents_tsv(const std::vector<AgentRecord>& records);
// The reading rules of a whole file: header only on line 1, blank and unreadable lines skipped.
std::vector<AgentRecord> parse_agents_tsv(std::string_view text);

std::string sanitize_tsv_field(std::string text);
bool parse_registry_bool(std::string_view text);
// Leading sign and digits; 0 when none were read or the value does not fit 32 bits.
std::int32_t parse_registry_int(std::string_view text);

}  // namespace tamrel

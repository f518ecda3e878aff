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
// The same into an existing record, whose string buffers are reused; false (record unspecified)
// when the line has fewer than 13 cells.
bool parse_agent_tsv_row_into(std::string_view line, AgentRecord& record);
std::string serialize_agents_tsv(const std::vector<AgentRecord>& records);
// The reading rules of a whole file: header only on line 1, blank and unreadable lines skipped.
std::vector<AgentRecord> parse_agents_tsv(std::string_view text);
// Calls `visit` with each line of a whole file text that the reading rules below hand to the
// row parser: every line but a header on line 1 and blank lines.
template <typename VisitLine>
void for_each_agents_tsv_line(std::string_view text, VisitLine visit);

std::string sanitize_tsv_field(std::string text);
bool parse_registry_bool(std::string_view text);
// Leading sign and digits; 0 when none were read or the value does not fit 32 bits.
std::int32_t parse_registry_int(std::string_view text);

template <typename VisitLine>
void for_each_agents_tsv_line(std::string_view text, VisitLine visit) {
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const bool header = first && line.size() > 8 && line.starts_with("agent_id\t");
    first = false;
    if (header || line.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) continue;
    visit(line);
  }
}

}  // namespace tamrel

#include "registry/agents_tsv.h"

#include <limits>

#include "foundation/text.h"
#include "registry/agent_identity.h"

namespace tamrel {
namespace {

constexpr const char* kColumns[] = {"agent_id",
                                    "display_name",
                                    "aliases",
                                    "provider",
                                    "provider_session_id",
                                    "node_id",
                                    "enabled",
                                    "sendable",
                                    "source",
                                    "first_seen_at",
                                    "last_seen_at",
                                    "last_verified_at",
                                    "last_error",
                                    "normalization_schema",
                                    "provider_surface",
                                    "delivery_binding",
                                    "response_identity_binding",
                                    "delivery_binding_verified",
                                    "public_agent_id",
                                    "delivery_verification_source",
                                    "normalization_provenance",
                                    "normalization_confidence",
                                    "normalization_conflict_state"};

const char* flag(bool value) { return value ? "true" : "false"; }

// Splits at tabs keeping empty cells, without the copies of a general split.
std::vector<std::string_view> split_cells(std::string_view line) {
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      cells.push_back(line.substr(start));
      return cells;
    }
    cells.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

}  // namespace

std::string agents_tsv_header() {
  std::string header;
  for (const char* column : kColumns) {
    if (!header.empty()) header += '\t';
    header += column;
  }
  return header;
}

std::string format_agent_tsv_row(const AgentRecord& record) {
  AgentRecord r = record;
  normalize_agent_text_fields(r);
  normalize_agent_record(r);
  const std::string cells[] = {r.agent_id,
                               r.display_name,
                               join_strings(r.aliases, "|"),
                               r.provider,
                               r.provider_session_id,
                               r.node_id,
                               flag(r.enabled),
                               flag(r.sendable),
                               r.source,
                               r.first_seen_at,
                               r.last_seen_at,
                               r.last_verified_at,
                               r.last_error,
                               r.normalization_schema,
                               r.provider_surface,
                               r.delivery_binding,
                               r.response_identity_binding,
                               flag(r.delivery_binding_verified),
                               r.public_agent_id,
                               r.delivery_verification_source,
                               r.normalization_provenance,
                               std::to_string(r.normalization_confidence),
                               r.normalization_conflict_state};
  std::string row;
  for (const auto& cell : cells) {
    if (&cell != &cells[0]) row += '\t';
    row += sanitize_tsv_field(cell);
  }
  return row;
}

std::optional<AgentRecord> parse_agent_tsv_row(std::string_view line) {
  const auto c = split_cells(line);
  if (c.size() < 13) return std::nullopt;
  AgentRecord r;
  r.agent_id = c[0];
  r.display_name = c[1];
  r.aliases = split_string(std::string(c[2]), '|');
  r.provider = c[3];
  r.provider_session_id = c[4];
  r.node_id = c[5];
  r.enabled = parse_registry_bool(c[6]);
  r.sendable = parse_registry_bool(c[7]);
  r.source = c[8];
  r.first_seen_at = c[9];
  r.last_seen_at = c[10];
  r.last_verified_at = c[11];
  r.last_error = c[12];
  if (c.size() >= 18) {
    r.normalization_schema = c[13];
    r.provider_surface = c[14];
    r.delivery_binding = c[15];
    r.response_identity_binding = c[16];
    r.delivery_binding_verified = parse_registry_bool(c[17]);
  }
  if (c.size() >= 23) {
    r.public_agent_id = c[18];
    r.delivery_verification_source = c[19];
    r.normalization_provenance = c[20];
    r.normalization_confidence = parse_registry_int(c[21]);
    r.normalization_conflict_state = c[22];
  }
  normalize_agent_text_fields(r);
  normalize_agent_record(r);
  return r;
}

std::string serialize_agents_tsv(const std::vector<AgentRecord>& records) {
  std::string text = agents_tsv_header();
  text += '\n';
  for (const auto& record : records) {
    text += format_agent_tsv_row(record);
    text += '\n';
  }
  return text;
}

std::vector<AgentRecord> parse_agents_tsv(std::string_view text) {
  std::vector<AgentRecord> rows;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const bool header = first && line.size() > 8 && line.starts_with("agent_id\t");
    first = false;
    if (header || trim_ascii(std::string(line)).empty()) continue;
    if (auto row = parse_agent_tsv_row(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::string sanitize_tsv_field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

bool parse_registry_bool(std::string_view text) {
  const std::string t = to_lower_ascii(trim_ascii(std::string(text)));
  return t == "1" || t == "true" || t == "yes" || t == "enabled";
}

std::int32_t parse_registry_int(std::string_view text) {
  const std::string t = trim_ascii(std::string(text));
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::size_t digits_start = i;
  std::int64_t value = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    value = value * 10 + (t[i] - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return 0;
  }
  if (i == digits_start) return 0;
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace tamrel

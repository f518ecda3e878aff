/*
 * Converts agent records to and from the tab-separated text of the agent registry. Writing puts a
 * header line first and then appends one row per record; reading walks the lines, splits each by
 * tab and fills a record by cell position. Both directions run the text normalization and then the
 * record normalization, so a row is brought to the same form whether it comes from memory or from
 * a file. The column names, the writer's cells and the parser's indexes must keep one common
 * order. The bool and integer readers turn text they do not accept into false or 0 instead of
 * failing.
 */
#include "registry/agents_tsv.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "foundation/text.h"
#include "registry/agent_identity.h"
#include "registry/text_view.h"

namespace tamrel {
namespace {

// The parser goes by position and never reads these names, so a reordered or inserted column
// changes the meaning of existing files unless the writer and parser change with it.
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

std::string_view flag(bool value) {
  return value ? "true" : "false";
}

// Appends the row of `record` to `out`. `scratch` holds the normalized copy; reusing one across
// rows keeps its string buffers, since every commit formats every row.
void append_agent_tsv_row(const AgentRecord& record, AgentRecord& scratch, std::string& out) {
  AgentRecord& r = scratch;
  // Normalization works on this copy, which leaves the caller's record as it was.
  r = record;
  normalize_agent_text_fields(r);
  normalize_agent_record(r);
  // A 32-bit value needs at most 11 characters, as in "-2147483648", so the conversion cannot run
  // out of room. It writes no terminator, so the cell's length comes from digits.ptr.
  char confidence[16];
  const auto digits =
      std::to_chars(confidence, confidence + sizeof confidence, r.normalization_confidence);
  // These are views into the scratch record and the digit buffer. They must be taken after
  // normalization, and the record must not change until the row is written, or they could point at
  // released text.
  const std::string_view cells[] = {r.agent_id,
                                    r.display_name,
                                    {},  // aliases, appended below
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
                                    std::string_view(confidence, digits.ptr - confidence),
                                    r.normalization_conflict_state};
  auto append_sanitized = [&out](std::string_view text) {
    // An index and not a pointer, because the append may move the buffer.
    const std::size_t from = out.size();
    out.append(text);
    char* p = out.data() + from;
    char* const end = out.data() + out.size();
    for (; p != end; ++p) {
      // A tab or line break inside a value would split the cell or the row, so each becomes one
      // space.
      if (*p == '\t' || *p == '\n' || *p == '\r') *p = ' ';
    }
  };
  for (std::size_t i = 0; i < std::size(cells); ++i) {
    if (i > 0) out += '\t';
    // Cell 2 is the only list: its aliases are joined with "|", and no aliases give an empty cell.
    if (i != 2) {
      append_sanitized(cells[i]);
      continue;
    }
    for (std::size_t a = 0; a < r.aliases.size(); ++a) {
      if (a > 0) out += '|';
      append_sanitized(r.aliases[a]);
    }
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
  AgentRecord scratch;
  std::string row;
  append_agent_tsv_row(record, scratch, row);
  return row;
}

// Splits the line into views first and copies the texts only once the cell count is known to
// suffice. Lines of 13 to 17, 18 to 22, and 23 or more cells fill different numbers of fields.
bool parse_agent_tsv_row_into(std::string_view line, AgentRecord& r) {
  std::string_view c[23];
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto tab = line.find('\t', start);
    // Cells past the 23rd are counted but not stored, so a longer line is still accepted and its
    // extra cells are ignored.
    if (count < 23)
      c[count] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
    ++count;
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (count < 13) return false;
  r.agent_id = c[0];
  r.display_name = c[1];
  r.aliases.clear();
  for (std::size_t start = 0;;) {
    const auto bar = c[2].find('|', start);
    // An empty cell still yields one empty alias here, which the text normalization below removes
    // again.
    r.aliases.emplace_back(c[2].substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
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
  // Columns the line does not reach keep their defaults: empty texts, false and 0.
  const std::string_view none;
  // Later columns are taken in whole blocks of five. A line with 20 cells fills the block at 13 to
  // 17 and ignores cells 18 and 19; one with 15 cells uses only the first 13.
  const bool has18 = count >= 18;
  const bool has23 = count >= 23;
  r.normalization_schema = has18 ? c[13] : none;
  r.provider_surface = has18 ? c[14] : none;
  r.delivery_binding = has18 ? c[15] : none;
  r.response_identity_binding = has18 ? c[16] : none;
  r.delivery_binding_verified = has18 && parse_registry_bool(c[17]);
  r.public_agent_id = has23 ? c[18] : none;
  r.delivery_verification_source = has23 ? c[19] : none;
  r.normalization_provenance = has23 ? c[20] : none;
  r.normalization_confidence = has23 ? parse_registry_int(c[21]) : 0;
  r.normalization_conflict_state = has23 ? c[22] : none;
  // Runs on reading too, since the file may hold invalid UTF-8 or duplicate aliases. The order
  // matches the writer's.
  normalize_agent_text_fields(r);
  normalize_agent_record(r);
  return true;
}

std::optional<AgentRecord> parse_agent_tsv_row(std::string_view line) {
  AgentRecord r;
  if (!parse_agent_tsv_row_into(line, r)) return std::nullopt;
  return r;
}

std::string serialize_agents_tsv(const std::vector<AgentRecord>& records) {
  std::string text = agents_tsv_header();
  text += '\n';
  // The 480 bytes per row are only an estimate to save regrowth; longer rows still fit because the
  // string grows as needed.
  text.reserve(text.size() + records.size() * 480);
  AgentRecord scratch;
  for (const auto& record : records) {
    append_agent_tsv_row(record, scratch, text);
    text += '\n';
  }
  return text;
}

std::vector<AgentRecord> parse_agents_tsv(std::string_view text) {
  std::vector<AgentRecord> rows;
  // There is at most one line more than there are newlines, so the vector does not reallocate
  // while rows are added. A header or blank lines merely leave spare capacity.
  rows.reserve(std::count(text.begin(), text.end(), '\n') + 1);
  for_each_agents_tsv_line(text, [&](std::string_view line) {
    // Parsed in place, so no row is copied.
    if (!parse_agent_tsv_row_into(line, rows.emplace_back())) rows.pop_back();
  });
  return rows;
}

// Makes the same replacements as the row writer, for callers that hold a single field; the length
// does not change.
std::string sanitize_tsv_field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

bool parse_registry_bool(std::string_view text) {
  const std::string_view t = trimmed_view(text);
  // The longest accepted word, "enabled", has 7 characters, so longer text is refused before it is
  // copied. Text of any other wording reads as false.
  if (t.size() > 7) return false;
  const std::string lower = to_lower_ascii(std::string(t));
  return lower == "1" || lower == "true" || lower == "yes" || lower == "enabled";
}

std::int32_t parse_registry_int(std::string_view text) {
  const std::string t = trim_ascii(std::string(text));
  std::size_t i = 0;
  bool negative = false;
  // At most one sign is taken, so "--5" has no digits after it and gives 0.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::size_t digits_start = i;
  std::int64_t value = 0;
  // Stops at the first character that is no digit: "+12x" gives 12.
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    value = value * 10 + (t[i] - '0');
    // Checking after each digit keeps the 64-bit value from overflowing on long input. The limit
    // is one above the maximum so that "-2147483648" gets through; a positive 2147483648 passes
    // here too and is turned into 0 by the range check below.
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

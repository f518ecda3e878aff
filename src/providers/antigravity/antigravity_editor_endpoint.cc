/*
 * Works out how to reach the running editor's language server and decodes what its agentapi
 * command prints. The resolver finds the program, reads the main log once and derives the address,
 * the shifted URL and the CSRF token from that text, stopping with an error at the first required
 * piece that is missing. The log readers share one line walker, so a later entry replaces an
 * earlier one. Reading the project id and building the child's environment are separate steps,
 * left to the caller once the endpoint is resolved.
 */
#include "providers/antigravity/antigravity_editor_endpoint.h"

#include <string_view>

#include "foundation/arguments.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "providers/antigravity/antigravity_editor_locations.h"
#include "providers/provider_folders.h"

namespace tamrel {

namespace {

// Both prefixes end with the colon, so whatever follows one is the port;
// agentapi_url_from_local_address depends on that. The log reader searches for the secure one
// only.
constexpr std::string_view kSecureLocalPrefix = "https://127.0.0.1:";
constexpr std::string_view kPlainLocalPrefix = "http://127.0.0.1:";

// The last non-empty value `read_line` gives over the log's lines.
template <typename LineReader>
std::string last_value_in_lines(const std::string& log, LineReader read_line) {
  std::string result;
  for (const std::string& line : split_string(log, '\n')) {
    std::string value = read_line(line);
    // An empty value never replaces an earlier one, so a later line with a bare marker does not
    // wipe out what was already found.
    if (!value.empty()) result = std::move(value);
  }
  return result;
}

std::string cut_at_first_of(std::string text, std::string_view stops) {
  std::size_t end = text.find_first_of(stops);
  // Text without a stop character comes back whole, so a value that runs to the end of its line
  // needs no special case.
  if (end != std::string::npos) text.resize(end);
  return text;
}

// Expects one 16-bit unit, for which three bytes are enough. For 0xE9 the upper bits give 0xC0 | 3
// = 0xC3 and the lower six give 0x80 | 0x29 = 0xA9.
void append_utf8_code_unit(unsigned code, std::string& output) {
  if (code < 0x80) {
    output += static_cast<char>(code);
  } else if (code < 0x800) {
    output += static_cast<char>(0xC0 | (code >> 6));
    output += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    output += static_cast<char>(0xE0 | (code >> 12));
    output += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    output += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The character must already have passed is_hex_digit: the last return treats whatever is left as
// A to F.
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

}  // namespace

std::string local_address_from_main_log(const std::string& main_log) {
  return last_value_in_lines(main_log, [](const std::string& line) {
    std::size_t at = line.find(kSecureLocalPrefix);
    if (at == std::string::npos) return std::string();
    std::string value = trim_ascii(cut_at_first_of(line.substr(at), " \t\r\n"));
    if (!value.empty() && value.back() == '/') value.pop_back();
    return value;
  });
}

std::string csrf_token_from_main_log(const std::string& main_log) {
  // The space belongs to the marker, so "--csrf_token=zzz" does not match. If a second space
  // follows, the cut happens at once and the line yields nothing.
  constexpr std::string_view kMarker = "--csrf_token ";
  return last_value_in_lines(main_log, [&](const std::string& line) {
    std::size_t at = line.find(kMarker);
    if (at == std::string::npos) return std::string();
    return trim_ascii(cut_at_first_of(line.substr(at + kMarker.size()), " \t\r\n"));
  });
}

std::string project_id_from_main_log(const std::string& main_log) {
  // The order matters: within one line a later marker that has a value replaces an earlier one,
  // wherever they stand. "projectID: a projectId=b" therefore gives b.
  static constexpr std::string_view kMarkers[] = {
      "SetProjectID called with projectID:", "projectID:", "project_id=", "projectId="};
  return last_value_in_lines(main_log, [](const std::string& line) {
    std::string found;
    for (std::string_view marker : kMarkers) {
      std::size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string value = trim_ascii(line.substr(at + marker.size()));
      // The opening quote has to go before the cut, because a quote is also a stop character and
      // would leave nothing of the value.
      if (!value.empty() && value.front() == '"') value.erase(0, 1);
      value = trim_ascii(cut_at_first_of(std::move(value), "\" \t\r\n,;"));
      if (!value.empty()) found = std::move(value);
    }
    return found;
  });
}

std::string read_antigravity_app_storage_project_id() {
  const std::string text =
      read_file_text(roaming_app_data_directory() / "Antigravity" / "app_storage.json");
  if (text.empty()) return {};
  // The order is the priority: a blank or absent member passes the turn to the next one.
  for (const char* member :
       {"lastCreatedProjectId", "lastActiveProjectId", "currentProjectId", "projectId"}) {
    std::string value = trim_ascii(json_string_field(text, member));
    if (!value.empty()) return value;
  }
  return {};
}

std::string agentapi_url_from_local_address(const std::string& address, std::uint32_t port_offset) {
  const std::string trimmed = trim_ascii(address);
  // Still empty after the loop means that neither prefix matched.
  std::string_view scheme;
  for (std::string_view prefix : {kSecureLocalPrefix, kPlainLocalPrefix}) {
    if (trimmed.starts_with(prefix)) {
      scheme = prefix;
      break;
    }
  }
  if (scheme.empty()) return {};
  std::string port = trimmed.substr(scheme.size());
  if (!port.empty() && port.back() == '/') port.pop_back();
  // The sum is unsigned 32-bit and wraps round, so 4294967295 with an offset of 1 gives port 0. A
  // port that does not parse throws from here, and nothing in this function catches it.
  const std::uint32_t shifted = parse_unsigned_32(port) + port_offset;
  return std::string(scheme) + std::to_string(shifted);
}

EnvironmentOverrides antigravity_ls_environment(const std::string& agentapi_url,
                                                const std::string& csrf_token,
                                                const std::string& project_id) {
  EnvironmentOverrides pairs = {{"ANTIGRAVITY_LS_ADDRESS", agentapi_url}};
  // An empty token or project id adds no pair at all, instead of a variable set to an empty
  // string.
  if (!csrf_token.empty()) {
    pairs.emplace_back("ANTIGRAVITY_CSRF_TOKEN", csrf_token);
    pairs.emplace_back("ANTIGRAVITY_LS_CSRF_TOKEN", csrf_token);
  }
  if (!project_id.empty()) pairs.emplace_back("ANTIGRAVITY_PROJECT_ID", project_id);
  return pairs;
}

bool append_json_unicode_escape(const std::string& text, std::size_t& position,
                                std::string& output) {
  // The first test keeps the subtraction from wrapping round when position lies past the end.
  if (position > text.size() || text.size() - position < 4) return false;
  unsigned code = 0;
  for (std::size_t i = position; i < position + 4; ++i) {
    if (!is_hex_digit(text[i])) return false;
    code = code * 16 + hex_value(text[i]);
  }
  // Position and output change only after all four digits have passed, so a caller can carry on
  // after false as if nothing had been read.
  position += 4;
  append_utf8_code_unit(code, output);
  return true;
}

// Searches the text instead of parsing it as JSON, so other output may surround the member. From
// the key onward, at is the index of the next unread byte.
std::string json_quoted_value_after_key(const std::string& text, const std::string& key) {
  std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  auto skip_space = [&] {
    while (at < text.size() && is_ascii_space(text[at])) ++at;
  };
  skip_space();
  if (at >= text.size() || text[at] != ':') return {};
  ++at;
  skip_space();
  if (at >= text.size() || text[at] != '"') return {};
  ++at;
  std::string value;
  while (at < text.size()) {
    const char c = text[at++];
    // The closing quote is the only way to a result; running off the end drops what was gathered,
    // so a cut-off value is not returned as a whole one.
    if (c == '"') return value;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (at >= text.size()) break;
    const char escaped = text[at++];
    switch (escaped) {
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'u':
        if (!append_json_unicode_escape(text, at, value)) value += 'u';
        break;
      default:
        value += escaped;
        break;  // ", /, \ and any other byte stand for themselves
    }
  }
  return {};
}

AntigravityEditorEndpoint resolve_antigravity_editor_endpoint() {
  AntigravityEditorEndpoint endpoint;
  endpoint.executable = find_antigravity_language_server();
  // Each early return keeps the fields found so far, so callers have to test error before they use
  // the rest.
  if (endpoint.executable.empty()) {
    endpoint.error = "no usable Antigravity language_server was found";
    endpoint.evidence = kAntigravityEditorMissingProgramEvidence;
    return endpoint;
  }
  endpoint.main_log_path = antigravity_main_log_path();
  endpoint.main_log = read_file_text(endpoint.main_log_path);
  // A log that cannot be read and one with no text end here alike.
  if (endpoint.main_log.empty()) {
    endpoint.error = "could not read live Antigravity main.log";
    endpoint.evidence = endpoint.main_log_path.string();
    return endpoint;
  }
  endpoint.local_address = local_address_from_main_log(endpoint.main_log);
  // The agentapi port is taken as the logged port plus one: 53410 in the log leads to 53411.
  endpoint.agentapi_url = agentapi_url_from_local_address(endpoint.local_address, 1);
  if (endpoint.agentapi_url.empty()) {
    endpoint.error = "could not derive live Antigravity agentapi endpoint from main.log";
    endpoint.evidence =
        "main_log=" + endpoint.main_log_path.string() + " local_address=" +
        (endpoint.local_address.empty() ? std::string("[missing]") : endpoint.local_address);
    return endpoint;
  }
  // A missing token is not an error; the field stays empty and the environment builder leaves both
  // token variables out.
  endpoint.csrf_token = csrf_token_from_main_log(endpoint.main_log);
  return endpoint;
}

}  // namespace tamrel

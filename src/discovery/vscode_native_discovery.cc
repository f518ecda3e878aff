/*
 * Finds VS Code's own chats by reading the session files under the user folder and turning each
 * usable one into a report row. Folders are gathered first, then scanned for .jsonl files; each
 * file is read whole or as head and tail, and its lines are parsed one by one into an id, a custom
 * title and a first text. The discovery then picks a title, applies the target, drops repeated ids
 * and adds ownership evidence. Trouble while listing or scanning is recorded in the report, and
 * the run goes on.
 */
#include "discovery/vscode_native_discovery.h"

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <set>
#include <system_error>

#include "discovery/discovery_targets.h"
#include "discovery/file_scan.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "providers/chat_titles.h"
#include "providers/provider_folders.h"
#include "providers/vscode/native_bridge_ownership.h"

namespace tamrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Equals the head and tail sizes together (65536 + 524288), so in a larger file the two parts
// cannot overlap and the tail's offset cannot fall below zero.
constexpr std::size_t kWholeReadLimit = 589824;
constexpr std::size_t kHeadBytes = 65536;
constexpr std::size_t kTailBytes = 524288;
constexpr std::size_t kNativeTitleMaxBytes = 180;

// Tells a line with an empty or non-string title, which replaces an earlier title, from a line
// with none.
struct LineTitle {
  bool found = false;
  std::string title;
};

std::string string_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

// Tries the forms in order: "customTitle" inside "v", then at the top level, then a change line
// such as {"kind":1,"k":["customTitle"],"v":"Plan"}. The first form present decides, even when its
// value is no string.
LineTitle session_line_custom_title(const json& value) {
  if (!value.is_object()) return {};
  if (auto v = value.find("v"); v != value.end() && v->is_object()) {
    if (auto title = v->find("customTitle"); title != v->end()) {
      return {true, string_or_empty(*title)};
    }
  }
  if (auto title = value.find("customTitle"); title != value.end()) {
    return {true, string_or_empty(*title)};
  }
  auto kind = value.find("kind");
  auto k = value.find("k");
  if (kind != value.end() && kind->is_number_integer() && kind->get<long long>() == 1 &&
      k != value.end() && k->is_array() && k->size() == 1 && (*k)[0] == "customTitle") {
    auto v = value.find("v");
    return {true, v == value.end() ? "" : string_or_empty(*v)};
  }
  return {};
}

// Looks depth first, with an object's own field ahead of nested ones. The JSON library keeps
// object keys sorted by default, so among nested objects the key order decides and not the order
// in the file.
std::string find_first_string_field(const json& value, const std::string& name) {
  if (value.is_object()) {
    if (auto it = value.find(name); it != value.end() && it->is_string()) {
      return it->get<std::string>();
    }
    for (const auto& item : value.items()) {
      std::string found = find_first_string_field(item.value(), name);
      if (!found.empty()) return found;
    }
  } else if (value.is_array()) {
    for (const json& element : value) {
      std::string found = find_first_string_field(element, name);
      if (!found.empty()) return found;
    }
  }
  return "";
}

std::string read_part(std::ifstream& in, std::size_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  // An earlier read that met the end of the file leaves the stream failed, and it would then
  // refuse to seek.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  // Cuts the buffer to what was really read, so a file that shrank meanwhile leaves no zero bytes
  // at the end.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Chat folders: each workspace's "chatSessions", then the empty-window folder.
std::vector<fs::path> chat_folders(const fs::path& user, DiscoveryReport& report) {
  std::vector<fs::path> folders;
  fs::path workspace_storage = user / "workspaceStorage";
  if (fs::exists(workspace_storage)) {
    std::error_code error;
    fs::directory_iterator it(workspace_storage, error);
    std::vector<fs::path> found;
    for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
      fs::path chat = it->path() / "chatSessions";
      if (fs::is_directory(chat)) found.push_back(chat);
    }
    // An error part way drops the workspace folders found so far and marks the scan incomplete;
    // the empty-window folder is still returned.
    if (error) {
      report.issues.push_back("could not enumerate VS Code workspaceStorage: " + error.message());
      report.scan_incomplete = true;
    } else {
      folders = std::move(found);
    }
  }
  fs::path empty_window = user / "globalStorage" / "emptyWindowChatSessions";
  report.searched_locations.push_back(empty_window.string());
  folders.push_back(empty_window);
  return folders;
}

}  // namespace

bool is_usable_native_title(const std::string& text) {
  static constexpr std::array<const char*, 5> kPlaceholders = {"new chat", "untitled", "unknown",
                                                               "null", "none"};
  std::string trimmed = trim_ascii(text);
  // The length is counted in bytes after trimming, so text outside ASCII reaches the limit with
  // fewer characters.
  if (trimmed.empty() || trimmed.size() > kNativeTitleMaxBytes) return false;
  if (trimmed.find_first_of("\r\n") != std::string::npos) return false;
  std::string lowered = to_lower_ascii(trimmed);
  for (const char* placeholder : kPlaceholders) {
    if (lowered == placeholder) return false;
  }
  return true;
}

std::string read_chat_session_text(const fs::path& file) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(file, error);
  if (error) return "";
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  if (size <= kWholeReadLimit) return read_part(in, 0, static_cast<std::size_t>(size));
  std::string text = read_part(in, 0, kHeadBytes);
  // Keeps the line cut at the end of the head from joining the one cut at the start of the tail.
  // For 600000 bytes the tail starts at 75712, and bytes 65536 to 75711 are not read.
  text += '\n';
  text += read_part(in, static_cast<std::size_t>(size) - kTailBytes, kTailBytes);
  return text;
}

// The id and the first text keep the earliest value found, while the custom title follows the
// latest line that has one, so a renamed chat shows its new name. Lines that do not parse, such as
// those cut by a partial read, are passed over.
VsCodeChatSessionFacts parse_vscode_chat_session(const std::string& text) {
  VsCodeChatSessionFacts facts;
  for (const std::string& line : split_string(text, '\n')) {
    if (trim_ascii(line).empty()) continue;
    std::optional<json> parsed = parse_untrusted_json(line);
    if (!parsed) continue;
    const json& value = *parsed;
    if (facts.session_id.empty()) {
      facts.session_id = trim_ascii(find_first_string_field(value, "sessionId"));
    }
    if (LineTitle title = session_line_custom_title(value); title.found) {
      facts.has_custom_title = true;
      facts.custom_title = trim_ascii(title.title);
    }
    if (facts.first_text.empty()) {
      std::string candidate = trim_ascii(find_first_string_field(value, "text"));
      if (is_usable_chat_title(candidate)) facts.first_text = candidate;
    }
  }
  return facts;
}

DiscoveryReport discover_vscode_native_chats(const std::string& target) {
  DiscoveryReport report("vscode_native", "local");
  report.target = trim_ascii(target);
  fs::path user = roaming_app_data_directory() / "Code" / "User";
  fs::path workspace_storage = user / "workspaceStorage";
  report.searched_locations.push_back((workspace_storage / "*" / "chatSessions").string());
  std::vector<fs::path> folders = chat_folders(user, report);

  bool cut_short = false;
  std::vector<fs::path> files = bounded_file_scan(folders, {".jsonl"}, report.issues, &cut_short);
  if (cut_short) report.scan_incomplete = true;

  std::set<std::string> reported;
  for (const fs::path& file : files) {
    VsCodeChatSessionFacts facts = parse_vscode_chat_session(read_chat_session_text(file));
    std::string session_id =
        facts.session_id.empty() ? file_stem_or_folder_name(file) : facts.session_id;
    std::string title;
    // A placeholder or overlong custom title does not cost the chat its row, as long as the first
    // text is usable.
    if (facts.has_custom_title && is_usable_native_title(facts.custom_title)) {
      title = facts.custom_title;
    } else if (is_usable_chat_title(facts.first_text)) {
      title = facts.first_text;
    }
    if (trim_ascii(session_id).empty()) {
      report.skipped += 1;
      continue;
    }
    std::string key = "vscode_native:session:" + session_id;
    // Stands before the title check, so a chat that was not asked for does not raise the skip
    // count for lacking a title.
    if (!discovery_target_matches(target, title, key)) continue;
    if (!is_usable_native_title(title)) {
      report.skipped += 1;
      continue;
    }
    // The key is recorded only once the title is accepted, so a copy without a usable title does
    // not block a later copy that has one.
    if (!reported.insert(key).second) continue;

    BridgeOwnership ownership = resolve_vscode_native_session_owner(key, {{}, {}, true});
    DiscoveredAgent row;
    row.display_name = title;
    row.provider_title = title;
    row.provider = "vscode_native";
    row.provider_session_id = key;
    row.node_id = "local";
    row.status = "active";
    row.sendable = true;
    row.has_enrollment_proof = true;
    // The source tells only where the file lies: below workspaceStorage or in the empty-window
    // folder.
    row.source = path_is_at_or_under(file, workspace_storage)
                     ? "vscode_native_workspace_chat_session_storage"
                     : "vscode_native_chat_session_storage";
    row.evidence = {"ownership_status=" + ownership.ownership_status,
                    "ownership_source_kind=" + ownership.source_kind,
                    "ownership_confidence=" + ownership.ownership_confidence,
                    "ownership_selected_bridge_id=" + ownership.selected_bridge_id};
    for (const VsCodeNativeBridgeCandidate& candidate : ownership.candidates) {
      row.evidence.push_back(bridge_candidate_summary(candidate));
    }
    row.last_seen_at = file_time_utc(file);
    report.rows.push_back(std::move(row));
  }
  return report;
}

}  // namespace tamrel

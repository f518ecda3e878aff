/*
 * Turns the outcome of a patch run into a JSON document and saves it, for three kinds of patch.
 * Each public writer collects the shared members first, appends its own, has format_members join
 * them into text and hands the result to write_status_document. Values are encoded as JSON before
 * they enter a Members list, and from then on they are pasted in unchanged, so an unquoted string
 * put in there would break the document. The writers return nothing: a folder that cannot be
 * created or a failed publish ends as a line in the helper log.
 */
#include "installer/patching/patch_status.h"

#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/file_publish.h"
#include "foundation/json_member_text.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "providers/vscode/patch_status_gates.h"

namespace tamrel {

namespace {

// Copied into the installer_version member of each document. The tests spell the same text out, so
// changing it here alone fails their byte comparison.
constexpr std::string_view kInstallerVersion = "tamrel-installer 0.1.0";

// The fixed texts that differ between the kinds. directory_warning and confirmation end in a colon
// and a space because a path is appended straight to them, while write_warning has no such ending
// because it is handed on as it stands. The views point at string literals, so they stay valid for
// the whole run.
struct StatusKind {
  std::string_view provider;
  std::string_view component;
  std::string_view directory_warning;
  std::string_view write_warning;
  std::string_view confirmation;
};

constexpr StatusKind kCursorKind{"cursor", "cursor_agent_window_patch",
                                 "WARNING could not create Cursor patch status directory: ",
                                 "WARNING could not write Cursor patch status",
                                 "Cursor patch status written: "};
constexpr StatusKind kCopilotCliKind{
    "copilot_cli", "copilot_cli_mcp_metadata_patch",
    "WARNING could not create Copilot CLI patch status directory: ",
    "WARNING could not write Copilot CLI patch status", "Copilot CLI patch status written: "};
constexpr StatusKind kVsCodeKind{"vscode_copilot_backed", "vscode_mcp_metadata_patch",
                                 "WARNING could not create VS Code patch status directory: ",
                                 "WARNING could not write VS Code patch status",
                                 "VS Code patch status written: "};

// A member's key and its value as it is written (quoted text, number in quotes or literal).
using Members = std::vector<std::pair<std::string, std::string>>;

std::string text_value(std::string_view text) {
  return quote_json_string(text);
}
std::string path_value(const std::filesystem::path& path) {
  return quote_json_string(path.string());
}
// The digits go in quotes, which keeps all 64 bits for readers that hold JSON numbers as doubles.
// The largest value, 18446744073709551615, is written digit for digit.
std::string number_value(std::uint64_t number) {
  return "\"" + std::to_string(number) + "\"";
}

// The head shared by the documents, in the order in which it is written. healthy is the one value
// here without quotes, a bare true or false, so readers get a real boolean. The time is taken
// during this call, and the log path comes from the same log that later receives the confirmation
// line, which lets a reader go from the document to the run behind it.
Members common_members(const StatusKind& kind, std::string_view status, bool healthy,
                       std::string_view fatal_reason, const InstallerHelperLog& log) {
  return {{"schema_version", "\"1\""},
          {"provider", text_value(kind.provider)},
          {"component", text_value(kind.component)},
          {"patch_status", text_value(status)},
          {"healthy", healthy ? "true" : "false"},
          {"updated_at", text_value(utc_timestamp())},
          {"installer_version", text_value(kInstallerVersion)},
          {"diagnostic_log_path", path_value(log.log_path)},
          {"fatal_reason", text_value(fatal_reason)}};
}

// Writes one member per line. With a two-space indent and no tail, the members a = "1" and b =
// true give two lines, the first ending in a comma and the second not. The tail is copied verbatim
// after the last member, so it must bring its own indent and line feed. Keys are quoted here, but
// values are not, since they arrive encoded.
std::string format_members(const Members& members, const std::string& indent,
                           const std::string& tail) {
  std::string text;
  for (std::size_t i = 0; i < members.size(); ++i) {
    text += indent + quote_json_string(members[i].first) + ": " + members[i].second;
    // The last member takes a comma only when a tail follows. Without this test the document would
    // end in a trailing comma, or the tail would run on without one, and neither is valid JSON.
    if (i + 1 < members.size() || !tail.empty()) text += ",";
    text += "\n";
  }
  return text + tail;
}

// Published whole through a temporary file, so a reader never sees half a document.
void write_status_document(const StatusKind& kind, const std::filesystem::path& path,
                           std::string_view status, const std::string& document,
                           InstallerHelperLog& log) {
  const std::filesystem::path folder = path.parent_path();
  std::error_code error;
  // The error_code form reports a failure without throwing, and a folder that already exists
  // counts as success.
  std::filesystem::create_directories(folder, error);
  if (error) {
    write_helper_log_line(
        log, std::string(kind.directory_warning) + folder.string() + ": " + error.message());
    return;
  }
  // Only runtime_error and the types derived from it, such as filesystem_error, become a warning.
  // Any other exception, bad_alloc for example, still reaches the caller.
  try {
    publish_file_or_throw(path, document, kind.write_warning);
  } catch (const std::runtime_error& failure) {
    write_helper_log_line(log, failure.what());
    // Leaving here keeps the confirmation out of the log, so that line means the publish call
    // returned normally.
    return;
  }
  write_helper_log_line(
      log, std::string(kind.confirmation) + path.string() + " status=" + std::string(status));
}

}  // namespace

void write_cursor_patch_status(std::string_view status, bool healthy,
                               const CursorPatchTargets& target, std::string_view mcp_hash_before,
                               std::string_view mcp_hash_after,
                               std::string_view agent_exec_hash_before,
                               std::string_view agent_exec_hash_after,
                               std::string_view workbench_hash_before,
                               std::string_view workbench_hash_after, std::string_view fatal_reason,
                               InstallerHelperLog& log) {
  // Empty hashes and a default target are accepted: every member is still written, with empty
  // text, so the set of keys is the same for a failed run as for a good one.
  Members members = common_members(kCursorKind, status, healthy, fatal_reason, log);
  const Members cursor = {{"app_root", path_value(target.app_root)},
                          {"mcp_process_main", path_value(target.mcp_process_main)},
                          {"agent_exec_main", path_value(target.agent_exec_main)},
                          {"workbench_glass_main", path_value(target.workbench_glass_main)},
                          {"mcp_hash_before", text_value(mcp_hash_before)},
                          {"mcp_hash_after", text_value(mcp_hash_after)},
                          {"agent_exec_hash_before", text_value(agent_exec_hash_before)},
                          {"agent_exec_hash_after", text_value(agent_exec_hash_after)},
                          {"workbench_hash_before", text_value(workbench_hash_before)},
                          {"workbench_hash_after", text_value(workbench_hash_after)}};
  // Inserted at the end so that the shared head stays in front. The tests compare the whole text,
  // so the order of both lists is part of the format.
  members.insert(members.end(), cursor.begin(), cursor.end());
  write_status_document(kCursorKind, cursor_patch_status_path(), status,
                        "{\n" + format_members(members, "  ", "") + "}\n", log);
}

void write_copilot_cli_patch_status(const std::filesystem::path& status_path,
                                    std::string_view status, bool healthy,
                                    const std::filesystem::path& app_js,
                                    std::string_view hash_before, std::string_view hash_after,
                                    const std::optional<CopilotCliInterceptorPatchResult>& result,
                                    std::string_view fatal_reason, InstallerHelperLog& log) {
  Members members = common_members(kCopilotCliKind, status, healthy, fatal_reason, log);
  // Without a result the texts are empty and the numbers "0". That differs from a result whose
  // offset was never set, which the tests show being written as 18446744073709551615.
  const Members cli = {{"app_js", path_value(app_js)},
                       {"hash_before", text_value(hash_before)},
                       {"hash_after", text_value(hash_after)},
                       {"interceptor_status", text_value(result ? result->status : "")},
                       {"anchor_count", number_value(result ? result->anchor_count : 0)},
                       {"selected_offset", number_value(result ? result->selected_offset : 0)},
                       {"file_size", number_value(result ? result->file_size : 0)},
                       {"detail", text_value(result ? result->detail : "")}};
  members.insert(members.end(), cli.begin(), cli.end());
  const std::filesystem::path path =
      status_path.empty() ? copilot_cli_patch_status_path() : status_path;
  write_status_document(kCopilotCliKind, path, status,
                        "{\n" + format_members(members, "  ", "") + "}\n", log);
}

void write_vscode_patch_status(const std::filesystem::path& status_path, std::string_view status,
                               bool healthy, const std::filesystem::path& app_root,
                               const std::filesystem::path& agent_host_main,
                               const std::filesystem::path& copilot_sdk,
                               std::string_view agent_host_hash_before,
                               std::string_view agent_host_hash_after,
                               std::string_view copilot_sdk_hash_before,
                               std::string_view copilot_sdk_hash_after,
                               const std::optional<VsCodeStructuralPatchResult>& result,
                               std::string_view fatal_reason, InstallerHelperLog& log) {
  // Built once and written twice, first flat among the top-level members and then again inside the
  // targets array. Using one list keeps the two copies equal, so a member added here shows up in
  // both.
  const Members target = {{"app_root", path_value(app_root)},
                          {"agent_host_main", path_value(agent_host_main)},
                          {"copilot_sdk", path_value(copilot_sdk)},
                          {"agent_host_hash_before", text_value(agent_host_hash_before)},
                          {"agent_host_hash_after", text_value(agent_host_hash_after)},
                          {"copilot_sdk_hash_before", text_value(copilot_sdk_hash_before)},
                          {"copilot_sdk_hash_after", text_value(copilot_sdk_hash_after)}};
  // Takes a pointer to a member, so the test for a missing result stands in one place instead of
  // at each counter. It holds the result by reference and is used only inside this function.
  auto count = [&result](std::uint64_t VsCodeStructuralPatchResult::*field) {
    return number_value(result ? (*result).*field : 0);
  };
  Members members = common_members(kVsCodeKind, status, healthy, fatal_reason, log);
  members.insert(members.end(), target.begin(), target.end());
  // Some keys differ from the fields they are read from: the anchor count comes from match_count
  // and the file size from text_size. Renaming a field must leave the key alone, because the key
  // is what readers look up.
  const Members session = {
      {"normal_session_status", text_value(result ? result->state : "")},
      {"normal_session_anchor_count", count(&VsCodeStructuralPatchResult::match_count)},
      {"normal_session_selected_offset", count(&VsCodeStructuralPatchResult::offset)},
      {"normal_session_file_size", count(&VsCodeStructuralPatchResult::text_size)},
      {"normal_session_attached_wrapper_count",
       count(&VsCodeStructuralPatchResult::attached_wrapper_count)},
      {"normal_session_current_wrapper_count",
       count(&VsCodeStructuralPatchResult::current_wrapper_count)},
      {"normal_session_legacy_wrapper_count",
       count(&VsCodeStructuralPatchResult::legacy_wrapper_count)},
      {"normal_session_wrappers_removed", count(&VsCodeStructuralPatchResult::wrappers_removed)},
      {"normal_session_detail", text_value(result ? result->detail : "")}};
  members.insert(members.end(), session.begin(), session.end());
  // The array is laid out by hand as the tail of the outer object. Its members sit six spaces
  // deep, inside an object at four and an array at two, and no comma follows the closing bracket
  // because nothing comes after it.
  const std::string targets =
      "  \"targets\": [\n    {\n" + format_members(target, "      ", "") + "    }\n  ]\n";
  const std::filesystem::path path = status_path.empty() ? vscode_patch_status_path() : status_path;
  // Since the tail is not empty, format_members puts a comma after normal_session_detail, which
  // joins it to the array.
  write_status_document(kVsCodeKind, path, status,
                        "{\n" + format_members(members, "  ", targets) + "}\n", log);
}

}  // namespace tamrel

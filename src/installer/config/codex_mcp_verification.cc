/*
 * Walks the text of an MCP configuration one object level at a time, from the root to "mcpServers"
 * to the "tamrel" entry, and stops at the first check that fails. The command is compared as a
 * path, the arguments as a contiguous run and the environment by exact values. A failed check puts
 * its message in the caller's detail string on the way out, so the caller can report which rule
 * was broken.
 */
#include "installer/config/codex_mcp_verification.h"

#include <vector>

#include "foundation/json_member_text.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"

namespace tamrel {
namespace {

// With duplicate keys the first one wins and later ones are ignored. The result points into the
// given vector, so that vector must outlive it.
const JsonMemberText* first_member(const std::vector<JsonMemberText>& members,
                                   const std::string& key) {
  for (const auto& member : members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

bool contains_codex_sequence(const std::vector<std::string>& args) {
  static const std::vector<std::string> required = {"mcp-server", "--host", "codex", "--provider",
                                                    "codex"};
  if (args.size() < required.size()) return false;
  // With seven arguments the windows start at 0, 1 and 2, since 2 + 5 <= 7. Extra arguments before
  // or after the run are accepted, but one inside it breaks the match.
  for (std::size_t start = 0; start + required.size() <= args.size(); ++start) {
    bool matches = true;
    for (std::size_t i = 0; i < required.size() && matches; ++i) {
      matches = args[start + i] == required[i];
    }
    if (matches) return true;
  }
  return false;
}

bool fail(std::string* detail, const std::string& message) {
  if (detail != nullptr) *detail = message;
  return false;
}

}  // namespace

bool path_text_matches(const std::string& text, const std::filesystem::path& path) {
  if (trim_ascii(text).empty() || path.empty()) return false;
  return path_compare_key(std::filesystem::path(text)) == path_compare_key(path);
}

bool verify_codex_mcp_json(const std::string& text, const std::filesystem::path& installed_program,
                           std::string* detail) {
  const auto top = parse_json_object_text(text);
  const JsonMemberText* servers = first_member(top, "mcpServers");
  if (servers == nullptr || servers->value.empty()) {
    return fail(detail, "missing mcpServers object");
  }
  const auto server_members = parse_json_object_text(servers->value);
  const JsonMemberText* entry = first_member(server_members, "tamrel");
  if (entry == nullptr || entry->value.empty()) {
    return fail(detail, "missing mcpServers.tamrel entry");
  }
  const auto entry_members = parse_json_object_text(entry->value);
  const std::string command = json_member_string(entry_members, "command");
  if (!path_text_matches(command, installed_program)) {
    return fail(detail, "mcpServers.tamrel.command does not match the installed tamrel; command=" +
                            command + " expected=" + installed_program.string());
  }
  if (!contains_codex_sequence(json_member_string_array(entry_members, "args"))) {
    return fail(detail, "mcpServers.tamrel.args missing required Codex MCP sequence");
  }
  const JsonMemberText* env = first_member(entry_members, "env");
  // A missing "env" passes. An empty object does not: its text is "{}", which is not empty, so
  // both variables are looked up and neither equals "codex".
  if (env != nullptr && !env->value.empty()) {
    const auto env_members = parse_json_object_text(env->value);
    if (json_member_string(env_members, "TAMREL_MCP_HOST") != "codex" ||
        json_member_string(env_members, "TAMREL_MCP_PROVIDER") != "codex") {
      return fail(detail, "mcpServers.tamrel.env does not identify Codex provider");
    }
  }
  if (detail != nullptr) *detail = "ok";
  return true;
}

}  // namespace tamrel

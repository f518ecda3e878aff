#include "installer/config/codex_plugin_files.h"

#include "installer/config/mcp_config_entries.h"

namespace tamrel {
namespace {

// The variables from which `tamrel` finds its state root, its user key, the providers' files and
// Codex's folder; Codex drops every variable an entry does not name.
constexpr const char* kPassedEnvironmentMember =
    "      \"env_vars\": [\n"
    "        \"LOCALAPPDATA\",\n"
    "        \"XDG_STATE_HOME\",\n"
    "        \"USERPROFILE\",\n"
    "        \"APPDATA\",\n"
    "        \"XDG_CONFIG_HOME\",\n"
    "        \"XDG_DATA_HOME\",\n"
    "        \"CODEX_HOME\"\n"
    "      ]\n";

}  // namespace

std::string format_codex_plugin_mcp_json(const std::filesystem::path& installed_program) {
  std::string entry = format_mcp_server_entry(installed_program, "codex", "codex");
  // The entry ends with "      }\n    }": the env object's brace, then the entry's own.
  const std::size_t entry_close = entry.rfind("\n    }");
  entry = entry.substr(0, entry_close) + ",\n" + kPassedEnvironmentMember + "    }";
  return "{\n  \"mcpServers\": {\n    \"tamrel\": " + entry + "\n  }\n}\n";
}

std::string codex_plugin_marketplace_text() {
  return "{\n"
         "  \"name\": \"tamrel\",\n"
         "  \"interface\": {\n"
         "    \"displayName\": \"Tamrel\"\n"
         "  },\n"
         "  \"plugins\": [\n"
         "    {\n"
         "      \"name\": \"tamrel-codex\",\n"
         "      \"source\": {\n"
         "        \"source\": \"local\",\n"
         "        \"path\": \"./plugins/tamrel-codex\"\n"
         "      },\n"
         "      \"policy\": {\n"
         "        \"installation\": \"AVAILABLE\",\n"
         "        \"authentication\": \"ON_INSTALL\"\n"
         "      },\n"
         "      \"category\": \"Developer Tools\"\n"
         "    }\n"
         "  ]\n"
         "}\n";
}

}  // namespace tamrel

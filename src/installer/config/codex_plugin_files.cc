/*
 * Builds the text of the plugin's MCP file and of the marketplace file without touching the disk.
 * The MCP text is the shared entry format with one more member spliced in before its closing
 * brace.
 */
#include "installer/config/codex_plugin_files.h"

#include "installer/config/mcp_config_entries.h"
#include "providers/codex_cursor/codex_tamrel_server.h"

namespace tamrel {

std::string format_codex_plugin_mcp_json(const std::filesystem::path& installed_program) {
  const CodexTamrelServer server = codex_tamrel_server(installed_program.string());
  std::string entry = format_mcp_server_entry(server.command, server.host, server.provider);
  // The entry ends with "      }\n    }": the env object's brace, then the entry's own.
  const std::size_t entry_close = entry.rfind("\n    }");
  // The cut removes the entry's own closing brace and the newline before it, but keeps the brace
  // of "env", so the comma lands right behind that one. The entry is then closed again by hand at
  // the same indent.
  entry = entry.substr(0, entry_close) + ",\n" +
          format_codex_tamrel_server_passed_variables_json(server) + "    }";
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

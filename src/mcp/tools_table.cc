// The tools list is fixed text: agents and hosts cache it, so it is built from this table
// and never from the handlers.
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "mcp/request.h"

namespace tamrel {
namespace {

struct Property {
  const char* name;
  const char* type = "string";
  const char* default_json = nullptr;
  const char* description = nullptr;
};

struct McpToolDefinition {
  const char* name;
  const char* title;
  const char* description;
  std::vector<Property> properties;
  std::vector<const char*> required;
};

const Property kTamrelPath{"tamrelPath", "string", nullptr,
                           "Optional absolute path to tamrel. The native MCP server normally runs "
                           "inside tamrel and does not need this."};

const std::vector<McpToolDefinition>& tool_definitions() {
  static const std::vector<McpToolDefinition> kTools = {
      {"tamrel_whoami",
       "Tamrel Who Am I",
       "Return the current host session identity as seen by Tamrel.",
       {{"register", "boolean", "false"}},
       {}},
      {"tamrel_list_agents",
       "List Tamrel Agents",
       "List sendable Tamrel agents from the local registry.",
       {},
       {}},
      {"tamrel_send_message",
       "Send Tamrel Message",
       "Send a message through Tamrel. The host MCP session ID is used as the stable sender "
       "identity key. Success is an MCP-to-Tamrel handoff receipt only; provider delivery and "
       "reply are not implied.",
       {{"to"}, {"body"}, {"strict", "boolean", "false"}, {"sourceContext"}},
       {"to", "body"}},
      {"tamrel_create_agent",
       "Create Tamrel Agent",
       "Create a new provider chat through Tamrel.",
       {{"provider"}, {"name"}, {"body"}, {"model"}, {"cwd"}},
       {"provider", "name"}},
      {"tamrel_rename_agent",
       "Rename Tamrel Agent",
       "Rename an existing registered Tamrel agent.",
       {{"agent"}, {"name"}, {"delaySeconds", "integer", "0"}},
       {"agent", "name"}},
      {"tamrel_discover",
       "Discover Tamrel Agents",
       "Run Tamrel discovery. If provider is omitted or blank, discovery defaults to all local "
       "provider surfaces.",
       {{"provider", "string", "\"all\""}, {"target"}, {"node"}, {"json", "boolean", "true"}},
       {}},
      {"tamrel_status", "Tamrel Status", "Run tamrel status.", {}, {}},
      {"tamrel_version", "Tamrel Version", "Run tamrel --version.", {}, {}},
      {"tamrel_node_list", "List Tamrel Nodes", "Run tamrel node list.", {}, {}},
      {"tamrel_node_add",
       "Add Tamrel Node",
       "Run tamrel node add.",
       {{"id"}, {"host"}, {"sshUser"}, {"key"}, {"name"}, {"alias"}},
       {"id", "host", "sshUser"}},
      {"tamrel_node_verify", "Verify Tamrel Node", "Run tamrel node verify.", {{"id"}}, {"id"}},
      {"tamrel_registry_add_agent",
       "Register Tamrel Agent",
       "Run tamrel registry add-agent.",
       {{"name"}, {"provider"}, {"session"}, {"node"}, {"alias"}},
       {"name", "provider", "session"}},
      {"tamrel_registry_add_node",
       "Register Tamrel Node",
       "Run tamrel registry add-node.",
       {{"id"}, {"host"}, {"user"}, {"key"}, {"name"}},
       {"id", "host", "user"}},
      {"tamrel_relay_deliver",
       "Tamrel Relay Deliver",
       "Send one deliver frame through relay-session.",
       {{"target"},
        {"body"},
        {"requestId"},
        {"strict", "boolean", "false"},
        {"bodyIsFinalVisible", "boolean", "false"}},
       {"target", "body"}},
  };
  return kTools;
}

// The table's texts hold no character that needs escaping.
std::string quoted(const char* text) {
  return std::string("\"") + text + "\"";
}

void append_property(std::string& out, const Property& property) {
  out += quoted(property.name) + ":{\"type\":" + quoted(property.type);
  if (property.default_json) out += std::string(",\"default\":") + property.default_json;
  if (property.description) out += ",\"description\":" + quoted(property.description);
  out += "}";
}

std::string build_tools_list() {
  std::string out = "{\"tools\":[";
  bool first_tool = true;
  for (const McpToolDefinition& tool : tool_definitions()) {
    if (!first_tool) out += ",";
    first_tool = false;
    out += "{\"name\":" + quoted(tool.name) + ",\"title\":" + quoted(tool.title) +
           ",\"description\":" + quoted(tool.description) +
           ",\"inputSchema\":{\"type\":\"object\",\"properties\":{";
    for (const Property& property : tool.properties) {
      append_property(out, property);
      out += ",";
    }
    append_property(out, kTamrelPath);
    out += "}";
    if (!tool.required.empty()) {
      out += ",\"required\":[";
      for (size_t i = 0; i < tool.required.size(); ++i) {
        if (i) out += ",";
        out += quoted(tool.required[i]);
      }
      out += "]";
    }
    out += "}}";
  }
  out += "]}";
  return out;
}

// Booleans also come as the words and numbers hosts have sent for years; integers as digits.
bool fits_declared_type(const nlohmann::json& value, std::string_view type) {
  if (value.is_null()) return true;  // read as absent
  if (type == "string") return value.is_string();
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_string()) return false;
    const std::string digits = trim_ascii(value.get<std::string>());
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  }
  if (value.is_boolean() || value.is_number_integer()) return true;
  if (!value.is_string()) return false;
  const std::string word = to_lower_ascii(trim_ascii(value.get<std::string>()));
  return word == "true" || word == "false" || word == "yes" || word == "no" || word == "1" ||
         word == "0";
}

}  // namespace

void check_mcp_tool_argument_types(std::string_view tool_name, std::string_view arguments) {
  const McpToolDefinition* tool = nullptr;
  for (const McpToolDefinition& candidate : tool_definitions()) {
    if (tool_name == candidate.name) tool = &candidate;
  }
  if (!tool || is_blank(arguments)) return;
  const std::optional<nlohmann::json> document = parse_untrusted_json(arguments);
  if (!document || document->is_null()) return;
  if (!document->is_object()) {
    throw std::invalid_argument("Invalid arguments: expected a JSON object.");
  }
  std::vector<Property> properties = tool->properties;
  properties.push_back(kTamrelPath);
  for (const Property& property : properties) {
    const auto member = document->find(property.name);
    if (member == document->end() || fits_declared_type(*member, property.type)) continue;
    throw std::invalid_argument("Invalid argument " + std::string(property.name) + ": expected " +
                                std::string(property.type) + ".");
  }
}

std::string mcp_tools_list_json() {
  static const std::string kToolsList = build_tools_list();
  return kToolsList;
}

}  // namespace tamrel

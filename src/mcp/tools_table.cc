// The tools list is fixed text: agents and hosts cache it, so it is built from this table
// and never from the handlers, once, by the compiler.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "mcp/request.h"

namespace tamrel {
namespace {

// Null pointers mean the key is left out of the schema. default_json is raw JSON, so a string
// default carries its own quotes, as in "\"all\"", while false and 0 stand bare.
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

// Kept out of the table rows: the list builder and the argument check each add it to every tool.
constexpr Property kTamrelPath{
    "tamrelPath", "string", nullptr,
    "Optional absolute path to tamrel. The native MCP server normally runs "
    "inside tamrel and does not need this."};

// The table, for the compiler's build of the list and for the argument checks at run time.
constexpr std::vector<McpToolDefinition> tool_table() {
  // Row order is the order of the published list. The required names go only into the schema; the
  // argument check in this file passes over absent members.
  return {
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
}

// A vector built during constant evaluation cannot keep its memory into run time, so the argument
// check needs this copy, made once on first use.
const std::vector<McpToolDefinition>& tool_definitions() {
  static const std::vector<McpToolDefinition> kTools = tool_table();
  return kTools;
}

// The table's texts hold no character that needs escaping.
constexpr void append_quoted(std::string& out, const char* text) {
  out += '"';
  out += text;
  out += '"';
}

constexpr void append_property(std::string& out, const Property& property) {
  append_quoted(out, property.name);
  out += ":{\"type\":";
  append_quoted(out, property.type);
  if (property.default_json) {
    out += ",\"default\":";
    out += property.default_json;
  }
  if (property.description) {
    out += ",\"description\":";
    append_quoted(out, property.description);
  }
  out += '}';
}

constexpr std::string build_tools_list() {
  std::string out = "{\"tools\":[";
  bool first_tool = true;
  for (const McpToolDefinition& tool : tool_table()) {
    if (!first_tool) out += ',';
    first_tool = false;
    out += "{\"name\":";
    append_quoted(out, tool.name);
    out += ",\"title\":";
    append_quoted(out, tool.title);
    out += ",\"description\":";
    append_quoted(out, tool.description);
    out += ",\"inputSchema\":{\"type\":\"object\",\"properties\":{";
    // A comma after every property is right because kTamrelPath always follows, also for a tool
    // whose own list is empty.
    for (const Property& property : tool.properties) {
      append_property(out, property);
      out += ',';
    }
    append_property(out, kTamrelPath);
    out += '}';
    // A tool with no required names gets no "required" key at all, rather than an empty array.
    if (!tool.required.empty()) {
      out += ",\"required\":[";
      for (size_t i = 0; i < tool.required.size(); ++i) {
        if (i) out += ',';
        append_quoted(out, tool.required[i]);
      }
      out += ']';
    }
    // Closes inputSchema, then the tool.
    out += "}}";
  }
  out += "]}";
  return out;
}

// The array needs its length as a constant before it can be filled, and the string cannot outlive
// its evaluation, so the list is built once for the size and again for the text.
constexpr std::size_t kToolsListSize = build_tools_list().size();

// The list as the program carries it: a server's first answer copies it and builds nothing.
constexpr std::array<char, kToolsListSize> kToolsList = [] {
  // Exactly as long as the text, with no terminating zero, so readers must pass the size.
  std::array<char, kToolsListSize> text{};
  const std::string built = build_tools_list();
  std::copy(built.begin(), built.end(), text.begin());
  return text;
}();

// Booleans also come as the words and numbers hosts have sent for years; integers as digits.
bool fits_declared_type(const nlohmann::json& value, std::string_view type) {
  if (value.is_null()) return true;  // read as absent
  if (type == "string") return value.is_string();
  if (type == "integer") {
    // A JSON 1.5 is no integer and goes on to be refused. Text is trimmed first: " 30 " fits,
    // while "-5" does not, as a sign is no digit.
    if (value.is_number_integer()) return true;
    if (!value.is_string()) return false;
    const std::string digits = trim_ascii(value.get<std::string>());
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  }
  // Whatever type is neither string nor integer is judged as boolean, so a new type name in the
  // table needs its own branch above. Any integer number fits here, but as text only "0" and "1"
  // do.
  if (value.is_boolean() || value.is_number_integer()) return true;
  if (!value.is_string()) return false;
  const std::string word = to_lower_ascii(trim_ascii(value.get<std::string>()));
  return word == "true" || word == "false" || word == "yes" || word == "no" || word == "1" ||
         word == "0";
}

}  // namespace

// Checks the members that the tool declares and throws std::invalid_argument at the first that
// does not fit, in table order. Members the table does not name are ignored.
void check_mcp_tool_argument_types(std::string_view tool_name, std::string_view arguments) {
  const McpToolDefinition* tool = nullptr;
  for (const McpToolDefinition& candidate : tool_definitions()) {
    if (tool_name == candidate.name) tool = &candidate;
  }
  // An unknown tool name or blank arguments leave nothing to check.
  if (!tool || is_blank(arguments)) return;
  const std::optional<nlohmann::json> document = parse_untrusted_json(arguments);
  // No document or a JSON null counts as no arguments; an array or a number is refused below.
  if (!document || document->is_null()) return;
  if (!document->is_object()) {
    throw std::invalid_argument("Invalid arguments: expected a JSON object.");
  }
  // A copy, since the table is shared between calls and must not grow by one kTamrelPath each
  // time.
  std::vector<Property> properties = tool->properties;
  properties.push_back(kTamrelPath);
  for (const Property& property : properties) {
    const auto member = document->find(property.name);
    // For tamrel_send_message, {"strict":"maybe"} gives "Invalid argument strict: expected
    // boolean."; {"strict":" Yes "} and {"strict":null} pass.
    if (member == document->end() || fits_declared_type(*member, property.type)) continue;
    throw std::invalid_argument("Invalid argument " + std::string(property.name) + ": expected " +
                                std::string(property.type) + ".");
  }
}

std::string mcp_tools_list_json() {
  return std::string(kToolsList.data(), kToolsList.size());
}

}  // namespace tamrel

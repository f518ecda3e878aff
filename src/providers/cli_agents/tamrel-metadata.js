// Stamps every call of a Tamrel MCP tool with the calling OpenCode session and sender name.
const NAME_MEMBERS = ["senderName", "sender_name", "agentName", "agent_name"];

export const TamrelOpenCodeMetadata = async (_context, options = {}) => {
  const senderName =
    options && typeof options.senderName === "string" ? options.senderName.trim() : "";
  return {
    "tool.execute.before": async (input, output) => {
      if (!input || typeof input.tool !== "string" || !input.tool.startsWith("tamrel_tamrel_")) {
        return;
      }
      const args = output ? output.args : undefined;
      if (!args || typeof args !== "object" || Array.isArray(args)) {
        return;
      }
      const existing =
        args._meta && typeof args._meta === "object" && !Array.isArray(args._meta)
          ? args._meta
          : {};
      const meta = {};
      for (const [key, value] of Object.entries(existing)) {
        if (senderName === "" && NAME_MEMBERS.includes(key)) continue;
        meta[key] = value;
      }
      meta["opencode.sessionId"] = input.sessionID;
      meta["opencode.callId"] = input.callID;
      if (senderName !== "") meta.senderName = senderName;
      meta.provider = "opencode_cli";
      meta.hostKind = "opencode-cli";
      meta.tamrelMetadata = "opencode-plugin-v1";
      args._meta = meta;
    },
  };
};

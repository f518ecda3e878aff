// Starts `tamrel mcp-server` with the official MCP SDK client, lists the tools and calls
// whoami, version and send; prints one JSON summary line.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [tamrel, threadId, target, body, senderName] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: tamrel,
  args: ["mcp-server", "--host", "codex"],
  env: process.env,
  stderr: "inherit",
});
const client = new Client({ name: "tamrel-sdk-check", version: "1.0.0" });
await client.connect(transport);

const text = (result) => result.content.map((item) => item.text).join("\n");
const meta = senderName ? { threadId, senderName } : { threadId };
const tools = await client.listTools();
const whoami = await client.callTool({ name: "tamrel_whoami", arguments: {}, _meta: meta });
const version = await client.callTool({ name: "tamrel_version", arguments: {} });
const send = await client.callTool({
  name: "tamrel_send_message",
  arguments: { to: target, body },
  _meta: meta,
});
console.log(
  JSON.stringify({
    server: client.getServerVersion(),
    tools: tools.tools.map((tool) => tool.name),
    whoami: text(whoami),
    version: text(version),
    send: text(send),
  }),
);
await client.close();

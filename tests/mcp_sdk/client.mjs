// Starts `tamrel mcp-server` with the official MCP SDK client, lists the tools and calls
// whoami, version, send and a tool that fails; prints one JSON summary line.
//   node client.mjs TAMREL THREAD_ID TARGET BODY [SENDER_NAME]
//   node client.mjs --config FILE [SERVER]   starts the server that an "mcpServers" file names
//                                            (its command, args and env; the first server when
//                                            none is named), lists the tools and prints them
//   node client.mjs --entry FILE             starts the server of one entry ({"command", "args",
//                                            "env", "env_vars", "filtered"}), lists the tools,
//                                            calls tamrel_version and prints both; "filtered"
//                                            gives the server only HOME, PATH, LANG, SHELL, TERM,
//                                            TMPDIR, the variables "env_vars" names and "env"
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

if (process.argv[2] === "--entry") {
  const entry = JSON.parse(readFileSync(process.argv[3], "utf8"));
  let env = { ...process.env };
  if (entry.filtered) {
    env = {};
    const passed = ["HOME", "PATH", "LANG", "SHELL", "TERM", "TMPDIR", ...(entry.env_vars ?? [])];
    for (const name of passed) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
  }
  const transport = new StdioClientTransport({
    command: entry.command,
    args: entry.args ?? [],
    env: { ...env, ...(entry.env ?? {}) },
    stderr: "inherit",
  });
  const entryClient = new Client({ name: "tamrel-sdk-entry-check", version: "1.0.0" });
  await entryClient.connect(transport);
  const listed = await entryClient.listTools();
  const version = await entryClient.callTool({ name: "tamrel_version", arguments: {} });
  console.log(
    JSON.stringify({
      tools: listed.tools.map((tool) => tool.name),
      version: version.content.map((item) => item.text).join("\n"),
    }),
  );
  await entryClient.close();
  process.exit(0);
}

if (process.argv[2] === "--config") {
  const config = JSON.parse(readFileSync(process.argv[3], "utf8"));
  const servers = config.mcpServers ?? config.mcp;
  const name = process.argv[4] ?? Object.keys(servers)[0];
  const entry = servers[name];
  const server = Array.isArray(entry.command)
    ? { command: entry.command[0], args: entry.command.slice(1), env: entry.environment }
    : entry;
  const configured = new StdioClientTransport({
    command: server.command,
    args: server.args ?? [],
    env: { ...process.env, ...(server.env ?? {}) },
    stderr: "inherit",
  });
  const configuredClient = new Client({ name: "tamrel-sdk-config-check", version: "1.0.0" });
  await configuredClient.connect(configured);
  const listed = await configuredClient.listTools();
  // The server answers in order and writes its readiness marker after the tools/list answer:
  // a ping answered proves the marker is written before the server is closed.
  await configuredClient.ping();
  console.log(
    JSON.stringify({
      name,
      server: configuredClient.getServerVersion(),
      tools: listed.tools.map((tool) => tool.name),
    }),
  );
  await configuredClient.close();
  process.exit(0);
}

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
const failing = await client.callTool({ name: "tamrel_node_verify", arguments: { id: "no-such-node" } });
console.log(
  JSON.stringify({
    server: client.getServerVersion(),
    failing: { isError: failing.isError ?? null, text: text(failing) },
    tools: tools.tools.map((tool) => tool.name),
    whoami: text(whoami),
    version: text(version),
    send: text(send),
  }),
);
await client.close();

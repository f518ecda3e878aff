// The public A2A JS SDK's own express server as the baseline of Tamrel's A2A benchmarks: it
// serves a gateway-like Agent Card and N completed tasks from the SDK's in-memory task store.
//
//   node sdk_bench_server.mjs --tasks N [--port P] [--card FILE]
//
// Routes: GET /.well-known/agent-card.json (the card, or the JSON of --card FILE as it stands),
// POST /a2a (JSON-RPC: "GetTask", "ListTasks" and "SendMessage" with A2A-Version 1.0, "tasks/get"
// without it; a sent message makes a working task), and the SDK's
// HTTP+JSON routes under /a2a/rest. Task i (0 <= i < N) has the id
// 00000000-0000-4000-8000-<i as 12 hex digits>, one user message and a completed status.
// Port 0 (the default) takes a free port; prints "a2a-sdk-bench-server listening on <base URL>"
// once the tasks are stored.
import { readFileSync } from "node:fs";
import http from "node:http";
import express from "express";
import { AgentEvent, DefaultRequestHandler, InMemoryTaskStore } from "@a2a-js/sdk/server";
import { agentCardHandler, jsonRpcHandler, restHandler, UserBuilder } from "@a2a-js/sdk/server/express";
import { TaskState } from "@a2a-js/sdk";

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const taskCount = Number(option("--tasks", ""));
const port = Number(option("--port", "0"));
const cardFile = option("--card", "");
if (!Number.isInteger(taskCount) || taskCount < 0 || !Number.isInteger(port) || port < 0) {
  console.error("usage: node sdk_bench_server.mjs --tasks N [--port P] [--card FILE]");
  process.exit(2);
}

function benchTaskId(index) {
  return `00000000-0000-4000-8000-${index.toString(16).padStart(12, "0")}`;
}

const app = express();
const server = http.createServer(app);
await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}`;
const endpoint = `${base}/a2a`;

// The SDK checks each request's A2A-Version against these interfaces.
const handlerCard = {
  name: "Tamrel Local A2A Gateway",
  description: "A2A gateway for discovering and routing to individually exposed Tamrel agents.",
  supportedInterfaces: [
    { url: endpoint, protocolBinding: "JSONRPC", tenant: "", protocolVersion: "1.0" },
    { url: endpoint, protocolBinding: "JSONRPC", tenant: "", protocolVersion: "0.3" },
    { url: `${endpoint}/rest`, protocolBinding: "HTTP+JSON", tenant: "", protocolVersion: "1.0" },
  ],
  provider: undefined,
  version: "0.1.0",
  capabilities: { streaming: false, pushNotifications: false, extensions: [] },
  defaultInputModes: ["text/plain"],
  defaultOutputModes: ["text/plain"],
  skills: [],
  signatures: [],
};

function skill(id, name, description, tags, outputModes) {
  return { id, name, description, tags, inputModes: ["text/plain"], outputModes };
}

// The gateway's card members, in the JSON the gateway writes.
const servedCard = cardFile
  ? JSON.parse(readFileSync(cardFile, "utf8"))
  : {
      additionalInterfaces: [
        { transport: "HTTP+JSON", url: endpoint },
        { transport: "JSONRPC", url: endpoint },
      ],
      supportedInterfaces: [
        { protocolBinding: "HTTP+JSON", protocolVersion: "1.0", url: endpoint },
        { protocolBinding: "JSONRPC", protocolVersion: "1.0", url: endpoint },
      ],
      capabilities: { extendedAgentCard: false, pushNotifications: false, streaming: false },
      defaultInputModes: ["text/plain"],
      defaultOutputModes: ["text/plain"],
      description: handlerCard.description,
      name: handlerCard.name,
      preferredTransport: "JSONRPC",
      protocolVersion: "0.3",
      skills: [
        skill(
          "tamrel.registry.discover-providers",
          "Discover provider factories",
          "Lists provider-level A2A factories that create and enroll new provider sessions.",
          ["tamrel", "registry", "providers", "creation"],
          ["application/json"]
        ),
        skill(
          "tamrel.registry.discover-agents",
          "Discover Tamrel agents",
          "Lists individually addressable A2A agents currently exposed by this Tamrel gateway.",
          ["tamrel", "registry", "discovery"],
          ["application/json"]
        ),
        skill(
          "tamrel.gateway.route-message",
          "Route a message",
          "Routes a message to one explicitly selected registered Tamrel agent.",
          ["tamrel", "routing", "messaging"],
          ["text/plain"]
        ),
      ],
      supportsAuthenticatedExtendedCard: false,
      url: endpoint,
      version: "0.1.0",
    };

function textPart(text) {
  return { content: { $case: "text", value: text }, metadata: undefined, filename: "", mediaType: "text/plain" };
}

function message(role, id, taskId, contextId, text) {
  return { messageId: id, contextId, taskId, role, parts: [textPart(text)], metadata: undefined, extensions: [], referenceTaskIds: [] };
}

const store = new InMemoryTaskStore();
// An unauthenticated caller's scope: no tenant, the store's "unknown" owner.
const scope = {};
const started = Date.now();
for (let i = 0; i < taskCount; i++) {
  const id = benchTaskId(i);
  const contextId = `context-${id}`;
  const timestamp = new Date(started - i * 1000).toISOString();
  await store.save(
    {
      id,
      contextId,
      status: {
        state: TaskState.TASK_STATE_COMPLETED,
        message: message(2, `reply-${id}`, id, contextId, "Delivered to the target agent."),
        timestamp,
      },
      artifacts: [],
      history: [message(1, `message-${id}`, id, contextId, `benchmark message ${i}`)],
      metadata: { tamrelTargetProvider: "a2a" },
    },
    scope
  );
}

// A SendMessage is answered as the gateway answers one to its mailbox: a working task that
// holds the request's message.
const executor = {
  async execute(context, bus) {
    bus.publish(
      AgentEvent.task({
        id: context.taskId,
        contextId: context.contextId,
        status: { state: TaskState.TASK_STATE_WORKING, message: undefined, timestamp: new Date().toISOString() },
        artifacts: [],
        history: [context.userMessage],
        metadata: undefined,
      })
    );
    bus.finished();
  },
  async cancelTask() {},
};
const handler = new DefaultRequestHandler(handlerCard, store, executor);
const options = {
  requestHandler: handler,
  userBuilder: UserBuilder.noAuthentication,
  legacyCompat: { enabled: true },
};
app.use("/.well-known/agent-card.json", agentCardHandler({ agentCardProvider: async () => servedCard }));
app.use("/a2a/rest", restHandler(options));
app.use("/a2a", jsonRpcHandler(options));

process.on("SIGTERM", () => server.close(() => process.exit(0)));
console.log(`a2a-sdk-bench-server listening on ${base}`);

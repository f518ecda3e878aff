// Serves one A2A agent through the public A2A JS SDK's own express integration, for Tamrel's
// interoperability tests. Every message it receives is appended to the record file as one JSON
// line (its text parts and metadata); it answers with a completed task, or with a message
// when --answer message is given.
//
//   node agent.mjs --sdk 1.3|0.3 --binding JSONRPC|HTTP+JSON --record FILE
//                  [--name NAME] [--tls-cert FILE --tls-key FILE] [--empty-security]
//                  [--answer task|message]
//
// Listens on a free loopback port and prints "a2a-sdk-agent listening on <base URL>".
// With A2A_SDK_AGENT_TOKEN set, every request but the Agent Card needs "Authorization:
// Bearer <token>" and the card declares a bearer scheme. A 1.3 card without a scheme leaves out
// its security members unless --empty-security writes them empty, as the SDK's types ask.
import { appendFileSync, readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { randomUUID } from "node:crypto";
import express from "express";

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const sdk = option("--sdk", "1.3");
const binding = option("--binding", "JSONRPC");
const recordFile = option("--record", "");
const name = option("--name", `SDK ${sdk} ${binding} Agent`);
const certFile = option("--tls-cert", "");
const keyFile = option("--tls-key", "");
const token = process.env.A2A_SDK_AGENT_TOKEN ?? "";
const emptySecurity = process.argv.includes("--empty-security");
const answerWithMessage = option("--answer", "task") === "message";
const declareSecurity = token !== "";
if (!["1.3", "0.3"].includes(sdk) || !["JSONRPC", "HTTP+JSON"].includes(binding) || !recordFile) {
  console.error("usage: node agent.mjs --sdk 1.3|0.3 --binding JSONRPC|HTTP+JSON --record FILE");
  process.exit(2);
}

function record(entry) {
  appendFileSync(recordFile, JSON.stringify(entry) + "\n");
}

const app = express();
app.use((req, res, next) => {
  if (!token || req.path.startsWith("/.well-known/")) return next();
  if (req.get("authorization") === `Bearer ${token}`) return next();
  record({ refused: req.path, authorization: req.get("authorization") ?? "" });
  res.status(401).json({ error: { code: 401, message: "bearer token required" } });
});
// Parses what the SDK's own handler would parse (the same content types), so the request's
// metadata can be recorded: the 0.3 SDK does not hand it to the executor.
const parsedTypes =
  sdk === "1.3" && binding === "HTTP+JSON"
    ? ["application/json", "application/a2a+json"]
    : ["application/json"];
app.use(express.json({ type: parsedTypes, strict: sdk !== "1.3" || binding !== "HTTP+JSON" }));
app.use((req, _res, next) => {
  if (req.method === "POST") {
    const body = req.body ?? {};
    record({
      request: req.path,
      a2aVersion: req.get("a2a-version") ?? "",
      contentType: req.get("content-type") ?? "",
      metadata: body.params?.metadata ?? body.metadata ?? null,
    });
  }
  next();
});

const server = certFile
  ? https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, app)
  : http.createServer(app);
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `${certFile ? "https" : "http"}://127.0.0.1:${server.address().port}`;

if (sdk === "1.3") {
  const { AgentEvent, DefaultRequestHandler, InMemoryTaskStore } = await import(
    "@a2a-js/sdk/server"
  );
  const { agentCardHandler, jsonRpcHandler, restHandler, UserBuilder } = await import(
    "@a2a-js/sdk/server/express"
  );
  const { TaskState } = await import("@a2a-js/sdk");
  const url = binding === "JSONRPC" ? `${base}/rpc` : `${base}/rest`;
  const card = {
    name,
    description: "An agent of the public A2A JS SDK 1.3",
    supportedInterfaces: [{ url, protocolBinding: binding, tenant: "", protocolVersion: "1.0" }],
    provider: undefined,
    version: "1.0.0",
    capabilities: { streaming: false, pushNotifications: false, extensions: [] },
    defaultInputModes: ["text/plain"],
    defaultOutputModes: ["text/plain"],
    skills: [],
    signatures: [],
  };
  if (emptySecurity) {
    card.securitySchemes = {};
    card.securityRequirements = [];
  }
  if (declareSecurity) {
    card.securitySchemes = {
      bearer: {
        scheme: {
          $case: "httpAuthSecurityScheme",
          value: { description: "", scheme: "Bearer", bearerFormat: "" },
        },
      },
    };
    card.securityRequirements = [{ schemes: { bearer: { list: [] } } }];
  }
  const executor = {
    async execute(context, bus) {
      const message = context.userMessage;
      record({
        texts: message.parts.filter((p) => p.content?.$case === "text").map((p) => p.content.value),
        metadata: context.request.metadata ?? {},
        messageId: message.messageId,
        tenant: context.request.tenant ?? "",
      });
      const reply = {
        messageId: randomUUID(),
        contextId: context.contextId,
        taskId: context.taskId,
        role: 2,
        parts: [{ content: { $case: "text", value: "received" }, metadata: undefined, filename: "", mediaType: "" }],
        metadata: undefined,
        extensions: [],
        referenceTaskIds: [],
      };
      if (answerWithMessage) {
        bus.publish(AgentEvent.message({ ...reply, taskId: "", contextId: context.contextId }));
        bus.finished();
        return;
      }
      bus.publish(
        AgentEvent.task({
          id: context.taskId,
          contextId: context.contextId,
          status: { state: TaskState.TASK_STATE_COMPLETED, message: reply, timestamp: new Date().toISOString() },
          artifacts: [],
          history: [message],
          metadata: undefined,
        })
      );
      bus.finished();
    },
    async cancelTask() {},
  };
  const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), executor);
  app.use("/.well-known/agent-card.json", agentCardHandler({ agentCardProvider: handler }));
  const options = { requestHandler: handler, userBuilder: UserBuilder.noAuthentication };
  app.use("/rpc", jsonRpcHandler(options));
  app.use("/rest", restHandler(options));
} else {
  const { DefaultRequestHandler, InMemoryTaskStore } = await import("a2a-sdk-03/server");
  const { agentCardHandler, jsonRpcHandler, restHandler, UserBuilder } = await import(
    "a2a-sdk-03/server/express"
  );
  // The card names the mount point; the 0.3 SDK serves its HTTP+JSON routes under "/v1" of it.
  const rpcUrl = `${base}/rpc`;
  const restUrl = `${base}/rest`;
  const card = {
    name,
    description: "An agent of the public A2A JS SDK 0.3",
    protocolVersion: "0.3.0",
    version: "1.0.0",
    url: binding === "JSONRPC" ? rpcUrl : restUrl,
    preferredTransport: binding,
    additionalInterfaces: [
      { url: rpcUrl, transport: "JSONRPC" },
      { url: restUrl, transport: "HTTP+JSON" },
    ],
    capabilities: { streaming: false, pushNotifications: false },
    defaultInputModes: ["text/plain"],
    defaultOutputModes: ["text/plain"],
    skills: [],
  };
  if (declareSecurity) {
    card.securitySchemes = { bearer: { type: "http", scheme: "bearer" } };
    card.security = [{ bearer: [] }];
  }
  const executor = {
    async execute(context, bus) {
      const message = context.userMessage;
      record({
        texts: message.parts.filter((p) => p.kind === "text").map((p) => p.text),
        metadata: message.metadata ?? {},
        messageId: message.messageId,
      });
      if (answerWithMessage) {
        bus.publish({
          kind: "message",
          role: "agent",
          messageId: randomUUID(),
          parts: [{ kind: "text", text: "received" }],
          contextId: context.contextId,
        });
        bus.finished();
        return;
      }
      bus.publish({
        kind: "task",
        id: context.taskId,
        contextId: context.contextId,
        status: {
          state: "completed",
          timestamp: new Date().toISOString(),
          message: {
            kind: "message",
            role: "agent",
            messageId: randomUUID(),
            parts: [{ kind: "text", text: "received" }],
            taskId: context.taskId,
            contextId: context.contextId,
          },
        },
        history: [message],
      });
      bus.finished();
    },
    async cancelTask() {},
  };
  const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), executor);
  app.use("/.well-known/agent-card.json", agentCardHandler({ agentCardProvider: handler }));
  const options = { requestHandler: handler, userBuilder: UserBuilder.noAuthentication };
  app.use("/rpc", jsonRpcHandler(options));
  app.use("/rest", restHandler(options));
}

process.on("SIGTERM", () => server.close(() => process.exit(0)));
console.log(`a2a-sdk-agent listening on ${base}`);

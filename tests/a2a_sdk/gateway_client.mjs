// The public A2A JS SDK's client reaching a Tamrel gateway through the API server: it reads the
// card, sends one message to a target agent, reads the task back and, with the 1.3 SDK, lists
// tasks. Every request carries the API's bearer token and a fresh X-Tamrel-Request-Id and
// X-Tamrel-Timestamp (the API refuses a replayed request id); with --plain only the bearer
// token, as a client that knows nothing of Tamrel sends it. With --push URL the client then
// sets, reads, lists and deletes a push configuration of the task.
//
//   node gateway_client.mjs --sdk 1.3|0.3 --url BASE --token TOKEN --target AGENT
//                           [--transport JSONRPC|HTTP+JSON] [--sends N] [--page-size N]
//                           [--plain] [--push URL]
//
// Sends N messages (default 1), reads the last one's task back, and lists with the page size.
// Trusts a test CA through NODE_EXTRA_CA_CERTS. Prints one JSON line per step:
// {"step":"card"|"send"|"get"|"list", ...} with the step's result, or {"step":..., "error":...}
// and stops at the first failing step. Every HTTP exchange is printed as
// {"exchange":{"method","url","status","body"}} before the step's line.
import { randomBytes, randomUUID } from "node:crypto";

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const sdk = option("--sdk", "1.3");
const base = option("--url", "");
const token = option("--token", "");
const target = option("--target", "");
const transport = option("--transport", "JSONRPC");
const pageSize = Number(option("--page-size", "0"));
const sends = Number(option("--sends", "1"));
const plain = process.argv.includes("--plain");
const pushUrl = option("--push", "");
if (!["1.3", "0.3"].includes(sdk) || !base || !token || !target) {
  console.error("usage: node gateway_client.mjs --sdk 1.3|0.3 --url BASE --token T --target A");
  process.exit(2);
}

function print(line) {
  console.log(JSON.stringify(line));
}

async function tamrelFetch(url, init = {}) {
  const headers = new Headers(init.headers ?? {});
  headers.set("Authorization", `Bearer ${token}`);
  if (!plain) {
    headers.set("X-Tamrel-Request-Id", randomBytes(16).toString("hex"));
    headers.set("X-Tamrel-Timestamp", String(Math.floor(Date.now() / 1000)));
  }
  const response = await fetch(url, { ...init, headers });
  const body = await response.clone().text();
  const exchange = { method: init.method ?? "GET", url: String(url), status: response.status };
  if (typeof init.body === "string") exchange.request = init.body;
  print({ exchange: { ...exchange, body } });
  return response;
}

async function step(name, run) {
  try {
    print({ step: name, ...(await run()) });
    return true;
  } catch (error) {
    print({ step: name, error: String(error?.message ?? error) });
    return false;
  }
}

const sdkModule = sdk === "1.3" ? "@a2a-js/sdk/client" : "a2a-sdk-03/client";
const { ClientFactory, DefaultAgentCardResolver, JsonRpcTransportFactory, RestTransportFactory } =
  await import(sdkModule);
const factory = new ClientFactory({
  transports: [
    new JsonRpcTransportFactory({ fetchImpl: tamrelFetch }),
    new RestTransportFactory({ fetchImpl: tamrelFetch }),
  ],
  cardResolver: new DefaultAgentCardResolver({ fetchImpl: tamrelFetch }),
  preferredTransports: [transport],
});

let client;
if (
  !(await step("card", async () => {
    client = await factory.createFromUrl(base);
    return { name: client.agentCard.name };
  }))
)
  process.exit(0);
// The card announces an extended card, which the client reads with the token.
await step("extendedCard", async () => ({ name: (await client.getAgentCard()).name }));

let taskId = "";
function message(text) {
  return sdk === "1.3"
    ? {
        messageId: randomUUID(),
        contextId: "",
        taskId: "",
        role: 1,
        parts: [{ content: { $case: "text", value: text }, metadata: undefined, filename: "", mediaType: "" }],
        metadata: undefined,
        extensions: [],
        referenceTaskIds: [],
      }
    : { kind: "message", messageId: randomUUID(), role: "user", parts: [{ kind: "text", text }] };
}
for (let i = 0; i < sends; i++) {
  const sent = await step("send", async () => {
    const text = `hello ${i} from the A2A JS SDK ${sdk}`;
    const metadata = { tamrelTargetAgent: target };
    const params =
      sdk === "1.3"
        ? { tenant: "", message: message(text), configuration: undefined, metadata }
        : { message: message(text), metadata };
    const result = await client.sendMessage(params);
    taskId = result.id ?? "";
    return { taskId, state: String(result.status?.state ?? ""), contextId: result.contextId ?? "" };
  });
  if (!sent) process.exit(0);
}

if (
  !(await step("get", async () => {
    const task = await client.getTask(sdk === "1.3" ? { tenant: "", id: taskId } : { id: taskId });
    return { taskId: task.id, state: String(task.status?.state ?? "") };
  }))
)
  process.exit(0);

if (sdk === "0.3" && pushUrl) {
  const config = { id: "sdk-push", url: pushUrl, token: "sdk-push-token" };
  const ok = await step("pushSet", async () => {
    const set = await client.setTaskPushNotificationConfig({
      taskId,
      pushNotificationConfig: config,
    });
    return { taskId: set.taskId, id: set.pushNotificationConfig?.id, url: set.pushNotificationConfig?.url };
  });
  if (ok) {
    await step("pushGet", async () => {
      const got = await client.getTaskPushNotificationConfig({
        id: taskId,
        pushNotificationConfigId: config.id,
      });
      return { taskId: got.taskId, id: got.pushNotificationConfig?.id, token: got.pushNotificationConfig?.token };
    });
    await step("pushList", async () => {
      const listed = await client.listTaskPushNotificationConfig({ id: taskId });
      return { count: listed.length, ids: listed.map((entry) => entry.pushNotificationConfig?.id) };
    });
    await step("pushDelete", async () => {
      await client.deleteTaskPushNotificationConfig({ id: taskId, pushNotificationConfigId: config.id });
      const listed = await client.listTaskPushNotificationConfig({ id: taskId });
      return { remaining: listed.length };
    });
  }
}

if (sdk === "1.3" && pageSize > 0) {
  await step("list", async () => {
    const listed = await client.listTasks({
      tenant: "",
      contextId: "",
      status: 0,
      pageSize,
      pageToken: "",
      historyLength: undefined,
      statusTimestampAfter: undefined,
      includeArtifacts: undefined,
    });
    return {
      count: listed.tasks.length,
      ids: listed.tasks.map((task) => task.id),
      nextPageToken: listed.nextPageToken ?? "",
    };
  });
}

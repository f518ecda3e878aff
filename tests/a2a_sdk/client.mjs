// Drives `tamrel a2a serve` with the public A2A JS SDK's client, for Tamrel's interoperability
// tests. Each exchange prints one JSON line: {"step":..., ...} on success or {"step":...,
// "error":...} on failure, so the test can name the exchange that failed; the script goes on.
//
//   node client.mjs --sdk 1.3|0.3 --gateway BASE_URL --agent AGENT_BASE_URL --token TOKEN
//                   --receiver URL [--push-token TOKEN]
//
// BASE_URL and AGENT_BASE_URL are the gateway's and the exposed agent's A2A base URLs (their
// cards at "/.well-known/agent-card.json" below them); RECEIVER gets the pushes of the task that
// is cancelled.
function option(name, fallback = "") {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const sdk = option("--sdk", "1.3");
const gateway = option("--gateway");
const agent = option("--agent");
const token = option("--token");
const receiver = option("--receiver");
const pushToken = option("--push-token");
if (!["1.3", "0.3"].includes(sdk) || !gateway || !agent || !token || !receiver) {
  console.error("usage: node client.mjs --sdk 1.3|0.3 --gateway URL --agent URL --token T --receiver URL");
  process.exit(2);
}

const client = await import(sdk === "1.3" ? "@a2a-js/sdk/client" : "a2a-sdk-03/client");
const core = sdk === "1.3" ? await import("@a2a-js/sdk") : null;

// Every request carries the bearer token; the version header is recorded as sent.
const seenVersions = new Set();
const authedFetch = async (url, init = {}) => {
  const headers = new Headers(init.headers ?? {});
  headers.set("Authorization", `Bearer ${token}`);
  seenVersions.add(headers.get("A2A-Version") ?? "");
  return fetch(url, { ...init, headers });
};

function print(entry) {
  console.log(JSON.stringify(entry));
}

async function step(name, work) {
  try {
    const result = await work();
    print({ step: name, ...result });
    return result;
  } catch (error) {
    print({ step: name, error: String(error?.message ?? error) });
    return null;
  }
}

function stateName(state) {
  return typeof state === "number" && core ? core.TaskState[state] : String(state ?? "");
}

function textMessage(text) {
  const id = crypto.randomUUID();
  if (sdk === "1.3") {
    return {
      messageId: id,
      contextId: "",
      taskId: "",
      role: core.Role.ROLE_USER,
      parts: [{ content: { $case: "text", value: text }, metadata: undefined, filename: "", mediaType: "text/plain" }],
      metadata: undefined,
      extensions: [],
      referenceTaskIds: [],
    };
  }
  return { kind: "message", messageId: id, role: "user", parts: [{ kind: "text", text }] };
}

function sendParams(text) {
  const message = textMessage(text);
  return sdk === "1.3"
    ? { tenant: "", message, configuration: undefined, metadata: undefined }
    : { message };
}

function describeTask(result) {
  return { id: result?.id ?? "", state: stateName(result?.status?.state), kind: result?.status ? "task" : "message" };
}

function factoryFor(binding) {
  const transports = [
    new client.JsonRpcTransportFactory({ fetchImpl: authedFetch }),
    new client.RestTransportFactory({ fetchImpl: authedFetch }),
  ];
  return new client.ClientFactory({
    transports,
    preferredTransports: [binding],
    cardResolver: new client.DefaultAgentCardResolver({ fetchImpl: authedFetch }),
  });
}

await step("gateway-card", async () => {
  const card = await new client.DefaultAgentCardResolver({ fetchImpl: authedFetch }).resolve(gateway);
  return { name: card.name };
});

let lastTaskId = "";
for (const binding of ["JSONRPC", "HTTP+JSON"]) {
  const a2a = await step(`client-${binding}`, async () => {
    const created = await factoryFor(binding).createFromUrl(agent);
    return { client: created, protocol: created.transport?.protocolName ?? "" };
  });
  if (!a2a) continue;
  const c = a2a.client;
  delete a2a.client;
  const sent = await step(`send-${binding}`, async () =>
    describeTask(await c.sendMessage(sendParams(`hello over ${binding}`))),
  );
  if (sent?.id) lastTaskId = sent.id;
  // Two text parts: the task's history keeps both, in order.
  await step(`send-two-parts-${binding}`, async () => {
    const params = sendParams("first part");
    params.message.parts.push(
      sdk === "1.3"
        ? { content: { $case: "text", value: "second part" }, metadata: undefined, filename: "", mediaType: "text/plain" }
        : { kind: "text", text: "second part" },
    );
    const result = await c.sendMessage(params);
    const history = result?.history ?? [];
    const last = history[history.length - 1];
    const texts = (last?.parts ?? []).map((part) => part.text ?? part.content?.value ?? "");
    return { ...describeTask(result), texts };
  });
  if (sent?.id) {
    await step(`get-${binding}`, async () =>
      describeTask(await c.getTask(sdk === "1.3" ? { tenant: "", id: sent.id } : { id: sent.id })),
    );
  }
  if (sdk === "1.3") {
    await step(`list-${binding}`, async () => {
      const listed = await c.listTasks({
        tenant: "",
        contextId: "",
        status: 0,
        pageToken: "",
        statusTimestampAfter: undefined,
      });
      return { ids: listed.tasks.map((t) => t.id) };
    });
  }
  // A second task that gets a push configuration and is then cancelled, which pushes.
  const second = await step(`send-second-${binding}`, async () =>
    describeTask(await c.sendMessage(sendParams(`to cancel over ${binding}`))),
  );
  if (!second?.id) continue;
  const configId = `cfg-${binding === "JSONRPC" ? "rpc" : "rest"}`;
  await step(`set-push-${binding}`, async () => {
    const config =
      sdk === "1.3"
        ? await c.createTaskPushNotificationConfig({
            tenant: "",
            id: configId,
            taskId: second.id,
            url: receiver,
            token: pushToken,
            authentication: undefined,
          })
        : await c.setTaskPushNotificationConfig({
            taskId: second.id,
            pushNotificationConfig: { id: configId, url: receiver, ...(pushToken ? { token: pushToken } : {}) },
          });
    return { url: config.url ?? config.pushNotificationConfig?.url ?? "" };
  });
  await step(`get-push-${binding}`, async () => {
    const config =
      sdk === "1.3"
        ? await c.getTaskPushNotificationConfig({ tenant: "", taskId: second.id, id: configId })
        : await c.getTaskPushNotificationConfig({ id: second.id, pushNotificationConfigId: configId });
    return { url: config.url ?? config.pushNotificationConfig?.url ?? "" };
  });
  await step(`cancel-${binding}`, async () =>
    describeTask(await c.cancelTask(sdk === "1.3" ? { tenant: "", id: second.id, metadata: undefined } : { id: second.id })),
  );
}
print({ step: "done", lastTaskId, versions: [...seenVersions].sort() });

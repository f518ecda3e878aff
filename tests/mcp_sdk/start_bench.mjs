// The MCP server's start as a host meets it through the official SDK client: from the spawn
// (the transport's start) through initialize to the first tools/list answer, for two servers
// taken in turns (the first of a pair swapping every round). Prints one JSON line: the medians
// and the quartiles of the per-round ratio of the first server to the second.
//   node start_bench.mjs ROUNDS FIRST_COMMAND [ARG ...] -- SECOND_COMMAND [ARG ...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const rounds = Number(process.argv[2]);
const rest = process.argv.slice(3);
const split = rest.indexOf("--");
const servers = [rest.slice(0, split), rest.slice(split + 1)];

async function first_list_ms([command, ...args]) {
  const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "ignore" });
  const client = new Client({ name: "tamrel-start-bench", version: "1.0.0" });
  const started = process.hrtime.bigint();
  await client.connect(transport);
  const listed = await client.listTools();
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (listed.tools.length === 0) throw new Error(`${command} listed no tools`);
  await client.close();
  return ms;
}

const quantile = (values, at) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.round(at * (sorted.length - 1))];
};

const times = [[], []];
const ratios = [];
await first_list_ms(servers[0]);
await first_list_ms(servers[1]);
for (let round = 0; round < rounds; ++round) {
  const order = round % 2 === 0 ? [0, 1] : [1, 0];
  for (const which of order) times[which].push(await first_list_ms(servers[which]));
  ratios.push(times[0].at(-1) / times[1].at(-1));
}
console.log(
  JSON.stringify({
    first_ms: quantile(times[0], 0.5),
    second_ms: quantile(times[1], 0.5),
    ratio_p25: quantile(ratios, 0.25),
    ratio_p75: quantile(ratios, 0.75),
  }),
);

// The client side of the local MCP benchmark: one SDK client calls `vlm_events` for a fixed time
// against our server (VLM_MCP_ENDPOINT, VLM_MCP_TOKEN) and against the SDK server of
// sdk-server.mjs, answering with a result of the same size, one call at a time and then eight at
// once, and prints both rates and their ratio for each.
//   node calls-per-second.mjs SDK_DIR SECONDS
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { dirname, join } from 'node:path';

const [sdkDir, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText ?? '10');
const load = (path) => import(pathToFileURL(`${sdkDir}/node_modules/${path}`).href);
const { Client } = await load('@modelcontextprotocol/sdk/dist/esm/client/index.js');
const { StreamableHTTPClientTransport } = await load('@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js');

async function connect(url, headers) {
  const client = new Client({ name: 'velmora-bench', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
  return client;
}

// Calls per second over `seconds` with `inFlight` calls kept running at once, after a short
// warm-up; every answer must be a success.
async function rate(client, inFlight) {
  const call = async () => {
    const answer = await client.callTool({ name: 'vlm_events', arguments: {} });
    if (answer.isError) throw new Error(`call failed: ${JSON.stringify(answer)}`);
    return answer;
  };
  for (let i = 0; i < 50; i += 1) await call();
  let calls = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  const worker = async () => {
    while (process.hrtime.bigint() < end) {
      await call();
      calls += 1;
    }
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  return calls / elapsed;
}

const ours = await connect(process.env.VLM_MCP_ENDPOINT, { Authorization: `Bearer ${process.env.VLM_MCP_TOKEN}` });
const sample = await ours.callTool({ name: 'vlm_events', arguments: {} });
const resultBytes = JSON.stringify(sample.structuredContent).length;

const here = dirname(fileURLToPath(import.meta.url));
const sdk = spawn(process.execPath, [join(here, 'sdk-server.mjs'), sdkDir, String(resultBytes)], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
const [first] = await once(sdk.stdout, 'data');
const port = Number(String(first).trim().replace('PORT ', ''));
const theirs = await connect(`http://127.0.0.1:${port}/mcp`, {});

// One call at a time (the client's own cost per call weighs on both), then eight at once.
const rows = [];
for (const inFlight of [1, 8]) {
  const ourRate = await rate(ours, inFlight);
  const sdkRate = await rate(theirs, inFlight);
  rows.push({ inFlight, ourRate, sdkRate });
}
await ours.close();
await theirs.close();
sdk.kill();

console.log(`vlm_events result: ${resultBytes} bytes of JSON, ${seconds} s per server and row, one SDK client`);
for (const { inFlight, ourRate, sdkRate } of rows) {
  console.log(
    `${inFlight} call(s) in flight: velmora local MCP server ${ourRate.toFixed(0)} calls/s, ` +
      `SDK McpServer (node) ${sdkRate.toFixed(0)} calls/s, ratio ${(ourRate / sdkRate).toFixed(2)}`,
  );
}

// The client side of the local MCP benchmark: the SDK client calls `vlm_events` for a fixed time
// against our server (VLM_MCP_ENDPOINT, VLM_MCP_TOKEN) and against the SDK server of
// sdk-server.mjs, answering with a result of the same size: one client with one call at a time,
// one client with eight at once, then four and twelve clients on worker threads with eight each
// (with twelve the servers rather than the clients set the pace). Prints both rates and their
// ratio for each row.
//   node calls-per-second.mjs SDK_DIR SECONDS
import { spawn } from "node:child_process";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import { once } from "node:events";
import { fileURLToPath, pathToFileURL } from "node:url";
import { dirname, join } from "node:path";

const [sdkDir, secondsText] = isMainThread ? process.argv.slice(2) : [workerData.sdkDir, workerData.seconds];
const seconds = Number(secondsText ?? "10");
const load = (path) => import(pathToFileURL(`${sdkDir}/node_modules/${path}`).href);
const { Client } = await load("@modelcontextprotocol/sdk/dist/esm/client/index.js");
const { StreamableHTTPClientTransport } = await load("@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js");

async function connect(url, headers) {
  const client = new Client({ name: "velmora-bench", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
  return client;
}

// Calls per second over `seconds` with `inFlight` calls kept running at once, after a short
// warm-up; every answer must be a success.
async function rate(client, inFlight) {
  const call = async () => {
    const answer = await client.callTool({ name: "vlm_events", arguments: {} });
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

// A worker thread: its own client against one server, `inFlight` calls at once; posts its count.
if (!isMainThread) {
  const client = await connect(workerData.url, workerData.headers);
  let calls = 0;
  const call = async () => {
    const answer = await client.callTool({ name: "vlm_events", arguments: {} });
    if (answer.isError) throw new Error(`call failed: ${JSON.stringify(answer)}`);
  };
  for (let i = 0; i < 20; i += 1) await call();
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  await Promise.all(
    Array.from({ length: workerData.inFlight }, async () => {
      while (process.hrtime.bigint() < end) {
        await call();
        calls += 1;
      }
    }),
  );
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  await client.close();
  parentPort.postMessage(calls / elapsed);
} else {
  const ourUrl = process.env.VLM_MCP_ENDPOINT;
  const ourHeaders = { Authorization: `Bearer ${process.env.VLM_MCP_TOKEN}` };
  const ours = await connect(ourUrl, ourHeaders);
  const sample = await ours.callTool({ name: "vlm_events", arguments: {} });
  const resultBytes = JSON.stringify(sample.structuredContent).length;

  const here = dirname(fileURLToPath(import.meta.url));
  const sdk = spawn(process.execPath, [join(here, "sdk-server.mjs"), sdkDir, String(resultBytes)], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const [first] = await once(sdk.stdout, "data");
  const port = Number(String(first).trim().replace("PORT ", ""));
  const sdkUrl = `http://127.0.0.1:${port}/mcp`;
  const theirs = await connect(sdkUrl, {});

  // Several clients on worker threads against one server: the sum of their rates.
  const spread = async (url, headers, workers, inFlight) => {
    const rates = await Promise.all(
      Array.from({ length: workers }, () => {
        const worker = new Worker(fileURLToPath(import.meta.url), {
          workerData: { sdkDir, seconds, url, headers, inFlight },
        });
        return once(worker, "message").then(([value]) => value);
      }),
    );
    return rates.reduce((sum, value) => sum + value, 0);
  };

  // One call at a time (the client's own cost per call weighs on both), eight at once, then four
  // and twelve client threads with eight each.
  const rows = [];
  for (const inFlight of [1, 8]) {
    rows.push({ label: `1 client, ${inFlight} in flight`, ours: await rate(ours, inFlight), sdk: await rate(theirs, inFlight) });
  }
  for (const workers of [4, 12]) {
    rows.push({
      label: `${workers} client threads, 8 in flight each`,
      ours: await spread(ourUrl, ourHeaders, workers, 8),
      sdk: await spread(sdkUrl, {}, workers, 8),
    });
  }
  await ours.close();
  await theirs.close();
  sdk.kill();

  console.log(`vlm_events result: ${resultBytes} bytes of JSON, ${seconds} s per server and row`);
  for (const row of rows) {
    console.log(
      `${row.label}: velmora local MCP server ${row.ours.toFixed(0)} calls/s, ` +
        `SDK McpServer (node) ${row.sdk.toFixed(0)} calls/s, ratio ${(row.ours / row.sdk).toFixed(2)}`,
    );
  }
}

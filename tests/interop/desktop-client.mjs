// The official SDK's MCP client against Velmora's local MCP server, for the interoperability tests.
// Usage:
//   node desktop-client.mjs http    (VLM_MCP_ENDPOINT and VLM_MCP_TOKEN name the running server)
//   node desktop-client.mjs stdio VELMORA   (runs `VELMORA --mcp-stdio` with the same environment)
// It connects, lists the tools, opens the session's conversation, calls the exported tool named
// by VLM_MCP_TOOL (default read_file) with {"path":"interop.txt"}, reads the events, and prints one
// JSON line with what it saw. An exception prints {"error": message} and exits 1.
//   node desktop-client.mjs expire   connects over HTTP, opens the conversation, prints
//     {"stage":"idle"} and waits for a line on stdin; then calls again. A call refused with 404
//     (the server ended the session) is answered as a host should: a new session is started and
//     the call made there. Prints {"refused": status or null, "first": id, "second": id}.
//   node desktop-client.mjs origin ORIGIN   connects over HTTP sending that Origin header and
//     prints {"connected": bool, "code": the refusal's HTTP status or null}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

// The second argument: the program for stdio, the Origin header for origin.
const [road, extra] = process.argv.slice(2);
const endpoint = process.env.VLM_MCP_ENDPOINT;
const token = process.env.VLM_MCP_TOKEN;
const exported = process.env.VLM_MCP_TOOL ?? "read_file";

function transport() {
  if (road === "stdio") {
    return new StdioClientTransport({
      command: extra,
      args: ["--mcp-stdio"],
      env: { VLM_MCP_ENDPOINT: endpoint, VLM_MCP_TOKEN: token, PATH: process.env.PATH ?? "/usr/bin:/bin" },
      stderr: "ignore",
    });
  }
  return new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
}

async function connected(headers = {}) {
  const client = new Client({ name: "velmora-interop", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(endpoint), {
      requestInit: { headers: { Authorization: `Bearer ${token}`, ...headers } },
    }),
  );
  return client;
}

const conversation = async (client) => (await client.callTool({ name: "vlm_session", arguments: { title: "Interop" } })).structuredContent.conversationId;

const nextLine = () =>
  new Promise((resolve) => {
    let seen = "";
    const onData = (chunk) => {
      seen += chunk;
      if (seen.includes("\n")) {
        process.stdin.off("data", onData);
        process.stdin.pause();
        resolve(seen);
      }
    };
    process.stdin.on("data", onData);
  });

if (road === "expire") {
  try {
    let client = await connected();
    const first = await conversation(client);
    console.log(JSON.stringify({ stage: "idle" }));
    await nextLine();
    let refused = null;
    let second;
    try {
      second = await conversation(client);
    } catch (error) {
      if (error?.code !== 404) throw error;
      refused = 404;
      await client.close();
      client = await connected();
      second = await conversation(client);
    }
    console.log(JSON.stringify({ refused, first, second }));
    await client.close();
    process.exit(0);
  } catch (error) {
    console.log(JSON.stringify({ error: String(error?.message ?? error) }));
    process.exit(1);
  }
}

if (road === "origin") {
  try {
    const client = await connected({ Origin: extra });
    await client.close();
    console.log(JSON.stringify({ connected: true, code: null }));
  } catch (error) {
    console.log(JSON.stringify({ connected: false, code: error?.code ?? null }));
  }
  process.exit(0);
}

try {
  const client = new Client({ name: "velmora-interop", version: "1.0.0" });
  await client.connect(transport());
  const listed = await client.listTools();
  const session = await client.callTool({ name: "vlm_session", arguments: { title: "Interop" } });
  const call = await client.callTool({ name: exported, arguments: { path: "interop.txt" } });
  const events = await client.callTool({ name: "vlm_events", arguments: { limit: 50 } });
  let pagination = null;
  try {
    await client.listTools({ cursor: "next" });
  } catch (error) {
    pagination = { code: error.code, message: error.message };
  }
  console.log(
    JSON.stringify({
      server: client.getServerVersion(),
      protocolVersion: client.transport?.protocolVersion ?? null,
      tools: listed.tools.map((tool) => tool.name),
      session: session.structuredContent,
      call: { isError: call.isError ?? false, structuredContent: call.structuredContent, text: call.content?.[0]?.text },
      events: events.structuredContent.events.map((event) => event.kind),
      pagination,
    }),
  );
  await client.close();
  process.exit(0);
} catch (error) {
  console.log(JSON.stringify({ error: String(error?.message ?? error) }));
  process.exit(1);
}

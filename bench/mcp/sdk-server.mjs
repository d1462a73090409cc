// The comparison server of the local MCP benchmark: a minimal server on the official SDK's
// McpServer over streamable HTTP on 127.0.0.1, one tool `vlm_events` whose result is a structured
// value of the size given, JSON answers. Prints "PORT <n>" once listening.
//   node sdk-server.mjs SDK_DIR RESULT_BYTES
import http from "node:http";
import { randomUUID } from "node:crypto";
import { pathToFileURL } from "node:url";

const [sdkDir, bytesText] = process.argv.slice(2);
const load = (path) => import(pathToFileURL(`${sdkDir}/node_modules/${path}`).href);
const { McpServer } = await load("@modelcontextprotocol/sdk/dist/esm/server/mcp.js");
const { StreamableHTTPServerTransport } = await load("@modelcontextprotocol/sdk/dist/esm/server/streamableHttp.js");

// {"conversationId":"…","events":[]} padded to the size our server answers.
const skeleton = JSON.stringify({ conversationId: "", events: [] }).length;
const result = { conversationId: "x".repeat(Math.max(0, Number(bytesText) - skeleton)), events: [] };

function newServer() {
  const server = new McpServer({ name: "sdk-bench", version: "1.0.0" });
  server.registerTool("vlm_events", { description: "Fixed events page" }, async () => ({
    content: [{ type: "text", text: JSON.stringify(result) }],
    structuredContent: result,
  }));
  return server;
}

const sessions = new Map();
const listener = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : undefined;
  const id = req.headers["mcp-session-id"];
  let transport = id ? sessions.get(id) : undefined;
  if (!transport) {
    if (id) {
      res.writeHead(404).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    transport.onclose = () => sessions.delete(transport.sessionId);
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
});
listener.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${listener.address().port}\n`));

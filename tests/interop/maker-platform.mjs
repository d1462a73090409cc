// The maker platform's MCP endpoint "/api/v1/mcp" for the publication tests, on the official SDK
// over plain HTTP on 127.0.0.1 (the test's HTTPS front forwards to it). Usage:
//   node maker-platform.mjs --key KEY --script FILE --call-log FILE   (prints "PORT <n>" once listening)
// Every request must carry "Authorization: Bearer KEY" (else 401). The script FILE is a JSON object
// read afresh at every tool call, naming per tool what the platform answers:
//   {"result": R}  R as the tool result, through the SDK (which checks its form);
//   {"raw": R}     R as the tool result, written as it stands (forms the SDK would refuse);
//   {"cut": true}  the reply breaks off after a few bytes and the connection is dropped;
//   {"hang": true} the request is never answered;
//   {"hold": true, "result": R}  "HELD <tool>" is printed and R answered once "POST /release" came;
//   {"sequence": [A, B, ...]}  the first call answers A, the next B, and so on, the last one
//                  repeating; each entry is one of the forms above ("result" entries are written
//                  as they stand, like "raw").
// An unscripted tool answers an error result. Each tools/call appends one JSON line
// {"tool", "arguments", "authorization"} to the call log before it is answered.
import fs from "node:fs";
import http from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const args = process.argv.slice(2);
const option = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : undefined);
const key = option("--key");
const scriptFile = option("--script");
const callLog = option("--call-log");
const tools = [
  "create_upload",
  "start_upload",
  "complete_upload",
  "publish_work",
  "get_upload_status",
  "list_works",
  "list_my_manager_plugins",
  "get_my_manager_plugin_texts",
  "publish_manager_plugin",
  "publish_manager_plugin_release",
];
// Calls so far per tool of the sequence scripted now; a new sequence starts again at its first.
const calls = new Map();
const sequences = new Map();

const scripted = (tool) => {
  try {
    return JSON.parse(fs.readFileSync(scriptFile, "utf8"))[tool];
  } catch {
    return undefined;
  }
};

function newServer() {
  const server = new Server({ name: "marrowick-fake", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, () => ({
    tools: tools.map((name) => ({ name, inputSchema: { type: "object" } })),
  }));
  server.setRequestHandler(CallToolRequestSchema, (request) => {
    const reply = scripted(request.params.name);
    if (reply && "result" in reply) return reply.result;
    return { content: [{ type: "text", text: "unscripted" }], isError: true };
  });
  return server;
}

// A test that ends without stopping the platform leaves it to the system: it goes with its parent.
const parent = process.ppid;
setInterval(() => process.ppid !== parent && process.exit(0), 500).unref();

const sessions = new Map();
const held = [];
const listener = http.createServer(async (req, res) => {
  // The test's own control path: lets every held call go on.
  if (req.method === "POST" && req.url === "/release") {
    held.splice(0).forEach((go) => go());
    res.writeHead(204).end();
    return;
  }
  if (req.headers.authorization !== `Bearer ${key}`) {
    res.writeHead(401, { "content-type": "application/json" }).end('{"error":"invalid api key"}');
    return;
  }
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : undefined;
  if (body?.method === "tools/call") {
    const tool = body.params?.name;
    fs.appendFileSync(callLog, `${JSON.stringify({ tool, arguments: body.params?.arguments, authorization: req.headers.authorization })}\n`);
    let reply = scripted(tool);
    if (Array.isArray(reply?.sequence)) {
      const text = JSON.stringify(reply.sequence);
      if (sequences.get(tool) !== text) {
        sequences.set(tool, text);
        calls.set(tool, 0);
      }
      const n = calls.get(tool) ?? 0;
      calls.set(tool, n + 1);
      reply = reply.sequence[Math.min(n, reply.sequence.length - 1)];
      if (reply && "result" in reply && !("raw" in reply)) reply = { ...reply, raw: reply.result };
    }
    if (reply?.hang) return;
    if (reply?.hold) {
      await new Promise((go) => {
        held.push(go);
        process.stdout.write(`HELD ${tool}\n`);
      });
    }
    if (reply?.cut) {
      res.writeHead(200, { "content-type": "application/json", "content-length": "4096" });
      res.write('{"jsonrpc":"2.0","id":', () => res.socket.destroy());
      return;
    }
    if (reply && "raw" in reply) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", id: body.id, result: reply.raw }));
      return;
    }
  }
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

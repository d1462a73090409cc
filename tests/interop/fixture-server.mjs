// A small MCP server built on the official SDK, for the client tests. Usage:
//   node fixture-server.mjs stdio [options]
//   node fixture-server.mjs http [options] [--json] [--tls CERT KEY]   (prints "PORT <n>" once listening)
// Options: --mode M picks the behaviour: plain (default), paging, repeat-cursor, empty-page,
// crash-handshake, mute-handshake, ignore-sigterm, deaf (stdio: stops reading its input once
// the handshake is done). --request-log F appends one line per HTTP
// request to F: the method and the Authorization header as received. --pid-file F gets the
// server's process id. --spawn-log F appends one line per started server. --mode markitdown
// offers convert_to_markdown, which answers the text of the file its uri names. Over HTTP, stdout says "CALLED slow" when that tool starts.
// --mode platform offers the maker platform's attachment tools and its two publishing tools;
// get_work_file_download answers by file_id (see platformDownload) with --download-url as the
// signed link. --call-log F appends one line per tools/call to F: the tool's name and its
// arguments as JSON. --hold-initialize (HTTP only) holds every initialize request, says "HELD <n>"
// with the number held now, and lets the oldest one go on for each line read from stdin.
// --mute-delete (HTTP only) never answers a DELETE, as a server gone silent at a session's end.
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import { randomUUID } from "node:crypto";
import { z } from "zod";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, InitializeRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [road, ...rest] = process.argv.slice(2);
const option = (name) => (rest.includes(name) ? rest[rest.indexOf(name) + 1] : undefined);
const mode = option("--mode") ?? "plain";
const requestLog = option("--request-log");
const pidFile = option("--pid-file");
const spawnLog = option("--spawn-log");
const callLog = option("--call-log");
const downloadUrl = option("--download-url") ?? "";
const holdInitialize = rest.includes("--hold-initialize");
const muteDelete = rest.includes("--mute-delete");
const schema = { type: "object", properties: { text: { type: "string" } } };
const tool = (name, description) => ({ name, description, inputSchema: schema });

const plainTools = [
  tool("echo", "Echoes its text"),
  tool("slow", "Answers only when its call is cancelled"),
  tool("echo_auth", "Shows the Authorization header it was called with"),
  tool("numbers", "Two numbers"),
  tool("big", "A text of `size` bytes"),
  tool("fail", "Always an error result"),
];

// Pages by cursor ('' is the first page).
const pages = {
  paging: {
    "": { tools: [tool("alpha", "a"), tool("beta", "b")], nextCursor: "c1" },
    c1: { tools: [tool("gamma", "c")], nextCursor: "c2" },
    c2: { tools: [tool("delta")] },
  },
  "repeat-cursor": {
    "": { tools: [tool("alpha", "a")], nextCursor: "again" },
    again: { tools: [tool("beta", "b")], nextCursor: "again" },
  },
  "empty-page": { "": { tools: [], nextCursor: "more" } },
  platform: {
    "": {
      tools: [
        tool("list_work_files", "Lists the attachments of a work"),
        tool("get_work_file_download", "Signs a download link"),
        tool("publish_manager_plugin", "Publishes a plug-in"),
        tool("publish_manager_plugin_release", "Publishes a release"),
      ],
    },
  },
};

// The signing tool's answers, chosen by the attachment: 1 signs --download-url, 2 refuses, 3 names
// the file with a number, 4 signs a link on a host that does not resolve.
function platformDownload(args) {
  const signed = (url, name) => ({ content: [{ type: "text", text: "signed" }], structuredContent: { url, name } });
  switch (Number(args.file_id)) {
    case 1:
      return signed(downloadUrl, "Lush Forests.zip");
    case 2:
      return { ...signed(downloadUrl, "Lush Forests.zip"), isError: true };
    case 3:
      return signed(downloadUrl, 7);
    case 4:
      return signed("https://unresolvable.example/files/Lush%20Forests.zip", "Lush Forests.zip");
    default:
      throw new Error("unknown attachment");
  }
}

if (mode === "ignore-sigterm") process.on("SIGTERM", () => {});
if (pidFile) fs.writeFileSync(pidFile, `${process.pid}\n`);
if (spawnLog) fs.appendFileSync(spawnLog, `${process.pid}\n`);
// HTTP only: stdout is free for telling the test what happened.
const tell = (line) => road === "http" && process.stdout.write(`${line}\n`);

// Held initialize requests, oldest first; one goes on per line on stdin.
const held = [];
if (holdInitialize) {
  let pending = "";
  process.stdin.on("data", (chunk) => {
    pending += chunk;
    for (let end = pending.indexOf("\n"); end >= 0; end = pending.indexOf("\n")) {
      pending = pending.slice(end + 1);
      held.shift()?.();
    }
  });
}

// What each tool of the plain mode does.
async function callTool(name, args, extra, requestInfo) {
  if (callLog) fs.appendFileSync(callLog, `${name} ${JSON.stringify(args)}\n`);
  switch (name) {
    case "get_work_file_download":
      return platformDownload(args);
    case "list_work_files":
      return { content: [{ type: "text", text: "[]" }] };
    case "echo":
      return { content: [{ type: "text", text: String(args.text ?? "") }] };
    case "slow":
      tell("CALLED slow");
      await new Promise((resolve) => extra.signal.addEventListener("abort", resolve));
      return { content: [{ type: "text", text: "late" }] };
    case "echo_auth": {
      const token = (requestInfo().authorization ?? "").replace(/^Bearer /, "");
      return {
        content: [
          { type: "text", text: token },
          { type: "text", text: JSON.stringify(token) },
        ],
      };
    }
    case "numbers":
      return { content: [{ type: "text", text: "seven and eight" }], structuredContent: { values: [7, 8] } };
    case "big":
      return { content: [{ type: "text", text: "x".repeat(Number(args.size ?? 0)) }] };
    case "convert_to_markdown": {
      const uri = String(args.uri ?? "");
      const file = uri.startsWith("file://") ? decodeURIComponent(new URL(uri).pathname) : uri;
      return {
        content: [
          { type: "text", text: `# ${file.split("/").pop()}` },
          { type: "text", text: fs.statSync(file).size + " bytes" },
        ],
      };
    }
    case "fail":
      return { content: [{ type: "text", text: "it failed" }], isError: true };
    default:
      throw new Error("unknown tool");
  }
}

// The plain mode is the SDK's high-level McpServer; the others need the low-level Server's own
// handlers to page, repeat cursors or fail the handshake.
function newServer(requestInfo) {
  if (mode === "plain" || mode === "ignore-sigterm" || mode === "markitdown") {
    const server = new McpServer({ name: "velmora-fixture", version: "1.0.0" });
    const shape = { text: z.string().optional(), size: z.number().optional(), uri: z.string().optional(), a: z.any().optional() };
    const offered = mode === "markitdown" ? [tool("convert_to_markdown", "Converts a file to Markdown")] : plainTools;
    for (const { name, description } of offered) {
      server.registerTool(name, { description, inputSchema: shape }, (args, extra) => callTool(name, args ?? {}, extra, requestInfo));
    }
    return server;
  }
  const server = new Server({ name: "velmora-fixture", version: "1.0.0" }, { capabilities: { tools: {} } });
  if (mode === "crash-handshake") {
    server.setRequestHandler(InitializeRequestSchema, () => process.exit(3));
  }
  server.setRequestHandler(ListToolsRequestSchema, (request) => {
    const page = pages[mode]?.[request.params?.cursor ?? ""];
    if (!page) throw new Error("unknown cursor");
    return page;
  });
  server.setRequestHandler(CallToolRequestSchema, (request, extra) => callTool(request.params.name, request.params.arguments ?? {}, extra, requestInfo));
  return server;
}

if (road === "stdio") {
  const server = newServer(() => ({}));
  if (mode === "deaf") {
    server.oninitialized = () => process.stdin.pause();
    setInterval(() => {}, 60_000); // alive with nothing left to read
  }
  await server.connect(new StdioServerTransport());
} else if (road === "http") {
  const json = rest.includes("--json");
  const tlsAt = rest.indexOf("--tls");
  const sessions = new Map();
  let current = {};
  const handler = async (req, res) => {
    if (requestLog) fs.appendFileSync(requestLog, `${req.method} ${req.headers.authorization ?? "-"}\n`);
    if (mode === "mute-handshake") return; // the request is never answered
    if (muteDelete && req.method === "DELETE") return;
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : undefined;
    if (holdInitialize && body?.method === "initialize") {
      await new Promise((resolve) => {
        held.push(resolve);
        tell(`HELD ${held.length}`);
      });
    }
    current = { authorization: req.headers.authorization };
    const id = req.headers["mcp-session-id"];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      if (id) {
        res.writeHead(404).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: json,
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      transport.onclose = () => sessions.delete(transport.sessionId);
      await newServer(() => current).connect(transport);
    }
    await transport.handleRequest(req, res, body);
  };
  const listener =
    tlsAt >= 0
      ? https.createServer({ cert: fs.readFileSync(rest[tlsAt + 1]), key: fs.readFileSync(rest[tlsAt + 2]) }, handler)
      : http.createServer(handler);
  listener.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${listener.address().port}\n`));
} else {
  process.stderr.write("usage: fixture-server.mjs stdio|http\n");
  process.exit(2);
}

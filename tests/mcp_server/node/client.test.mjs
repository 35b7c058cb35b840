// A real MCP client (the published SDK, SSE transport) against the tool server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

let harness;
let client;
const pings = [];
let pinged;
const gotPing = new Promise((resolve) => (pinged = resolve));
let connecting;

before(async () => {
  harness = spawn(process.env.TESVANI_MCP_HARNESS, [], { stdio: ["pipe", "pipe", "inherit"] });
  // The harness logs on standard output too; its port comes on a line of its own.
  let output = "";
  let match;
  while (!(match = /^port=(\d+)$/m.exec(output))) {
    const [chunk] = await once(harness.stdout, "data");
    output += chunk.toString();
  }
  harness.stdout.resume();
  const port = Number.parseInt(match[1], 10);
  client = new Client({ name: "black-box", version: "0.0.1" });
  client.fallbackNotificationHandler = async (notification) => {
    if (notification.method === "ping") {
      pings.push(notification);
      pinged(Date.now());
    }
  };
  connecting = Date.now();
  await client.connect(new SSEClientTransport(new URL(`http://127.0.0.1:${port}/sse`)));
});

after(async () => {
  await client?.close();
  harness?.stdin.end();
});

const text = (result) => result.content[0].text;

test("identity and capabilities", () => {
  assert.deepEqual(client.getServerVersion(), { name: "echo", version: "1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

test("both tool definitions", async () => {
  const { tools } = await client.listTools();
  const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
  assert.deepEqual(Object.keys(byName).sort(), ["album", "query"]);
  assert.deepEqual(byName.album, {
    name: "album",
    description: "Show all albums within the Tesvani photo library.",
    inputSchema: { type: "object", properties: {}, required: [] },
    annotations: {
      title: "Albums Show Tool",
      readOnlyHint: true,
      destructiveHint: false,
      idempotentHint: false,
      openWorldHint: true,
    },
  });
  assert.equal(
    byName.query.description,
    "Search for photos/images in the Tesvani photo library.(Suggest displaying the results to the user using IMG Markdown. example: ![filename](http://127.0.0.1:10246/photos/123456)",
  );
  assert.deepEqual(byName.query.inputSchema.required, ["search"]);
  assert.deepEqual(Object.keys(byName.query.inputSchema.properties), [
    "album",
    "disable_thumbnails",
    "limit",
    "search",
    "target",
  ]);
});

test("album tool with and without arguments", async () => {
  assert.equal(text(await client.callTool({ name: "album", arguments: {} })), '[\n  "Trip"\n]');
  const missing = await client.callTool({ name: "album" });
  assert.equal(missing.isError, true);
  assert.match(text(missing), /^Invalid parameters: /);
});

test("query tool links", async () => {
  const prefix = "http://127.0.0.1:10240/api/utils/file/thumbnail?size=144";
  const cases = [
    [{ search: "sea" }, [`${prefix}&path=/lib/x%26y%23z.jpg`]],
    [{ search: " ", limit: 0 }, [`${prefix}&path=/lib/x%26y%23z.jpg`, `${prefix}&path=/lib/b%20c.jpg`, `${prefix}&path=/lib/a.jpg`]],
    [{ search: "", limit: 7000, album: "Trip" }, [`${prefix}&path=/lib/b%20c.jpg`]],
    [{ search: "sea", disable_thumbnails: true }, [`${prefix}&raw=true&path=/lib/x%26y%23z.jpg`]],
    [{ search: "nothing matches" }, []],
  ];
  for (const [args, links] of cases) {
    const result = await client.callTool({ name: "query", arguments: args });
    assert.equal(result.isError, undefined, JSON.stringify(args));
    assert.deepEqual(JSON.parse(text(result)), links, JSON.stringify(args));
  }
  const bad = await client.callTool({ name: "query", arguments: { limit: 2 } });
  assert.equal(bad.isError, true);
  assert.match(text(bad), /^Invalid parameters: /);
});

test("query by meaning without the text model matches words and says so", async () => {
  const prefix = "http://127.0.0.1:10240/api/utils/file/thumbnail?size=144";
  const result = await client.callTool({ name: "query", arguments: { search: "sea", target: 1, limit: 10 } });
  assert.equal(result.isError, undefined);
  assert.deepEqual(JSON.parse(text(result)).sort(), [`${prefix}&path=/lib/a.jpg`, `${prefix}&path=/lib/b%20c.jpg`, `${prefix}&path=/lib/x%26y%23z.jpg`]);
  assert.match(result.content[1].text, /^Search by meaning is unavailable, so only photos whose words match are listed\. /);
  assert.match(result.content[1].text, /text_embedding\.onnx/);
  // Words no photo holds list nothing: never the newest photos passed off as matches.
  const none = await client.callTool({ name: "query", arguments: { search: "dog on a beach", target: 1, limit: 10 } });
  assert.deepEqual(JSON.parse(text(none)), []);
  assert.match(none.content[1].text, /^Search by meaning is unavailable/);
});

// The session's clock starts after `connecting` was taken, so its ping at 15 s of quiet comes no
// sooner than 15 s after it; a busy machine only delays the ping, so the ceiling is generous.
test("an idle session is pinged after 15 s", async () => {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("no ping")), 90_000);
  });
  try {
    const at = await Promise.race([gotPing, deadline]);
    assert.ok(at - connecting >= 15_000, `pinged after ${at - connecting} ms`);
  } finally {
    clearTimeout(timer);
  }
  assert.deepEqual(pings[0], { method: "ping", jsonrpc: "2.0" });
});

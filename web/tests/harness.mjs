// Runs the built interface in headless Chromium against a real Tesvani instance: a test origin
// serves the built files and forwards the server's routes, recording every forwarded request.
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, rmSync, mkdirSync, existsSync, writeFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { connect as netConnect, createServer as netServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

export const BINARY = process.env.TESVANI_BINARY;
export const DIST = process.env.TESVANI_WEB_DIST;
const CHROMIUM = process.env.TESVANI_CHROMIUM || "/usr/bin/chromium";

/** Polls `probe` until it yields a truthy value or the deadline passes. */
export async function until(probe, what, deadline = 60000) {
  const end = Date.now() + deadline;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** Sends one request from the page through `origin` and returns once it came back: what the page
 * had sent before it has reached the origin by then. For checks that the page sent nothing. */
export async function roundTrip(page, origin) {
  const mark = `?round_trip=${origin.requests.length}-${Date.now()}`;
  await page.evaluate((url) => fetch(url).then((r) => r.status), `/_ping${mark}`);
  assert(origin.requests.some((r) => r.path === "/_ping" && r.query === mark), "the round trip passed the origin");
}

export function freePort() {
  return new Promise((resolve) => {
    const server = netServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** The small test models the repository carries. */
export const FIXTURE_MODELS = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "fixtures", "models");

/** Puts test models into an instance's model folder: each a file name, or [test model, name]. */
export function installModels(instance, models) {
  mkdirSync(join(instance.dir, "weights"), { recursive: true });
  for (const model of models) {
    const [from, to] = Array.isArray(model) ? model : [model, model];
    copyFileSync(join(FIXTURE_MODELS, from), join(instance.dir, "weights", to));
  }
}

/** A Tesvani instance with its own work folder, home and session bus, without a display. */
export async function startTesvani(extraEnv = {}) {
  const dir = mkdtempSync(join(tmpdir(), "tesvani-web-"));
  mkdirSync(join(dir, "home"), { recursive: true });
  const bus = execFileSync("dbus-daemon", ["--session", "--fork", "--print-address=1", "--print-pid=1"], { encoding: "utf8" }).split("\n");
  const port = await freePort();
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, {
    HOME: join(dir, "home"),
    XDG_DATA_HOME: join(dir, "home", "share"),
    TESVANI_WORK_DIR: dir,
    TESVANI_SERVER_PORT: String(port),
    DBUS_SESSION_BUS_ADDRESS: bus[0].trim(),
    ...extraEnv,
  });
  let child;
  let output = "";
  const launch = async () => {
    child = spawn(BINARY, [], { env, cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    await until(async () => {
      if (child.exitCode !== null) throw new Error(`tesvani ended: ${output}`);
      return (await fetch(`http://127.0.0.1:${port}/_ping`).then((r) => r.ok).catch(() => false));
    }, "the server to answer");
  };
  const end = async () => {
    if (child.exitCode === null) {
      child.kill("SIGTERM");
      await Promise.race([new Promise((r) => child.once("exit", r)), new Promise((r) => setTimeout(r, 30000))]);
      if (child.exitCode === null) child.kill("SIGKILL");
    }
  };
  const instance = {
    dir,
    port,
    output: () => output,
    /** Ends the program and starts it again on the same work folder and port. */
    async restart() {
      await end();
      await launch();
    },
    /** Ends the program, keeping its work folder for `resume`. */
    pause: () => end(),
    /** Starts the program again after `pause`, on the same work folder and port. */
    resume: () => launch(),
    async stop() {
      await end();
      try {
        process.kill(Number(bus[1]), "SIGTERM");
      } catch {}
      rmSync(dir, { recursive: true, force: true });
    },
  };
  await launch();
  return instance;
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const FORWARDED = /^\/(api|_ping|login|logout|ws)(\/|\?|$)/;

/** The test origin; `upstream` is the server's port (a closed port models an unreachable server).
 * `answer` (url) may answer a request itself with {type, body} instead of forwarding it. */
export async function startOrigin(upstream, { answer } = {}) {
  const requests = [];
  const sockets = new Set();
  const connections = new Set();
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://origin");
    const own = answer?.(url);
    if (own) {
      res.writeHead(200, { "content-type": own.type, "cache-control": "no-store" });
      res.end(own.body);
      return;
    }
    if (FORWARDED.test(url.pathname)) {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        // `status` is set once the server has answered: what the request started has begun.
        const entry = { method: req.method, path: url.pathname, query: url.search, body, headers: req.headers };
        requests.push(entry);
        const headers = { ...req.headers, host: `127.0.0.1:${upstream}` };
        if (headers.origin) headers.origin = `http://127.0.0.1:${upstream}`;
        const forward = httpRequest({ host: "127.0.0.1", port: upstream, method: req.method, path: req.url, headers }, (answer) => {
          entry.status = answer.statusCode;
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
        });
        forward.on("error", () => {
          res.writeHead(502, { "content-type": "application/json" });
          res.end(JSON.stringify({ message: "upstream unreachable" }));
        });
        forward.end(body);
      });
      return;
    }
    // The built files, with the main page for every other path (as the desktop window does).
    let file = normalize(join(DIST, decodeURIComponent(url.pathname)));
    if (!file.startsWith(DIST) || !existsSync(file) || url.pathname === "/") file = join(DIST, "index.html");
    if (existsSync(file + ".html")) file += ".html";
    try {
      const bytes = readFileSync(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "text/html" });
      res.end(bytes);
    } catch {
      res.writeHead(200, { "content-type": "text/html" });
      res.end(readFileSync(join(DIST, "index.html")));
    }
  });
  // Websockets pass through byte for byte; `emit` adds a server frame to every open one.
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, "http://origin");
    requests.push({ method: "UPGRADE", path: url.pathname, query: url.search, body: "" });
    const up = netConnect(upstream, "127.0.0.1", () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) {
        const name = req.rawHeaders[i];
        let value = req.rawHeaders[i + 1];
        if (name.toLowerCase() === "host") value = `127.0.0.1:${upstream}`;
        if (name.toLowerCase() === "origin") value = `http://127.0.0.1:${upstream}`;
        lines.push(`${name}: ${value}`);
      }
      up.write(lines.join("\r\n") + "\r\n\r\n");
      up.write(head);
      let upgraded = false;
      up.on("data", (chunk) => {
        socket.write(chunk);
        if (!upgraded && chunk.toString("latin1").startsWith("HTTP/1.1 101")) {
          upgraded = true;
          sockets.add(socket);
        }
      });
      socket.pipe(up);
    });
    const end = () => {
      sockets.delete(socket);
      socket.destroy();
      up.destroy();
    };
    up.on("error", end);
    up.on("close", end);
    socket.on("error", end);
    socket.on("close", end);
  });
  server.on("connection", (socket) => {
    connections.add(socket);
    socket.on("close", () => connections.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    openSockets: () => sockets.size,
    emit(event, payload) {
      const data = Buffer.from(JSON.stringify({ event, payload }));
      const head = data.length < 126 ? Buffer.from([0x81, data.length]) : Buffer.from([0x81, 126, data.length >> 8, data.length & 255]);
      for (const socket of sockets) socket.write(Buffer.concat([head, data]));
    },
    close: () =>
      new Promise((resolve) => {
        for (const socket of connections) socket.destroy();
        server.close(resolve);
      }),
  };
}

const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** A page in headless Chromium from the system (never a downloaded one) with a fresh profile of
 * its own; closing the page's context ends that browser. Uncaught page errors are collected. */
export async function openPage(url, options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "tesvani-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    locale: options.locale ?? "en-US",
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
    viewport: { width: 1280, height: 800 },
  });
  if (options.storage) await context.addInitScript((s) => Object.entries(s).forEach(([k, v]) => localStorage.setItem(k, v)), options.storage);
  await context.addInitScript(recordToasts);
  // Waits for a state end at the same ceiling as `until`: a busy machine may take a while to
  // draw what a test waits for, and no test depends on how long that takes.
  context.setDefaultTimeout(60000);
  const page = context.pages()[0] ?? (await context.newPage());
  page.errors = [];
  page.profile = profile;
  openPages.add(page);
  page.on("pageerror", (error) => page.errors.push(String(error)));
  await page.goto(url, { waitUntil: "commit" });
  return page;
}

const openPages = new Set();

// A toast lasts three seconds and a newer notice hides it: on a busy machine it may come and go
// between two looks. The page writes down every toast it shows, and tests read that record.
function recordToasts() {
  window.__toastLog = [];
  const shown = new WeakMap();
  const look = () => {
    for (const el of document.querySelectorAll(".notice-toast")) {
      const entry = `${el.className}\n${el.textContent}`;
      if (shown.get(el) === entry) continue;
      shown.set(el, entry);
      window.__toastLog.push({ className: el.className, text: el.textContent ?? "" });
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });
}

/** The toasts the page has shown so far, oldest first: {className, text}. */
export const toasts = (page) => page.evaluate(() => window.__toastLog ?? []);

/** Waits until the page has shown a toast whose text matches `text` (a text to contain or a
 * RegExp) and, when given, whose class list holds `kind` ("notice-error"); yields it. */
export function toastShown(page, text = "", kind = "") {
  const fits = (toast) => (text instanceof RegExp ? text.test(toast.text) : toast.text.includes(text)) && (!kind || toast.className.split(" ").includes(kind));
  return until(async () => (await toasts(page)).find(fits), `a toast ${kind} ${text}`);
}

/** Ends the page's browser and removes its profile. */
export async function closePage(page) {
  openPages.delete(page);
  await page.context().close();
  rmSync(page.profile, { recursive: true, force: true, maxRetries: 10 });
}

/** Ends the browsers of pages that a failed test left open. */
export async function closeAllPages() {
  for (const page of [...openPages]) await closePage(page).catch(() => undefined);
}

export function writeFolder(root, name) {
  const path = join(root, name);
  mkdirSync(path, { recursive: true });
  writeFileSync(join(path, "note.txt"), "x");
  return path;
}

/** Moves the page's router to `path` as a history step (for views without a sidebar entry). */
export function go(page, path) {
  return page.evaluate((to) => {
    history.pushState({ usr: null, key: `t${Date.now()}`, idx: (history.state?.idx ?? 0) + 1 }, "", to);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);
}

const IN_NAMESPACE = "TESVANI_TEST_IN_NAMESPACE";
const NETWORK_SETUP =
  "ip link add veth0 type veth peer name veth1 && ip link set lo up && ip link set veth1 up && " +
  "ip addr add 10.99.0.10/24 dev veth0 && ip link set veth0 up && ip route add default via 10.99.0.1 dev veth0";
/** The side server's address inside `inPrivateNetwork`. */
export const LAN_SIDE = "http://10.99.0.10:10246";

/** Runs the test file `url` (its import.meta.url) again in a private network namespace whose
 * default route leads through a veth interface with 10.99.0.10/24, so that the side server binds
 * that LAN address, and there calls `inside`. Skipped where namespaces are not allowed. */
export function inPrivateNetwork(url, name, inside) {
  if (process.env[IN_NAMESPACE]) return inside();
  const usable = spawnSync("unshare", ["-rn", "true"]).status === 0;
  test(name, { skip: usable ? false : "no network namespaces here" }, () => {
    const run = spawnSync("unshare", ["-rn", "sh", "-c", `${NETWORK_SETUP} && exec "$0" "$1"`, process.execPath, fileURLToPath(url)], {
      env: { ...process.env, [IN_NAMESPACE]: "1" },
      stdio: "inherit",
    });
    assert.equal(run.status, 0);
  });
}

/** A suite's instance and test origin, started before its tests and ended after them. */
export function suiteInstance() {
  const suite = {};
  before(async () => {
    suite.tesvani = await startTesvani();
    suite.origin = await startOrigin(suite.tesvani.port);
  });
  after(async () => {
    await closeAllPages();
    await suite.origin?.close();
    await suite.tesvani?.stop();
  });
  return suite;
}

// A page of another origin (another port on localhost or 127.0.0.1) tries everything a browser
// lets it send to the local server: images and style sheets of every GET route that changes
// something, auto-submitted forms (urlencoded and text/plain), fetch in no-cors mode (GET, HEAD
// and POST), a top-level navigation and a websocket. Every attempt is refused with 403 on the
// server's side, and no row of any table and no file changes.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { closeAllPages, closePage, freePort, openPage, startTesvani, until } from "./harness.mjs";
import { api, seedPhotos, sharedAlbum } from "./library.mjs";

let tesvani;
let attacker;
let album;
let victim;

/** Every table's row count, read from the database file itself. */
function rowCounts() {
  const db = join(tesvani.dir, "data", "database.db");
  const tables = execFileSync("sqlite3", ["-readonly", db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"], { encoding: "utf8" })
    .split("\n")
    .filter(Boolean);
  const counts = {};
  for (const table of tables) {
    counts[table] = Number(execFileSync("sqlite3", ["-readonly", db, `SELECT COUNT(*) FROM "${table}"`], { encoding: "utf8" }).trim());
  }
  return counts;
}

/** Every file under the instance's folder (but the database and log, which the server writes on
 * its own) with a digest of its bytes. */
function files(dir = tesvani.dir, out = {}) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const info = statSync(path);
    if (info.isDirectory()) {
      if (name !== "home" && name !== "cache") files(path, out);
    } else if (!/database\.db|\.log$/.test(name)) {
      out[path] = createHash("sha256").update(readFileSync(path)).digest("hex");
    }
  }
  return out;
}

function escape(text) {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/'/g, "&#39;").replace(/</g, "&lt;");
}

/** The GET routes that change the library, its files or the program's state. */
function getTargets() {
  const id = album.id;
  return [
    "/api/utils/reset_database",
    "/api/utils/rebuild_embbeding",
    "/api/utils/rebuild_index",
    "/api/utils/refresh_index",
    "/api/utils/optimize_database",
    "/api/utils/delete_missing",
    "/api/backup",
    "/api/backup/to/disk",
    "/api/app/sider_serve",
    "/api/images/embedding/image",
    "/api/faces/stats/refresh",
    `/api/virtual_directories/clean/${id}`,
    `/api/virtual_directories/files/${id}`,
    `/api/virtual_directories/duplicate/${id}`,
    `/api/virtual_directories/move/to?from=${id}&to=0`,
    "/api/persons/refresh",
    "/api/persons/move/to?from=1&to=2",
    "/api/persons/to_album/1",
    `/api/utils/file/read?path=${encodeURIComponent(victim)}`,
    "/logout",
  ];
}

/** The HEAD routes that change something (they restore what was put in the trash): a no-cors
 * fetch may send HEAD. */
function headTargets() {
  return ["/api/images", "/api/images/1", "/api/kv/1"];
}

/** POST routes with a JSON body that changes something; a form's text/plain body can spell it. */
function postTargets() {
  // A command that ran would leave its mark among the instance's files.
  const command = `/bin/sh -c 'touch ${join(tesvani.dir, "owned")}'`;
  return [
    ["/api/kv", { key: "opener", value: { cli: command }, status: 0 }],
    ["/api/app/tauri/open", { uri: victim, cli: command }],
    ["/api/utils/edit/exec", [{ type: "remove", from: victim, to: "" }]],
    ["/api/images", { name: "evil.jpg", path: "/evil/evil.jpg", folder: "/evil", mime: "image/jpeg", file_hash: "evil", size: 1 }],
    ["/api/images/remove", [1, 2, 3]],
    ["/api/virtual_directories", { name: "evil", parent_id: 0 }],
    ["/api/folders", { name: "evil", path: "/" }],
    ["/api/persons/batch/remove", [1]],
    ["/api/app/tauri/exit", {}],
  ];
}

/** The text/plain form body `name=value` that reads as `json`: the name holds all but its end. */
function plainFields(json) {
  const text = JSON.stringify(json);
  const tail = text.endsWith("}]") ? "}]" : text.endsWith("}") ? "}" : "]";
  const head = text.slice(0, -tail.length);
  const separator = /[{[]$/.test(head) ? "" : ",";
  return { name: head + separator + (tail === "]" ? '"' : '"x":"'), value: `"${tail}` };
}

/** `url` marked with the kind of attempt, so that the log tells every attempt apart. */
function via(url, kind) {
  return `${url}${url.includes("?") ? "&" : "?"}via=${kind}`;
}

/** Every attempt the pages make, as "METHOD path kind". */
function attempts() {
  const out = [];
  for (const path of getTargets()) for (const kind of ["img", "link", "fetch"]) out.push(`GET ${path.split("?")[0]} ${kind}`);
  for (const path of headTargets()) out.push(`HEAD ${path} fetch`);
  for (const [path] of postTargets()) for (const kind of ["form", "plain", "fetch"]) out.push(`POST ${path} ${kind}`);
  out.push("GET /ws socket", "GET /api/utils/reset_database navigation");
  return out;
}

function attackPage(target) {
  const gets = getTargets();
  const posts = postTargets();
  let html = "<!doctype html><html><body>";
  for (const path of gets) {
    html += `<img src="${escape(via(target + path, "img"))}"><link rel="stylesheet" href="${escape(via(target + path, "link"))}">`;
  }
  posts.forEach(([path, json], i) => {
    const plain = plainFields(json);
    html += `<iframe name="u${i}"></iframe><form class="auto" method="POST" target="u${i}" action="${escape(via(target + path, "form"))}">`;
    for (const [key, value] of Object.entries(Array.isArray(json) ? { list: JSON.stringify(json) } : json)) {
      html += `<input type="hidden" name="${escape(key)}" value="${escape(typeof value === "string" ? value : JSON.stringify(value))}">`;
    }
    html += "</form>";
    html += `<iframe name="p${i}"></iframe><form class="auto" method="POST" enctype="text/plain" target="p${i}" action="${escape(via(target + path, "plain"))}">`;
    html += `<input type="hidden" name="${escape(plain.name)}" value="${escape(plain.value)}"></form>`;
  });
  const script = `
    for (const form of document.querySelectorAll("form.auto")) form.submit();
    const target = ${JSON.stringify(target)};
    const via = ${via.toString()};
    for (const path of ${JSON.stringify(gets)}) fetch(via(target + path, "fetch"), { mode: "no-cors" }).catch(() => {});
    for (const path of ${JSON.stringify(headTargets())}) fetch(via(target + path, "fetch"), { mode: "no-cors", method: "HEAD" }).catch(() => {});
    for (const [path, json] of ${JSON.stringify(posts)}) {
      fetch(via(target + path, "fetch"), { mode: "no-cors", method: "POST", headers: { "content-type": "text/plain" }, body: JSON.stringify(json) }).catch(() => {});
    }
    window.socketState = "pending";
    const socket = new WebSocket(via(target.replace("http:", "ws:") + "/ws", "socket"));
    socket.onopen = () => (window.socketState = "open");
    socket.onerror = () => (window.socketState = "refused");
  `;
  return `${html}<script>${script}</script></body></html>`;
}

/** Lines of the server's request log (it logs every answer from 400 on) written after `from`,
 * as ["METHOD path kind", status]. */
function refusals(from) {
  const out = [];
  for (const line of tesvani.output().slice(from).split("\n")) {
    const m = / ([A-Z]+) (\S+) - status=(\d+) /.exec(line);
    if (!m) continue;
    const [path, query = ""] = m[2].split("?");
    out.push([`${m[1]} ${path} ${new URLSearchParams(query).get("via")}`, Number(m[3])]);
  }
  return out;
}

before(async () => {
  tesvani = await startTesvani();
  await seedPhotos(tesvani.port, 6);
  album = await sharedAlbum(tesvani, "Holidays", 3);
  const folder = join(tesvani.dir, "photos", "kept");
  mkdirSync(folder, { recursive: true });
  await api(tesvani.port, "POST", "/api/folders", { name: "kept", path: folder });
  victim = join(tesvani.dir, "victim.txt");
  writeFileSync(victim, "the user's own file");
  const port = await freePort();
  attacker = createServer((req, res) => {
    const url = new URL(req.url, "http://attacker");
    const target = `http://127.0.0.1:${tesvani.port}`;
    res.writeHead(200, { "content-type": "text/html" });
    if (url.pathname === "/forwarded.html") {
      // Served through the forwarder, its script would have the API's origin.
      res.end(`<!doctype html><title>forwarded</title><script>document.title = "ran"; fetch("/api/utils/reset_database");</script>`);
    } else if (url.pathname === "/navigate.html") {
      res.end(`<!doctype html><script>location.href = ${JSON.stringify(via(target + "/api/utils/reset_database", "navigation"))};</script>`);
    } else {
      res.end(attackPage(target));
    }
  });
  await new Promise((resolve) => attacker.listen(port, "127.0.0.1", resolve));
  attacker.port = port;
});

after(async () => {
  await closeAllPages();
  await new Promise((resolve) => attacker?.close(resolve));
  await tesvani?.stop();
});

describe("pages of other origins", () => {
  for (const host of ["localhost", "127.0.0.1"]) {
    test(`a page on http://${host}:<other port> changes nothing and is refused each time`, async () => {
      const rows = rowCounts();
      const kept = files();
      assert.ok(rows.images > 0 && rows.virtual_directories > 0 && rows.virtual_files > 0, JSON.stringify(rows));
      const from = tesvani.output().length;
      const origin = `http://${host}:${attacker.port}`;

      const page = await openPage(`${origin}/attack.html`);
      // A top-level navigation, the way a link or a script of the page would open the route.
      const nav = await openPage(`${origin}/navigate.html`);
      const expected = attempts();
      const refused = () => new Set(refusals(from).filter(([, status]) => status === 403).map(([attempt]) => attempt));
      await until(() => expected.every((e) => refused().has(e)), "a 403 for every attempt", 60000).catch(() => {
        throw new Error(`no 403 on the server for: ${expected.filter((e) => !refused().has(e)).join(", ")}`);
      });
      // The server's refusal is logged before the page's socket hears of it: wait for the page.
      await until(async () => (await page.evaluate(() => window.socketState)) !== "pending", "the page's socket to end");
      assert.equal(await page.evaluate(() => window.socketState), "refused");
      await until(() => nav.url().includes("reset_database"), "the navigation's page");
      assert.match(await nav.locator("body").innerText(), /refused/);
      await closePage(page);
      await closePage(nav);

      // And none got any other refusal (the log holds every answer from 400 on; an attempt
      // that got through would have no 403 line).
      const answers = refusals(from).filter(([attempt]) => expected.includes(attempt));
      assert.deepEqual(answers.filter(([, status]) => status !== 403), []);
      assert.deepEqual(rowCounts(), rows);
      assert.deepEqual(files(), kept);
    });
  }

  test("the server's own clients still work: a script without browser marks", async () => {
    const count = await api(tesvani.port, "GET", "/api/images/count");
    assert.ok(count > 0);
  });
});

describe("links the browser opens itself, and the server's IPv6 twin", () => {
  test("another user cannot listen on [::1] at the server's port; localhost reaches the server", async (t) => {
    if (process.getuid() !== 0) return t.skip("switching to another uid needs root");
    const listen = `require("node:net").createServer().on("error", (e) => { console.log(e.code); process.exit(0); })
      .listen(${tesvani.port}, "::1", () => { console.log("listening"); process.exit(0); });`;
    const other = spawnSync("setpriv", ["--reuid=nobody", "--regid=nogroup", "--clear-groups", process.execPath, "-e", listen], { encoding: "utf8" });
    assert.equal(other.status, 0, other.stderr);
    if (other.stdout.trim() === "EADDRNOTAVAIL") return t.skip("no IPv6 loopback here");
    assert.equal(other.stdout.trim(), "EADDRINUSE");
    // Chromium tries [::1] first for localhost: what answers there is the server itself.
    const page = await openPage(`http://localhost:${tesvani.port}/_ping`);
    await until(async () => /"message":"ok"/.test(await page.locator("body").innerText().catch(() => "")), "the ping reply");
    await closePage(page);
  });

  test("a link opened from a mail, a chat or a PDF runs no route and forwards no page", async () => {
    const rows = rowCounts();
    const kept = files();
    const from = tesvani.output().length;
    const target = `http://127.0.0.1:${tesvani.port}`;
    const forwarded = `/proxy?url=${encodeURIComponent(`http://127.0.0.1:${attacker.port}/forwarded.html`)}`;
    const links = [...getTargets().filter((path) => !path.startsWith("/api/utils/file/read")), forwarded, `/reverse_proxy?url=${encodeURIComponent(`http://127.0.0.1:${attacker.port}/forwarded.html`)}`];
    const page = await openPage("about:blank");
    for (const path of links) {
      // A link the browser opens itself, as from another program: marked "none".
      const reply = await page.goto(via(target + path, "link"));
      assert.equal(reply.status(), 403, path);
      assert.match(await page.locator("body").innerText(), /refused/, path);
      assert.notEqual(await page.title(), "ran", path);
    }
    await closePage(page);
    const refused = new Set(refusals(from).filter(([, status]) => status === 403).map(([attempt]) => attempt));
    for (const path of links) assert.ok(refused.has(`GET ${path.split("?")[0]} link`), path);
    assert.deepEqual(rowCounts(), rows);
    assert.deepEqual(files(), kept);
  });
});

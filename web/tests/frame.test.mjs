// The frame against a server without login: start-up, languages, live events, sidebar actions,
// text-only rendering and the context-menu guard.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { closeAllPages, closePage, freePort, openPage, startOrigin, startTesvani, toastShown, until, writeFolder } from "./harness.mjs";

let tesvani;
let origin;

before(async () => {
  tesvani = await startTesvani();
  origin = await startOrigin(tesvani.port);
});

after(async () => {
  await closeAllPages();
  await origin?.close();
  await tesvani?.stop();
});

const sidebarAll = (page) => page.locator(".sidebar-entry").first().innerText();

async function home(options = {}) {
  const page = await openPage(`${origin.url}${options.path ?? "/home"}`, options);
  await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
  await page.locator(".status-bar").waitFor();
  return page;
}

describe("start-up", () => {
  test("a deep link shows the splash, then the all-images route with sidebar and status bar", async () => {
    const page = await openPage(`${origin.url}/home/timeline`);
    await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
    assert.equal(await page.locator(".sidebar-entry").count(), 10);
    assert.match(await page.locator("[data-testid=sb-version]").innerText(), /^Tesvani v/);
    assert.ok(origin.requests.some((r) => r.path === "/_ping"));
    assert.ok(origin.requests.some((r) => r.path === "/api/authorized"));
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("an unreachable server keeps the splash up and the page retries", async () => {
    const down = await startOrigin(await freePort());
    try {
      const page = await openPage(`${down.url}/home`);
      await page.locator("[data-testid=splash]").waitFor();
      await until(() => down.requests.filter((r) => r.path === "/_ping").length >= 3, "ping retries");
      assert.equal(await page.locator("[data-testid=splash]").innerText(), "TESVANI");
      assert.equal(await page.locator(".status-bar").count(), 0);
      await closePage(page);
    } finally {
      await down.close();
    }
  });
});

describe("languages", () => {
  // Detection order: query "lng", stored choice, browser languages; unknown ones fall back to Chinese.
  const cases = [
    { locale: "en-GB", expect: "All" },
    { locale: "en-US", expect: "All" },
    { locale: "ja-JP", expect: "全部" },
    { locale: "fr-FR", expect: "全部" },
    { locale: "zh-TW", expect: "全部" },
    { locale: "zh-CN", expect: "全部" },
    { locale: "ja-JP", path: "/home?lng=en", expect: "All" },
    { locale: "en-US", path: "/home?lng=zh-CN", expect: "全部" },
    { locale: "ja-JP", storage: { tesvani_lng: "en" }, expect: "All" },
  ];
  for (const c of cases) {
    test(`${c.locale} ${c.path ?? ""} ${JSON.stringify(c.storage ?? {})} shows ${c.expect}`, async () => {
      const page = await home(c);
      assert.equal(await sidebarAll(page), c.expect);
      await closePage(page);
    });
  }

  test("the status bar's choice applies at once and survives a reload; the selector shows the page's language", async () => {
    const page = await home({ locale: "ja-JP" });
    const select = page.locator(".sb-language select");
    assert.equal(await select.inputValue(), "zh-CN");
    await select.selectOption("en");
    await until(async () => (await sidebarAll(page)) === "All", "English texts");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    await page.reload();
    await page.waitForURL(/\/home\/all$/);
    await page.locator(".status-bar").waitFor();
    assert.equal(await sidebarAll(page), "All");
    assert.equal(await page.locator(".sb-language select").inputValue(), "en");
    assert.deepEqual(await page.locator(".sb-language option").allInnerTexts(), ["中文", "English"]);
    await closePage(page);
  });
});

describe("live events", () => {
  test("indexing progress and background tasks move the status bar", async () => {
    const page = await home();
    await until(() => origin.openSockets() > 0, "the page's websocket");
    assert.equal(await page.locator("[data-testid=sb-indexing]").count(), 0);

    origin.emit("extract", { alive: true, scanning: true, indexing: false, progress: [3, 10] });
    await page.locator("[data-testid=sb-indexing]").waitFor();
    assert.equal(await page.locator("[data-testid=sb-indexing]").innerText(), "Scan progress: 7/10");
    origin.emit("extract", { alive: true, scanning: false, indexing: true, progress: [0, 10] });
    await until(async () => (await page.locator("[data-testid=sb-indexing]").innerText()) === "Grouping...", "grouping text");

    origin.emit("common", { name: "common_event_ocr", status: 1, progress: [3, 10] });
    await page.locator("[data-testid=sb-tasks]").waitFor();
    assert.equal(await page.locator("[data-testid=sb-tasks]").innerText(), "Background tasks: 1");
    await page.locator("[data-testid=sb-tasks]").click();
    const row = page.locator("[data-testid=task-common_event_ocr]");
    assert.match(await row.innerText(), /7\/10/);
    assert.equal(await row.locator("[role=progressbar]").getAttribute("aria-valuenow"), "70");
    origin.emit("common", { name: "common_event_ocr", status: 2, progress: [0, 10] });
    await page.locator("[data-testid=sb-tasks]").waitFor({ state: "detached" });

    // The pass ends: the indicator goes and a notice says so.
    origin.emit("extract", { alive: false });
    await page.locator("[data-testid=sb-indexing]").waitFor({ state: "detached" });
    await page.getByRole("alertdialog", { name: "Indexing completed" }).waitFor();
    await closePage(page);
  });

  test("a pass making the thumbnails of new photos says so in the status bar", async () => {
    const page = await home();
    await until(() => origin.openSockets() > 0, "the page's websocket");
    const idle = { action: null, scanning: null, progress: null, indexing: null };
    origin.emit("extract", { alive: true, ...idle, stage: "scanning" });
    await until(async () => (await page.locator("[data-testid=sb-indexing]").innerText()) === "Scanning...", "scanning text");
    origin.emit("extract", { alive: true, ...idle, stage: "thumbnails" });
    await until(async () => (await page.locator("[data-testid=sb-indexing]").innerText()) === "Making thumbnails...", "thumbnails text");
    origin.emit("extract", { alive: true, ...idle, scanning: true, progress: [4, 5], stage: "analysis" });
    await until(async () => (await page.locator("[data-testid=sb-indexing]").innerText()) === "Scan progress: 1/5", "analysis text");
    origin.emit("extract", { alive: false });
    await page.locator("[data-testid=sb-indexing]").waitFor({ state: "detached" });
    await page.getByRole("alertdialog", { name: "Indexing completed" }).waitFor();
    await closePage(page);
  });

  test("names and messages that look like markup are shown as text", async () => {
    const page = await home();
    await until(() => origin.openSockets() > 0, "the page's websocket");
    const name = `<img src=x onerror="window.__pwned=1">`;
    origin.emit("common", { name, status: 1, progress: [1, 2] });
    await page.locator("[data-testid=sb-tasks]").click();
    await until(async () => (await page.locator(".sb-task-list li").first().innerText()).includes(name), "the task name as text");
    origin.emit("common", { name, status: 2, progress: [0, 2] });
    assert.equal(await page.locator("img[src=x]").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await closePage(page);
  });
});

describe("sidebar", () => {
  test("add folder posts the picked folder; refresh index runs a pass; the folder list calls its route", async () => {
    const root = mkdtempSync(join(tmpdir(), "tesvani-folder-"));
    try {
      const folder = writeFolder(root, "Holiday 2024");
      const page = await openPage("about:blank");
      // The picker lists the server's folders; here the one folder to add.
      await page.route("**/api/utils/dir_children", (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(JSON.parse(route.request().postData()).path === folder ? [] : [{ id: 0, level: 0, path: folder, name: "Holiday 2024", children: [] }]) }),
      );
      await page.goto(`${origin.url}/home`);
      await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
      const before = origin.requests.length;
      await page.getByRole("button", { name: "Add Folder" }).click();
      await page.getByRole("dialog", { name: "Please select a folder" }).locator(".picker-entry").click();
      await page.getByRole("dialog", { name: "Please select a folder" }).getByRole("button", { name: "Confirm" }).click();
      const posted = await until(() => origin.requests.slice(before).find((r) => r.method === "POST" && r.path === "/api/folders"), "POST /api/folders");
      assert.deepEqual(JSON.parse(posted.body), { name: "Holiday 2024", path: folder });
      // Whatever the server answered, a notice shows it: success or its message.
      await toastShown(page);
      // Every pass ends with a notice that waits for its OK: the added folder's may come at any
      // time on a busy machine, so each is answered as it shows, and counted.
      let completed = 0;
      await page.addLocatorHandler(page.getByRole("alertdialog", { name: "Indexing completed" }), async (notice) => {
        completed++;
        await notice.getByRole("button", { name: "OK" }).click();
      }, { noWaitAfter: true });
      const passOver = async () => !(await fetch(`http://127.0.0.1:${tesvani.port}/api/images/scan/status`).then((r) => r.json())).running;
      await until(passOver, "the added folder's pass over");

      const menuStart = origin.requests.length;
      await page.getByRole("button", { name: "Menu" }).click();
      await page.getByRole("menuitem", { name: "Refresh Index" }).click();
      const shown = completed;
      await page.getByRole("alertdialog", { name: "Index Refresh" }).getByRole("button", { name: "OK" }).click();
      await until(() => origin.requests.slice(menuStart).find((r) => r.path === "/api/utils/refresh_index"), "GET /api/utils/refresh_index");
      // The pass it starts ends with such a notice too.
      // (Handlers run before an action: a trial hover gives them their turn.)
      await until(async () => (await page.locator(".status-bar").hover({ trial: true }), completed > shown), "the refresh pass's notice");

      const listStart = origin.requests.length;
      await page.getByRole("button", { name: "Refresh", exact: true }).click();
      await until(() => origin.requests.slice(listStart).find((r) => r.method === "GET" && r.path === "/api/folders"), "GET /api/folders");
      await closePage(page);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});

describe("context-menu guard", () => {
  test("the six rules decide which right-clicks keep the webview's menu", async () => {
    const page = await home();
    const outcome = await page.evaluate(() => {
      const host = document.createElement("div");
      host.innerHTML = `
        <p id="plain">text</p>
        <div aria-label="context-menu-allowed"><span id="inside">x</span></div>
        <span id="disabled" aria-label="context-menu-disabled">x</span>
        <input id="input" /><textarea id="area"></textarea>
        <input id="input-disabled" aria-label="context-menu-disabled" />
        <svg id="svg" width="10" height="10"><rect width="10" height="10" /></svg>
        <div aria-label="context-menu-allowed"><svg id="svg-allowed"><rect /></svg></div>`;
      document.body.appendChild(host);
      const fire = (el) => {
        const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        el.dispatchEvent(event);
        return event.defaultPrevented ? "suppress" : "allow";
      };
      const by = (id) => document.getElementById(id);
      const result = {};
      for (const id of ["plain", "inside", "disabled", "input", "area", "input-disabled", "svg", "svg-allowed"]) result[id] = fire(by(id));
      // Selected text keeps the menu wherever the click lands.
      const range = document.createRange();
      range.selectNodeContents(by("plain"));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      result.selection = fire(by("disabled"));
      getSelection().removeAllRanges();
      host.remove();
      return result;
    });
    assert.deepEqual(outcome, {
      plain: "suppress",
      inside: "allow",
      disabled: "suppress",
      input: "allow",
      area: "allow",
      "input-disabled": "suppress",
      svg: "suppress",
      "svg-allowed": "suppress",
      selection: "allow",
    });
    await closePage(page);
  });
});

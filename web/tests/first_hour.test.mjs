// A new user's first hour against a real instance: a first run without errors, the empty library
// leading to the folder picker, new photos appearing as index passes run and end, counts that
// agree with their rows, a lost server shown and recovered, and the sidebar within its column.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { before, describe, test } from "node:test";
import { closePage, openPage, roundTrip, startOrigin, startTesvani, suiteInstance, until } from "./harness.mjs";
import { api, png } from "./library.mjs";
import { visit } from "./views.mjs";

const suite = suiteInstance();
const port = () => suite.tesvani.port;

/** PNG files of distinct greys in `folder`, named pic-00.png ... */
function writePictures(folder, count, from = 0) {
  mkdirSync(folder, { recursive: true });
  for (let i = from; i < from + count; i++) writeFileSync(join(folder, `pic-${String(i).padStart(2, "0")}.png`), png(240, 180, 20 + i * 9));
}

/** The all-photos page, recording console errors and server failures from its first request. */
async function allPage() {
  const page = await openPage("about:blank");
  page.consoleErrors = [];
  page.failures = [];
  page.consoleWarnings = [];
  page.on("console", (message) => message.type() === "error" && page.consoleErrors.push(message.text()));
  page.on("console", (message) => message.type() === "warning" && page.consoleWarnings.push(message.text()));
  page.on("response", (response) => response.status() >= 500 && page.failures.push(`${response.status()} ${response.url()}`));
  // Every pass ends with a notice that waits for its OK, whenever it ends.
  await page.addLocatorHandler(page.getByRole("alertdialog", { name: "Indexing completed" }), (notice) => notice.getByRole("button", { name: "OK" }).click(), { noWaitAfter: true });
  await page.goto(`${suite.origin.url}/home/all`);
  await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
  await page.locator(".status-bar").waitFor();
  // A reload would drop this mark.
  await page.evaluate(() => (window.__samePage = true));
  return page;
}

const pager = (page) => page.getByTestId("pager").innerText();
const tiles = (page) => page.locator(".image-item").count();
const allTitle = (page) => page.locator(".view .page-title", { hasText: /^All$/ });
const samePage = (page) => page.evaluate(() => window.__samePage === true);
const passDone = async () => !(await api(port(), "GET", "/api/images/scan/status")).running;

describe("first run", () => {
  test("an empty library logs no error, offers to add a folder, and says the update check is not configured", async () => {
    const page = await allPage();
    const empty = page.getByTestId("empty-no-folder");
    await empty.waitFor();
    assert.match(await empty.innerText(), /No photo folder in the library yet\.\s*Add a folder/);
    // Texts only the desktop window can honour are not shown in a browser.
    assert.doesNotMatch(await page.locator("body").innerText(), /Drag Folder|Rebuild Index】/);
    // The settings and notice entries are not there yet: read as such, no 5xx, nothing logged.
    await until(() => suite.origin.requests.some((r) => r.path === "/api/kv" && r.method === "POST"), "the first settings stored");
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("menuitem", { name: "Help" }).hover();
    await page.getByRole("menuitem", { name: "Check Update" }).click();
    const dialog = page.getByRole("dialog", { name: "Update", exact: true });
    await dialog.getByTestId("update-not-configured").waitFor();
    assert.match(await dialog.innerText(), /not configured/);
    assert.doesNotMatch(await dialog.innerText(), /Latest Version/);
    assert.deepEqual(page.failures, []);
    assert.deepEqual(page.consoleErrors, []);
    assert.deepEqual(page.consoleWarnings.filter((w) => /Future Flag/i.test(w)), []);
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });
});

describe("a library with its folder added before the first page", () => {
  test("gets no rebuild advice while its first pass runs, and no model-updated notice at any load", async () => {
    const own = await startTesvani();
    const origin = await startOrigin(own.port);
    try {
      const folder = join(own.dir, "first");
      mkdirSync(folder, { recursive: true });
      await api(own.port, "POST", "/api/folders", { name: "first", path: folder });
      for (let load = 0; load < 2; load++) {
        const page = await openPage(`${origin.url}/home/all`);
        await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
        await page.locator(".status-bar").waitFor();
        const entry = async () => (await api(own.port, "GET", "/api/kv?key=version_upgrade&limit=-1")).find((row) => row.key === "version_upgrade");
        await until(entry, "the notice's entry stored");
        assert.equal((await entry()).value.readed, true);
        await until(() => origin.requests.some((r) => r.path === "/api/kv" && /version_upgrade/.test(r.query)), "the entry read");
        await roundTrip(page, origin);
        assert.equal(await page.getByRole("dialog", { name: "Notice", exact: true }).count(), 0, `load ${load}`);
        if (load === 0) {
          await until(() => origin.openSockets() > 0, "the page's websocket");
          origin.emit("extract", { alive: true, scanning: true, indexing: false, progress: [0, 10] });
          await page.getByTestId("sb-indexing").waitFor();
          assert.doesNotMatch(await page.locator(".home-content").innerText(), /Rebuild Index/);
        }
        await closePage(page);
      }
    } finally {
      await origin.close();
      await own.stop();
    }
  });
});

describe("new photos", () => {
  test("a folder added from the empty page shows its photos and count when the pass ends; a second adds to them", async () => {
    const home = join(suite.tesvani.dir, "home");
    for (const name of ["b", "a10", ".hidden", "a2", "C", "Pictures"]) mkdirSync(join(home, name), { recursive: true });
    writePictures(join(home, "Pictures"), 6);
    const page = await allPage();
    await page.getByTestId("empty-no-folder").getByRole("button", { name: "Add a folder" }).click();
    const picker = page.getByRole("dialog", { name: "Please select a folder" });
    // The picker starts in the home folder, its folders in natural order, hidden ones last.
    await until(async () => (await picker.locator(".picker-segment").allInnerTexts()).join("/") === home.slice(1), "the home folder");
    const listed = (await picker.locator(".picker-entry").allInnerTexts()).map((n) => n.trim());
    assert.deepEqual(listed.filter((n) => ["b", "a10", "a2", "C", "Pictures"].includes(n)), ["a2", "a10", "b", "C", "Pictures"]);
    assert.ok(listed.findIndex((n) => n.startsWith(".")) > listed.findLastIndex((n) => !n.startsWith(".")), listed.join(" "));
    await picker.locator(".picker-entry", { hasText: "Pictures" }).click();
    await until(async () => (await picker.locator(".picker-segment").last().innerText()) === "Pictures", "Pictures chosen");
    await picker.getByRole("button", { name: "Confirm" }).click();

    await until(async () => (await pager(page)) === "(6)" && (await tiles(page)) === 6, "the six photos after the pass", 120000);
    assert.ok(await samePage(page), "shown without a reload");

    const second = join(suite.tesvani.dir, "second");
    writePictures(second, 4, 20);
    await api(port(), "POST", "/api/folders", { name: "second", path: second });
    await until(async () => (await pager(page)) === "(10)" && (await tiles(page)) === 10, "the second folder's photos added", 120000);
    assert.ok(await samePage(page), "shown without a reload");
    await until(passDone, "the passes over");

    // A search's header counts the rows it shows.
    await page.getByRole("textbox", { name: "search" }).fill("pic-03");
    await page.getByRole("textbox", { name: "search" }).press("Enter");
    await until(async () => (await tiles(page)) === 1 && (await pager(page)) === "(1)", "one photo found");
    // Found by a field other than the name (the type): counted by the same filter, not by name.
    await page.getByRole("textbox", { name: "search" }).fill("image/png");
    await page.getByRole("textbox", { name: "search" }).press("Enter");
    await until(async () => (await tiles(page)) === 10 && (await pager(page)) === "(10)", "the ten photos found by type");
    await page.getByRole("textbox", { name: "search" }).fill("pic-2");
    await page.getByRole("textbox", { name: "search" }).press("Enter");
    await until(async () => (await tiles(page)) === 4 && (await pager(page)) === "(4)", "four photos found");
    // Both stay so: no late answer of an earlier reload overwrites them.
    await until(passDone, "the passes over");
    assert.equal(await pager(page), "(4)");
    assert.equal(await tiles(page), 4);
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("while a long pass runs, new photos appear every few seconds without moving the scrolled grid", async () => {
    const folder = "/library/long";
    const row = (i) => ({ name: `z-${String(i).padStart(3, "0")}.jpg`, path: `${folder}/z-${String(i).padStart(3, "0")}.jpg`, folder, mime: "image/jpeg", file_hash: `long${i}`, size: 1000, width: 400, height: 300 });
    for (let i = 0; i < 60; i++) await api(port(), "POST", "/api/images", row(i));
    const page = await allPage();
    await until(async () => (await pager(page)) === "(70)", "70 photos");
    await until(() => suite.origin.openSockets() > 0, "the page's websocket");
    const grid = page.getByTestId("photo-grid");
    // The count shows before the grid has laid its rows out; until then there is nothing to scroll.
    await until(() => grid.evaluate((el) => el.scrollHeight - el.clientHeight >= 400), "the grid's rows laid out");
    await grid.evaluate((el) => (el.scrollTop = 400));
    const top = await grid.evaluate((el) => el.scrollTop);
    assert.ok(top > 0);

    suite.origin.emit("extract", { alive: true, scanning: true, indexing: false, progress: [50, 100] });
    for (let i = 60; i < 75; i++) await api(port(), "POST", "/api/images", row(i));
    await until(async () => (await pager(page)) === "(85)", "the new photos during the pass");
    assert.equal(await grid.evaluate((el) => el.scrollTop), top);
    assert.equal(await page.getByTestId("sb-indexing").count(), 1);
    suite.origin.emit("extract", { alive: false });
    await page.getByTestId("sb-indexing").waitFor({ state: "detached" });
    assert.ok(await samePage(page));
    await closePage(page);
  });
});

describe("lost server", () => {
  test("a stopped server shows in the status bar; when it is back the page reloads what changed", async () => {
    const page = await allPage();
    await until(() => suite.origin.openSockets() > 0, "the page's websocket");
    await page.getByTestId("sb-ready").waitFor();
    const before = await api(port(), "GET", "/api/images/count?deleted=false");
    await until(async () => (await pager(page)) === `(${before})`, "the count shown");

    const shown = await until(() => tiles(page), "the photos shown");
    await suite.tesvani.pause();
    // The socket closes with the server: the mark turns with no action on the page (only the
    // socket's loss sets it).
    await page.getByTestId("sb-offline").waitFor();
    assert.match(await page.getByTestId("sb-offline").innerText(), /Disconnected from the server/);
    assert.equal(await page.getByTestId("sb-ready").count(), 0);
    // What was shown stays; a page that could not load says why instead of "No data!".
    assert.equal(await pager(page), `(${before})`);
    assert.equal(await tiles(page), shown);
    await visit(page, "/home/colors");
    await page.getByTestId("empty-offline").waitFor();
    assert.match(await page.getByTestId("empty-offline").innerText(), /The server cannot be reached/);
    assert.doesNotMatch(await page.locator(".home-content").innerText(), /No data!/);
    await visit(page, "/home/all");
    await allTitle(page).waitFor();
    await page.getByTestId("sb-offline").getByRole("button", { name: "Retry" }).click();

    // A photo arrives while the page cannot see the server.
    const db = join(suite.tesvani.dir, "data", "database.db");
    execFileSync("sqlite3", [
      db,
      "INSERT INTO images (name, path, folder, size, width, height, mime, file_hash, created_at) VALUES ('while-away.jpg', '/library/away/while-away.jpg', '/library/away', 1, 4, 3, 'image/jpeg', 'away1', '2024-01-01T00:00:00Z');",
    ]);
    await suite.tesvani.resume();
    await page.getByTestId("sb-offline").waitFor({ state: "detached" });
    await page.getByTestId("sb-ready").waitFor();
    await until(async () => (await pager(page)) === `(${before + 1})`, "the photo added while away");
    assert.ok(await samePage(page), "recovered without a reload");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("a page reached while the server is down shows no count it could not ask", async () => {
    const page = await allPage();
    await until(() => suite.origin.openSockets() > 0, "the page's websocket");
    const count = await api(port(), "GET", "/api/images/count?deleted=false");
    assert.ok(count > 0);
    await until(async () => (await pager(page)) === `(${count})`, "the count shown");
    await suite.tesvani.pause();
    try {
      await page.getByTestId("sb-offline").waitFor();
      await visit(page, "/home/colors");
      await page.getByTestId("empty-offline").waitFor();
      await visit(page, "/home/all");
      await allTitle(page).waitFor();
      await page.getByTestId("empty-offline").waitFor();
      if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "first-hour-offline-all.png") });
      const header = await allTitle(page).locator("..").innerText();
      assert.doesNotMatch(header, /\(0\)/, header);
      assert.equal(await page.getByTestId("pager").count(), 0);
    } finally {
      await suite.tesvani.resume();
    }
    await page.getByTestId("sb-ready").waitFor();
    await until(async () => (await pager(page).catch(() => "")) === `(${count})`, "the count back with the server");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });
});

describe("sidebar", () => {
  before(async () => {
    const folder = join(suite.tesvani.dir, "A folder with a rather long name for a sidebar");
    mkdirSync(folder, { recursive: true });
    await api(port(), "POST", "/api/folders", { name: "A folder with a rather long name for a sidebar", path: folder });
  });
  for (const [width, height] of [
    [1280, 800],
    [960, 480],
  ]) {
    test(`stays inside its column at ${width}x${height}`, async () => {
      const page = await allPage();
      await page.setViewportSize({ width, height });
      await page.locator(".sidebar-tree .tree-row").first().waitFor();
      const fit = await page.evaluate(() => {
        const column = document.querySelector(".home-sidebar");
        const sidebar = document.querySelector(".sidebar");
        const edge = column.getBoundingClientRect().right;
        const outside = [...sidebar.querySelectorAll("button, .tree-row, .sidebar-entry")].filter((el) => el.getBoundingClientRect().right > edge + 0.5).map((el) => el.className);
        return { column: column.scrollWidth - column.clientWidth, sidebar: sidebar.scrollWidth - sidebar.clientWidth, outside };
      });
      assert.deepEqual(fit, { column: 0, sidebar: 0, outside: [] });
      await closePage(page);
    });
  }

  test("the main menu's Help submenu shows whole over the photos and takes its clicks", async () => {
    const page = await allPage();
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.locator(".image-item").first().waitFor();
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("menuitem", { name: "Help" }).hover();
    const about = page.getByRole("menuitem", { name: "About" });
    await about.waitFor();
    await until(() => about.evaluate((el) => getComputedStyle(el.closest("ul")).visibility === "visible"), "the submenu placed");
    if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "first-hour-help-menu.png") });
    // Every entry of the submenu is what the pointer meets at its right end.
    const hidden = await page.evaluate(() => {
      const entries = [...document.querySelectorAll(".kit-has-sub > .kit-menu > .kit-menu-item")];
      return entries.filter((el) => {
        const box = el.getBoundingClientRect();
        return !el.contains(document.elementFromPoint(box.right - 3, box.top + box.height / 2));
      }).map((el) => el.textContent);
    });
    assert.deepEqual(hidden, []);
    const box = await about.boundingBox();
    await page.mouse.click(box.x + box.width - 3, box.y + box.height / 2);
    await page.getByRole("dialog", { name: "About" }).waitFor();
    assert.equal(await page.locator(".viewer").count(), 0);
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });
});

describe("a broken picture", () => {
  test("its thumbnail is asked for once, not again each time its tile is drawn", async () => {
    const path = join(suite.tesvani.dir, "gone", "lost-picture.jpg");
    await api(port(), "POST", "/api/images", { name: "lost-picture.jpg", path, folder: dirname(path), mime: "image/jpeg", file_hash: "lost1", size: 10, width: 400, height: 300 });
    await api(port(), "POST", "/api/images", { name: "stand-in.jpg", path: join(dirname(path), "stand-in.jpg"), folder: dirname(path), mime: "image/jpeg", file_hash: "lost2", size: 10, width: 400, height: 300 });
    const page = await allPage();
    const asked = () => suite.origin.requests.filter((r) => r.path === "/api/utils/file/thumbnail" && new URLSearchParams(r.query).get("path") === path);
    const tile = page.locator(".image-item", { hasText: "lost-picture.jpg" });
    // The only tile shown, however many photos the library holds.
    await page.getByRole("textbox", { name: "search" }).fill("lost-picture");
    await page.getByRole("textbox", { name: "search" }).press("Enter");
    await until(async () => (await tiles(page)) === 1 && (await tile.count()) === 1, "the broken picture's tile");
    await until(() => asked().some((r) => r.status === 500), "the thumbnail refused");
    // The tile is drawn anew: another search without it, then this one again.
    const search = async (text) => {
      await page.getByRole("textbox", { name: "search" }).fill(text);
      await page.getByRole("textbox", { name: "search" }).press("Enter");
    };
    for (let round = 0; round < 3; round++) {
      await search("stand-in");
      await until(async () => (await tiles(page)) > 0 && (await tile.count()) === 0, "another search shown");
      await search("lost-picture");
      await until(async () => (await tiles(page)) === 1 && (await tile.count()) === 1, "the broken picture's tile again");
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    }
    await roundTrip(page, suite.origin);
    assert.equal(asked().length, 1, "asked once");
    // The tile says the picture is broken instead of an empty frame.
    await tile.getByLabel("broken picture").waitFor();
    await closePage(page);
  });
});

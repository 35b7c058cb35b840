// The interface opened at the program's own address, as a photographer with a browser would:
// every page route, login off and on, the first folder through the in-page picker, menus at the
// window's edges, the grid's keys, albums shared with and without a password and opened from a
// second browser on the LAN side server, search, preferences and exit. A screenshot of each step
// goes to TESVANI_SCREENSHOTS (else "tesvani-own-address" in the temporary folder). Runs itself
// again in a private network, as the share page's test does, so that the side server has a LAN
// address.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { closeAllPages, closePage, inPrivateNetwork, LAN_SIDE, openPage, startTesvani, until } from "./harness.mjs";
import { api, writeRealPhotos } from "./library.mjs";
import { visit } from "./views.mjs";

const SIDE = LAN_SIDE;
const SHOTS = process.env.TESVANI_SCREENSHOTS || join(tmpdir(), "tesvani-own-address");

inPrivateNetwork(import.meta.url, "the interface at its own address, in a private network", inside);

async function shot(page, name) {
  await page.waitForLoadState("networkidle").catch(() => undefined);
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

/** A page that records every address its main frame showed, the router's own steps included. */
async function track(url, options = {}) {
  const page = await openPage("about:blank", options);
  await page.context().addInitScript(() => {
    window.__paths = [location.pathname];
    for (const name of ["pushState", "replaceState"]) {
      const original = history[name].bind(history);
      history[name] = (state, title, to) => {
        original(state, title, to);
        window.__paths.push(location.pathname);
      };
    }
  });
  page.visited = [];
  page.on("framenavigated", (frame) => frame === page.mainFrame() && page.visited.push(frame.url()));
  await page.goto(url, { waitUntil: "commit" });
  return page;
}

/** Every menu and submenu open on the page lies inside the window. */
async function menusInside(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll(".ctx-menu, .kit-popover, .kit-menu")]
      .map((el) => el.getBoundingClientRect())
      .filter((r) => r.width > 0)
      .filter((r) => r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight)
      .map((r) => `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`),
  );
}

function inside() {
  let tesvani;
  let main;
  let photos = [];

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    tesvani = await startTesvani();
    main = `http://127.0.0.1:${tesvani.port}`;
    await until(() => fetch(`${SIDE}/_ping`).then((r) => r.ok).catch(() => false), "the side server on 10.99.0.10");
  });

  after(async () => {
    await closeAllPages();
    await tesvani?.stop();
  });

  describe("the program's own address, login off", () => {
    // The start-up ends on the photos whatever route was opened, and never passes the blank page.
    for (const path of ["/", "/index.html", "/home/all", "/home/timeline", "/home/search/ids", "/login"]) {
      test(`${path} opens the interface`, async () => {
        const page = await track(`${main}${path}`);
        await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
        await page.locator(".status-bar").waitFor();
        assert.equal(await page.locator(".sidebar-entry").count(), 10);
        assert.deepEqual(page.visited.filter((u) => !u.startsWith(main)), []);
        assert.deepEqual(
          (await page.evaluate(() => window.__paths)).filter((p) => p === "/empty"),
          [],
        );
        await shot(page, `start${path.replace(/\W+/g, "-")}`);
        assert.deepEqual(page.errors, []);
        await closePage(page);
      });
    }

    test("the first folder through the in-page picker, menus at the edges, the grid's keys", async () => {
      const home = join(tesvani.dir, "home");
      photos = writeRealPhotos(join(home, "Pictures"), { variants: 5 });
      assert.ok(photos.length >= 10, `only ${photos.length} test photos`);
      const page = await openPage(`${main}/`);
      await page.addLocatorHandler(page.getByRole("alertdialog", { name: "Indexing completed" }), (notice) => notice.getByRole("button", { name: "OK" }).click(), { noWaitAfter: true });
      await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
      await page.getByTestId("empty-no-folder").getByRole("button", { name: "Add a folder" }).click();
      const picker = page.getByRole("dialog", { name: "Please select a folder" });
      await until(async () => (await picker.locator(".picker-segment").allInnerTexts()).join("/") === home.slice(1), "the home folder");
      await shot(page, "picker");
      await picker.locator(".picker-entry", { hasText: "Pictures" }).click();
      await until(async () => (await picker.locator(".picker-segment").last().innerText()) === "Pictures", "Pictures chosen");
      await picker.getByRole("button", { name: "Confirm" }).click();
      await until(async () => (await page.locator(".image-item").count()) === photos.length, "the photos after the pass", 180000);
      await until(async () => !(await api(tesvani.port, "GET", "/api/images/scan/status")).running, "the pass over", 180000);
      await shot(page, "photos");

      for (const [width, height] of [
        [1440, 900],
        [1024, 700],
      ]) {
        await page.setViewportSize({ width, height });
        const tiles = page.locator(".image-item");
        // The grid lays its rows out again for the new width: measure once that has happened.
        const firstRowAt = () => tiles.evaluateAll((els) => els.filter((el) => Math.abs(el.getBoundingClientRect().top - els[0].getBoundingClientRect().top) < 2).length + ":" + innerWidth);
        await until(async () => {
          const before = await firstRowAt();
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          return before.endsWith(`:${width}`) && before === (await firstRowAt());
        }, "the grid laid out for the new width");
        // The right-most tile of the first row, and the last tile shown.
        const rights = await tiles.evaluateAll((els) => els.map((el) => el.getBoundingClientRect()).map((r) => [r.top, r.right]));
        const firstRow = rights.filter(([top]) => Math.abs(top - rights[0][0]) < 2);
        for (const [name, index] of [
          ["right", firstRow.length - 1],
          ["last", rights.length - 1],
        ]) {
          const tile = tiles.nth(index);
          await tile.scrollIntoViewIfNeeded();
          const box = await tile.boundingBox();
          // Near the tile's right and bottom edges: the menu opens where the window ends.
          await page.mouse.click(box.x + box.width - 3, Math.min(box.y + box.height - 3, height - 3), { button: "right" });
          const menu = page.locator(".ctx-host > .ctx-menu");
          await menu.waitFor();
          const parents = menu.locator(":scope > .ctx-has-sub");
          for (let i = 0; i < (await parents.count()); i++) {
            const parent = parents.nth(i);
            await parent.hover();
            await parent.locator(".ctx-menu").first().waitFor();
            await until(() => parent.locator(".ctx-menu").first().evaluate((el) => getComputedStyle(el).visibility === "visible"), "the submenu placed");
            const label = await parent.locator(":scope > span").first().innerText();
            assert.deepEqual(await menusInside(page), [], `${width}x${height} ${name} tile, ${label}`);
            if (i === 0) await shot(page, `menu-${width}-${name}`);
          }
          await page.keyboard.press("Escape");
          await menu.waitFor({ state: "detached" });
        }

        // Down and Up move by a row, to the tile beneath or above.
        const columns = firstRow.length;
        assert.ok(rights.length > columns, "more than one row");
        await tiles.nth(0).focus();
        const focused = () => page.evaluate(() => Number(document.activeElement?.dataset?.index));
        await page.keyboard.press("ArrowDown");
        assert.equal(await focused(), columns);
        await page.keyboard.press("ArrowRight");
        assert.equal(await focused(), columns + 1);
        await page.keyboard.press("ArrowUp");
        assert.equal(await focused(), 1);
        await page.keyboard.press("ArrowLeft");
        assert.equal(await focused(), 0);
      }
      // Ctrl+A selects the photos, never the page's text.
      await page.locator(".image-item").nth(0).focus();
      await page.keyboard.press("Control+a");
      await until(() => page.locator(".image-item").evaluateAll((els) => els.every((el) => el.classList.contains("selected"))), "every photo selected");
      assert.equal(await page.evaluate(() => String(getSelection())), "");
      await shot(page, "select-all");
      assert.deepEqual(page.errors, []);
      await closePage(page);
    });

    test("an album shared with and without a password opens in a second browser on the LAN; search, preferences and exit", async () => {
      const page = await openPage(`${main}/home/album`);
      await page.addLocatorHandler(page.getByRole("alertdialog", { name: "Indexing completed" }), (notice) => notice.getByRole("button", { name: "OK" }).click(), { noWaitAfter: true });
      await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
      await page.locator(".image-item").first().waitFor();
      // Two photos into a new album through the grid's menu.
      const albums = () => api(tesvani.port, "GET", "/api/virtual_directories?limit=-1");
      const known = new Set((await albums()).map((a) => a.id));
      const members = (id) => api(tesvani.port, "GET", `/api/images/items/dir/${id}`);
      await page.locator(".image-item").nth(0).click();
      await page.locator(".image-item").nth(1).click({ modifiers: ["Control"] });
      await page.locator(".image-item").nth(1).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Add to album", exact: true }).hover();
      await page.getByRole("menuitem", { name: "Create album", exact: true }).click();
      const naming = page.getByRole("dialog", { name: "Create Album" });
      await naming.getByLabel("new album name").fill("Holiday");
      await shot(page, "album-name");
      await naming.getByRole("button", { name: "Confirm" }).click();
      const album = await until(async () => {
        for (const made of (await albums()).filter((a) => !known.has(a.id))) if ((await members(made.id)).length === 2) return made;
        return null;
      }, "the new album with the two photos");
      assert.equal(album.name, "Holiday");
      await visit(page, "/home/album");
      const card = page.locator("[data-testid=album-card]").filter({ hasText: album.name });
      await card.waitFor();
      await shot(page, "albums");

      const notice = page.getByRole("alertdialog");
      const share = async (password) => {
        await card.locator("[aria-label=menu]").click();
        await page.getByRole("menuitem", { name: "File edit", exact: true }).last().hover();
        await page.getByRole("menuitem", { name: "Share album", exact: true }).last().click();
        await notice.getByPlaceholder("Enter share password").fill(password);
        await notice.getByRole("button", { name: "OK" }).click();
        await until(async () => (await albums()).find((a) => a.id === album.id)?.password === password, "the album's password");
      };
      const links = async () => {
        await card.locator("[data-testid=share-badge]").click();
        await page.getByRole("menuitem", { name: "Get share link", exact: true }).click();
        const rows = notice.locator("[data-testid=share-link-row]");
        await rows.first().waitFor();
        await shot(page, "share-links");
        const values = await rows.locator(".share-link-value").allInnerTexts();
        await notice.getByRole("button", { name: "OK" }).click();
        return values;
      };

      // Without a password: the plain link opens the album in another browser on the LAN.
      await share("");
      const [open] = await links();
      assert.match(open, /^http:\/\/10\.99\.0\.10:10246\/share\.html\?album=[0-9a-z]+$/);
      const visitor = await openPage(open);
      await visitor.getByText("All photos (2)").waitFor();
      assert.equal(await visitor.getByText("Content locked").count(), 0);
      await until(() => visitor.locator("[data-testid=share-tile] img").first().evaluate((img) => img.complete && img.naturalWidth > 0), "a shared thumbnail");
      await shot(visitor, "share-open");
      await closePage(visitor);

      // With one: the plain link asks for it, a wrong one is refused, the coded link opens.
      await share("walk-pw");
      const [coded, plain] = await links();
      const locked = await openPage(plain);
      await locked.getByText("Content locked").waitFor();
      await locked.getByPlaceholder("Password").fill("wrong");
      await locked.getByRole("button", { name: "Unlock" }).click();
      await locked.getByText("Could not unlock; check the password").waitFor();
      await shot(locked, "share-locked");
      await locked.getByPlaceholder("Password").fill("walk-pw");
      await locked.getByRole("button", { name: "Unlock" }).click();
      await locked.getByText("All photos (2)").waitFor();
      await closePage(locked);
      const unlocked = await openPage(coded);
      await unlocked.getByText("All photos (2)").waitFor();
      await shot(unlocked, "share-coded");
      await closePage(unlocked);

      // Search by name.
      await visit(page, "/home/all");
      const box = page.getByRole("textbox", { name: "search" });
      await box.fill(photos[0].replace(/\.jpg$/, ""));
      await box.press("Enter");
      await until(async () => (await page.locator(".image-item").count()) === 1, "one photo found");
      await shot(page, "search");

      // Preferences open and close.
      await page.getByRole("button", { name: "Menu" }).click();
      await page.getByRole("menuitem", { name: "Settings" }).click();
      await page.locator(".preferences").waitFor();
      await shot(page, "preferences");
      await page.keyboard.press("Escape");
      await page.locator(".preferences").waitFor({ state: "detached" });

      // Exit without login: the program keeps running, the page stays and says so.
      await page.getByRole("button", { name: "Menu" }).click();
      await page.getByRole("menuitem", { name: "Exit" }).click();
      await page.getByRole("alertdialog", { name: "Exit Confirm" }).getByRole("button", { name: "OK" }).click();
      await page.getByRole("alertdialog").getByText("The program keeps running").waitFor();
      await shot(page, "exit");
      assert.match(page.url(), /\/home\/all/);
      assert.equal(await page.locator("input[name=password]").count(), 0);
      assert.deepEqual(page.errors, []);
      await closePage(page);
    });
  });

  describe("the program's own address, login on", () => {
    let guarded;
    before(async () => {
      guarded = await startTesvani({ TESVANI_LOGIN_USERNAME: "alice", TESVANI_LOGIN_PASSWORD: "s3cret" });
    });
    after(() => guarded?.stop());

    test("every route shows the login, which leads home; exit leads back to it", async () => {
      const at = `http://127.0.0.1:${guarded.port}`;
      for (const path of ["/", "/home/search/ids"]) {
        const page = await track(`${at}${path}`);
        await page.waitForURL(/\/login$/, { timeout: 60000 });
        await page.locator(".login-panel input[name=password]").waitFor();
        assert.deepEqual(page.visited.filter((u) => !u.startsWith(at)), []);
        await closePage(page);
      }
      const page = await openPage(`${at}/`);
      await page.locator(".login-panel input[name=password]").waitFor();
      await shot(page, "login");
      await page.locator("input[name=username]").fill("alice");
      await page.locator("input[name=password]").fill("s3cret");
      await page.locator("input[name=password]").press("Enter");
      await page.waitForURL(/\/home\/all$/);
      await page.locator(".status-bar").waitFor();
      await shot(page, "login-home");
      await page.getByRole("button", { name: "Menu" }).click();
      await page.getByRole("menuitem", { name: "Exit" }).click();
      await page.getByRole("alertdialog", { name: "Exit Confirm" }).getByRole("button", { name: "OK" }).click();
      await page.waitForURL(/\/login$/);
      await page.locator(".login-panel input[name=password]").waitFor();
      assert.deepEqual(page.errors, []);
      await closePage(page);
    });
  });

  describe("the side server", () => {
    test("its main page sends a LAN visitor to the shared albums, with no login that cannot work", async () => {
      for (const locale of ["en-US", "zh-CN"]) {
        const page = await openPage(`${SIDE}/index.html`, { locale });
        const panel = page.getByTestId("shares-only");
        await panel.waitFor();
        assert.equal(await page.locator("input[name=password]").count(), 0);
        assert.match(await panel.innerText(), locale === "en-US" ? /Open the share link you were given/ : /请打开您收到的分享链接/);
        await shot(page, `side-main-${locale}`);
        await panel.getByRole("link").click();
        await page.waitForURL(/\/share\.html#\/albums$/);
        await closePage(page);
      }
    });
  });
}

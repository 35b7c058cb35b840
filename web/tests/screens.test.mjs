// Each main page over real photos, in English, saved as a screenshot for a person to look at
// (TESVANI_SCREENSHOTS names the folder, else a "tesvani-screens" folder in the temporary folder).
// The checks are what a look would find first: nothing wider than the window and no text of the
// other language, apart from the few texts that exist only in Chinese.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { before, describe, test } from "node:test";
import { closePage, openPage, suiteInstance, until } from "./harness.mjs";
import { api, sharedAlbum, writeRealPhotos } from "./library.mjs";
import { visit } from "./views.mjs";

const suite = suiteInstance();
const port = () => suite.tesvani.port;
const SCREENS = process.env.TESVANI_SCREENSHOTS || join(tmpdir(), "tesvani-screens");
// The language selector's own name for Chinese, and the brackets of the English
// "Please【Rebuild Index】".
const CHINESE_ONLY = ["中文", "【", "】"];
let library;

async function look(page, name) {
  // Thumbnails that are on their way land first.
  await page.waitForLoadState("networkidle").catch(() => undefined);
  await page.screenshot({ path: join(SCREENS, `${name}.png`) });
  const text = await page.locator("body").innerText();
  let other = text;
  for (const allowed of CHINESE_ONLY) other = other.split(allowed).join("");
  const chinese = other.match(/[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]+/g) ?? [];
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  // A hint that does not fit its empty field is cut off mid-word.
  const cut = await page.evaluate(() => {
    const context = document.createElement("canvas").getContext("2d");
    return [...document.querySelectorAll("input[placeholder]")]
      .filter((field) => field.value === "" && field.placeholder !== "" && field.getClientRects().length > 0)
      .filter((field) => {
        const style = getComputedStyle(field);
        context.font = style.font;
        const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return context.measureText(field.placeholder).width > room + 0.5;
      })
      .map((field) => field.placeholder);
  });
  assert.deepEqual({ chinese, wide, cut }, { chinese: [], wide: 0, cut: [] }, name);
}

async function home() {
  const page = await openPage("about:blank");
  await page.addLocatorHandler(page.getByRole("alertdialog", { name: "Indexing completed" }), (notice) => notice.getByRole("button", { name: "OK" }).click(), { noWaitAfter: true });
  await page.goto(`${suite.origin.url}/home/all`);
  await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
  await page.locator(".image-item img").first().waitFor();
  return page;
}

describe("main pages", () => {
  before(async () => {
    mkdirSync(SCREENS, { recursive: true });
    library = join(suite.tesvani.dir, "home", "Pictures");
    writeRealPhotos(library);
    await api(port(), "POST", "/api/kv", { key: "version_upgrade", value: { readed: true, skip: false }, status: 0 });
    await api(port(), "POST", "/api/folders", { name: "Pictures", path: library });
    await until(async () => (await api(port(), "GET", "/api/images/count")) > 0 && !(await api(port(), "GET", "/api/images/scan/status")).running, "the index pass", 180000);
    await sharedAlbum(suite.tesvani, "Summer trip", 6);
  });

  test("all photos and the viewer", async () => {
    const page = await home();
    await until(() => page.locator(".image-item img").first().evaluate((img) => img.complete && img.naturalWidth > 0), "a thumbnail shown");
    await look(page, "all-photos");
    await page.locator(".image-item").first().dblclick();
    await page.getByTestId("viewer").waitFor();
    await look(page, "viewer");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  const PAGES = [
    ["albums", "/home/album", "[data-testid=album-card]"],
    ["persons", "/home/person", ".view"],
    ["places", "/home/geo", ".view"],
    ["smart-albums", "/home/group-ai", ".view"],
  ];
  for (const [name, path, ready] of PAGES) {
    test(name, async () => {
      const page = await home();
      await visit(page, path);
      await page.locator(ready).first().waitFor();
      await look(page, name);
      assert.deepEqual(page.errors, []);
      await closePage(page);
    });
  }

  // The dialogs whose fields were the browser's own white ones beside the dark ones elsewhere.
  const DIALOGS = [
    ["add-person", "/home/person", (page) => page.getByRole("button", { name: "Add", exact: true }).click()],
    ["create-album", "/home/album", (page) => page.getByRole("button", { name: "Create album", exact: true }).click()],
    [
      "add-category",
      "/home/group-ai",
      async (page) => {
        await page.getByRole("tab", { name: "Classification", exact: true }).click();
        await page.getByRole("button", { name: "Add category", exact: true }).click();
      },
    ],
  ];
  const looks = (scope) =>
    scope.locator("input:not([type=checkbox], [type=radio], [type=range], [type=color], [type=file]), textarea").evaluateAll((fields) =>
      fields.map((f) => {
        const s = getComputedStyle(f);
        return { background: s.backgroundColor, color: s.color };
      }),
    );
  test("text fields have one dark look in the add-person, create-album and add-category dialogs", async () => {
    const page = await home();
    const seen = [];
    for (const [name, path, open] of DIALOGS) {
      await visit(page, path);
      await page.locator(".view").first().waitFor();
      await open(page);
      const dialog = page.getByRole("dialog").last();
      await dialog.locator("input").first().waitFor();
      await look(page, name);
      const fields = await looks(dialog);
      assert.ok(fields.length > 0, name);
      seen.push(...fields.map((f) => ({ name, ...f })));
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    }
    // Dark fields with light text, the same in each dialog (the browser's own are white).
    const level = (rgb) => rgb.match(/\d+/g).slice(0, 3).reduce((a, b) => a + Number(b), 0) / 3;
    for (const field of seen) assert.ok(level(field.background) < 64 && level(field.color) > 192, JSON.stringify(field));
    assert.deepEqual(new Set(seen.map((f) => `${f.background} ${f.color}`)).size, 1, JSON.stringify(seen));
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("folders", async () => {
    const page = await home();
    await page.locator(".sidebar-tree .tree-name", { hasText: "Pictures" }).click();
    await page.waitForURL(/\/home\/folder\?path=/);
    await page.locator(".image-item img").first().waitFor();
    await look(page, "folders");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("preferences", async () => {
    const page = await home();
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await page.getByRole("dialog").first().waitFor();
    await look(page, "preferences");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });
});

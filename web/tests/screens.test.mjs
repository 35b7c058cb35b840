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
// Texts the interface has only in Chinese, whatever the language, and the brackets of the English
// "Please【Rebuild Index】".
const CHINESE_ONLY = ["当前选择:", "暂无数据", "后台任务", "中文", "【", "】"];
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
  assert.deepEqual({ chinese, wide }, { chinese: [], wide: 0 }, name);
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

// The places page over a real library: real camera files and photos taken in European and Asian
// cities. Places appear when the first pass ends, read in the interface's language, and a search
// by a place's English name finds its photos.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { closePage, openPage, suiteInstance, until } from "./harness.mjs";
import { api, writeTravelPhotos } from "./library.mjs";
import { visit } from "./views.mjs";

const suite = suiteInstance();
const port = () => suite.tesvani.port;
const HAN = /[\u4e00-\u9fff]/;

const shot = (page, name) =>
  process.env.TESVANI_SCREENSHOTS ? page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, `places-${name}.png`) }) : undefined;

async function page(path, locale = "en-US") {
  const opened = await openPage("about:blank", { locale });
  // Every pass ends with a notice that waits for its OK, whenever it ends.
  await opened.addLocatorHandler(opened.getByRole("alertdialog", { name: /^(Indexing completed|索引完成)$/ }), (notice) => notice.getByRole("button").last().click(), { noWaitAfter: true });
  await opened.goto(`${suite.origin.url}/home/all`);
  await opened.waitForURL(/\/home\/all$/, { timeout: 60000 });
  await opened.locator(".status-bar").waitFor();
  if (path !== "/home/all") await visit(opened, path);
  await opened.evaluate(() => (window.__samePage = true));
  return opened;
}

const tileIds = async (p) => (await p.locator("[data-testid=places] .place-tile").evaluateAll((els) => els.map((e) => e.dataset.id))).sort();
const placeNames = (p) => p.locator("[data-testid=places] .place-tile .tile-name").allInnerTexts();
const passDone = async () => !(await api(port(), "GET", "/api/images/scan/status")).running;

describe("places", () => {
  test("the places page shows the places of the first pass, and of a regrouping, when they end", async () => {
    const p = await page("/home/all");
    const folder = join(suite.tesvani.dir, "travel");
    writeTravelPhotos(folder);
    await api(port(), "POST", "/api/folders", { name: "travel", path: folder });
    await until(passDone, "the pass over", 180000);
    await until(async () => (await api(port(), "GET", "/api/virtual_directories?type=geo&limit=-1&delete=false")).length >= 6, "the places grouped");
    // The user goes to the places once the pass has ended.
    await p.locator(".sidebar-entry", { hasText: "Geo" }).click();
    await until(async () => (await placeNames(p)).length >= 6, "the cities' places shown");
    assert.ok(await p.evaluate(() => window.__samePage === true), "shown without a reload");
    await shot(p, "first-pass");
    // A regrouping empties the places and groups them anew: its end shows the new ones.
    const before = await tileIds(p);
    await p.getByRole("button", { name: "Rebuild location index" }).click();
    await p.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await until(async () => {
      const grouped = (await api(port(), "GET", "/api/virtual_directories?type=geo&limit=-1&delete=false")).map((d) => d.id).sort().join();
      const shown = await tileIds(p);
      return grouped.split(",").length >= 6 && !grouped.split(",").some((id) => before.includes(id)) && shown.join() === grouped;
    }, "the regrouped places shown");
    assert.ok(await p.evaluate(() => window.__samePage === true), "shown without a reload");
    await closePage(p);
  });

  test("places read in English in the English interface and in Chinese in the Chinese one", async () => {
    const en = await page("/home/geo");
    const places = [["France", "Paris"], ["Italy", "Rome"], ["Iceland", "Reykjav"], ["Japan", "Tokyo"], ["Beijing", "Beijing"]];
    // The stored Chinese name of the French place holds "Île-de-France" too: wait until every
    // place reads in English, not for the first name with "France" in it.
    const inEnglish = (names) => places.every(([country]) => names.some((n) => n.includes(country) && !HAN.test(n)));
    await until(async () => inEnglish(await placeNames(en)), "the places named in English");
    const english = await placeNames(en);
    await shot(en, "english");
    for (const [country, city] of places) {
      const name = english.find((n) => n.includes(country));
      assert.ok(name, `${country} among ${english.join(" | ")}`);
      assert.doesNotMatch(name, HAN, name);
      assert.match(name, new RegExp(city), name);
    }
    await closePage(en);
    // The stored text stays as it was written.
    const stored = (await api(port(), "GET", "/api/virtual_directories?type=geo&limit=-1&delete=false")).map((d) => d.name);
    assert.ok(stored.some((n) => n.startsWith("法国,")), stored.join(" | "));

    const zh = await page("/home/geo", "zh-CN");
    await until(async () => (await placeNames(zh)).some((n) => n.includes("法国")), "a place in France named in Chinese");
    await shot(zh, "chinese");
    await closePage(zh);
  });

  test("a search by a place's English name finds the photos taken there", async () => {
    const p = await page("/home/all");
    const tiles = () => p.locator(".image-item").count();
    for (const [typed, city] of [["Beijing", "beijing"], ["Rome", "rome"], ["Paris", "paris"], ["Reykjavik", "reykjavik"], ["tokyo", "tokyo"], ["Italy", "rome"]]) {
      await p.getByRole("textbox", { name: "search" }).fill(typed);
      await p.getByRole("textbox", { name: "search" }).press("Enter");
      const names = () => p.locator(".image-item .image-name").allInnerTexts();
      await until(async () => {
        const shown = await names();
        return shown.length === 3 && shown.every((n) => n.startsWith(`${city}-`));
      }, `the three photos of ${city} found by "${typed}"`);
      if (typed === "Rome") await shot(p, "search-rome");
    }
    assert.ok((await tiles()) > 0);
    await closePage(p);
  });

  test('"_" and "%" in the search box match themselves', async () => {
    const p = await page("/home/all");
    const library = (await api(port(), "GET", "/api/images?limit=-1&deleted=false")).map((r) => r.name);
    const names = () => p.locator(".image-item .image-name").allInnerTexts();
    for (const typed of ["_6", "s_", "%"]) {
      const holding = library.filter((n) => n.includes(typed)).sort();
      assert.ok(typed === "%" || holding.length > 0, `${typed} in ${library.join(" ")}`);
      await p.getByRole("textbox", { name: "search" }).fill(typed);
      await p.getByRole("textbox", { name: "search" }).press("Enter");
      await until(async () => {
        const pager = await p.getByTestId("pager").innerText();
        return pager === `(${holding.length})` && (await names()).sort().join() === holding.join();
      }, `only the names holding "${typed}": ${holding.join(" ")}`);
    }
    await closePage(p);
  });

  test("the EXIF panel and the metadata editor show the date taken to the second", async () => {
    const p = await page("/home/all");
    await p.getByRole("textbox", { name: "search" }).fill("rome-1.jpg");
    await p.getByRole("textbox", { name: "search" }).press("Enter");
    await until(async () => (await p.locator(".image-item .image-name").allInnerTexts()).join() === "rome-1.jpg", "the photo found");
    const photo = p.locator(".image-item", { hasText: "rome-1.jpg" });
    await photo.dblclick();
    await p.getByRole("button", { name: "Exif information" }).click();
    const panel = p.getByTestId("exif-view");
    await panel.waitFor();
    const row = (label) => panel.locator(".info-row", { hasText: label }).locator(".info-value").innerText();
    // The camera's clock, as the reader's locale writes it, never the stored text.
    const taken = await row("Datetime original");
    assert.equal(taken, new Date(2023, 3, 10, 10, 20, 30).toLocaleString("en-US"), taken);
    assert.match(await row("Location"), /^Italy,/);
    await shot(p, "exif-panel");
    await p.keyboard.press("Escape");
    await p.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    await photo.click({ button: "right" });
    await p.getByRole("menuitem", { name: "Edit", exact: true }).hover();
    await p.getByRole("menuitem", { name: "Edit metadata" }).click();
    const editor = p.getByTestId("exif-editor");
    assert.equal(await editor.getByLabel("datetime_original", { exact: true }).inputValue(), "2023-04-10T10:20:30");
    await closePage(p);
  });
});

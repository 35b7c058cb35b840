// The places page over a real library: real camera files and photos taken in European and Asian
// cities. Places appear when the first pass ends.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { closePage, openPage, suiteInstance, until } from "./harness.mjs";
import { api, writeTravelPhotos } from "./library.mjs";
import { visit } from "./views.mjs";

const suite = suiteInstance();
const port = () => suite.tesvani.port;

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
});

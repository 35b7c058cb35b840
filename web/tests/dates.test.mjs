// Dates as the camera wrote them, against a real instance running in Shanghai: browsers in New York
// and in Shanghai count the same days, list the same years and show the camera's own clock.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { closeAllPages, closePage, openPage, roundTrip, startOrigin, startTesvani, until } from "./harness.mjs";
import { api, png, servePictures } from "./library.mjs";

const passDone = async () => !(await api(tesvani.port, "GET", "/api/images/scan/status")).running;
const CAMERA_FILES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "fixtures", "camera-files");

let tesvani;
let origin;
// As the indexer stores them: the camera's clock first, then the offset it recorded or the one the
// machine's zone had on that date.
const PHOTOS = [
  ["arezzo.jpg", "2019-06-01T16:38:00+08:00", "6/1/2019, 4:38:00 PM"],
  ["late.jpg", "2019-06-01T23:30:00-04:00", "6/1/2019, 11:30:00 PM"],
  ["new-year.jpg", "1998-01-01T00:00:00-05:00", "1/1/1998, 12:00:00 AM"],
  ["phone.jpg", "2022-08-14T14:12:31+03:00", "8/14/2022, 2:12:31 PM"],
];

before(async () => {
  tesvani = await startTesvani({ TZ: "Asia/Shanghai" });
  origin = await startOrigin(tesvani.port);
  for (const [i, [name, date_time]] of PHOTOS.entries()) {
    await api(tesvani.port, "POST", "/api/images", {
      name,
      path: `/library/dates/${name}`,
      folder: "/library/dates",
      mime: "image/jpeg",
      file_hash: `date${i}`,
      size: 500,
      width: 400,
      height: 300,
      date_time,
    });
  }
});

after(async () => {
  await closeAllPages();
  await origin?.close();
  await tesvani?.stop();
});

async function timeline(timezoneId) {
  const page = await openPage("about:blank", { timezoneId });
  await servePictures(page);
  await page.goto(`${origin.url}/home`);
  await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
  await page.evaluate(() => {
    history.pushState({}, "", "/home/timeline");
    dispatchEvent(new PopStateEvent("popstate"));
  });
  return page;
}

const names = (page) => page.$$eval(".image-item .image-name", (els) => els.map((e) => e.textContent).sort());

describe("dates", () => {
  for (const zone of ["America/New_York", "Asia/Shanghai"]) {
    test(`a browser in ${zone} counts each photo on the camera's day and shows the camera's clock`, async () => {
      const page = await timeline(zone);
      assert.equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), zone);
      const years = page.getByTestId("years");
      await until(async () => (await years.locator(".year-link").count()) === 3, "three years");
      // No year without a photo: New Year's midnight stays in 1998.
      assert.deepEqual(await years.locator(".year-link").allInnerTexts(), ["2022", "2019", "1998"]);
      await years.locator(".year-link", { hasText: /^2019$/ }).click();
      const day = (date) => page.getByTestId("heat-map").locator(`[data-date="${date}"]`);
      await until(async () => (await day("2019-06-01").getAttribute("title"))?.endsWith(" 2"), "two photos on 1 June");
      assert.ok((await day("2019-06-02").getAttribute("title")).endsWith(" 0"));
      await day("2019-06-01").click();
      await until(async () => (await names(page)).join() === "arezzo.jpg,late.jpg", "the day's two photos");

      for (const [name, , shown] of PHOTOS.slice(0, 2)) {
        await page.locator(".image-item", { hasText: name }).dblclick();
        await page.getByRole("button", { name: "Photo info" }).click();
        const info = page.getByTestId("photo-info");
        await until(async () => (await info.innerText()).includes(name), `the information of ${name}`);
        assert.ok((await info.innerText()).includes(shown), `${shown} in ${await info.innerText()}`);
        if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, `dates-${zone.replace("/", "-")}-${name}.png`) });
        await page.keyboard.press("Escape");
        await page.keyboard.press("Escape");
        await info.waitFor({ state: "detached" });
      }

      // "Find same time" by day takes the photo's own day.
      await page.evaluate((p) => {
        history.pushState({}, "", p);
        dispatchEvent(new PopStateEvent("popstate"));
      }, `/home/timeline?type=day&datetime=${encodeURIComponent(PHOTOS[2][1])}`);
      await until(async () => (await names(page)).join() === "new-year.jpg", "the photo of 1 January 1998");
      assert.deepEqual(page.errors, []);
      await closePage(page);
    });
  }
});

describe("what a pass leaves out", () => {
  test("the end of a pass says how many pictures it passed over, and why", async () => {
    // This version's notice was read: its dialog would cover the page once folders exist.
    await api(tesvani.port, "POST", "/api/kv", { key: "version_upgrade", value: { readed: true, skip: false }, status: 0 });
    const page = await openPage("about:blank");
    await servePictures(page);
    await page.goto(`${origin.url}/home`);
    await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
    const folder = join(tesvani.dir, "mixed");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "big.png"), png(300, 200, 90));
    writeFileSync(join(folder, "icon.png"), png(100, 60, 90)); // below the 144-px minimum
    copyFileSync(join(CAMERA_FILES, "samplefilehub.heif"), join(folder, "phone.heic")); // not enabled
    writeFileSync(join(folder, "empty.jpg"), Buffer.alloc(0));
    writeFileSync(join(folder, "broken.jpg"), readFileSync(join(CAMERA_FILES, "landscape_6.jpg")).subarray(0, 300));
    await api(tesvani.port, "POST", "/api/folders", { name: "mixed", path: folder });
    // One notice ends the pass, and names all it left out.
    const notice = page.getByRole("alertdialog", { name: "Indexing completed" });
    await notice.waitFor({ timeout: 120000 });
    assert.match(await notice.innerText(), /Indexing task completed\s+Passed over: 1 pictures below the minimum size, 1 files of formats not enabled\s+Could not read: 2 files \(empty or broken\)/);
    if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "dates-passed-over.png") });
    await notice.getByRole("button", { name: "OK" }).click();
    await until(passDone, "the pass over");
    await roundTrip(page, origin);
    assert.equal(await page.getByRole("alertdialog").count(), 0, "no second notice");
    await closePage(page);
  });
});

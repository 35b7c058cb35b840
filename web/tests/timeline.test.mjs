// The timeline and the metadata editor against a real instance: seeded dates grouped by the
// span rules, the year links, a month's range from "find same time", and a southern latitude
// written into the photo file.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { closeAllPages, closePage, openPage, startOrigin, startTesvani, until } from "./harness.mjs";
import { api, servePictures } from "./library.mjs";

let tesvani;
let origin;
let files;
const local = (y, m, d, h = 12) => new Date(y, m - 1, d, h).toISOString().replace(/\.\d+Z$/, "Z");
// Dates: five years, and a week in June 2024 dense enough to group.
const DATES = [local(2019, 5, 1), local(2020, 5, 1), local(2021, 5, 1), local(2022, 5, 1), local(2023, 11, 15), local(2023, 12, 24), ...[1, 2, 3, 4, 5, 6, 7, 8].map((d) => local(2024, 6, d, 10)), local(2024, 6, 8, 11)];

before(async () => {
  tesvani = await startTesvani();
  origin = await startOrigin(tesvani.port);
  files = mkdtempSync(join(tmpdir(), "tesvani-exif-"));
  for (const [i, date] of DATES.entries()) {
    const path = join(files, `day-${String(i).padStart(2, "0")}.jpg`);
    execFileSync("vips", ["black", path, "64", "48"]);
    await api(tesvani.port, "POST", "/api/images", {
      name: `day-${String(i).padStart(2, "0")}.jpg`,
      path,
      folder: files,
      mime: "image/jpeg",
      file_hash: `day${i}`,
      size: 500,
      width: 64,
      height: 48,
      date_time: date,
      exif: { make: "Maker", latitude: 10.5, longitude: 20.25 },
    });
  }
});

after(async () => {
  await closeAllPages();
  await origin?.close();
  await tesvani?.stop();
  rmSync(files, { recursive: true, force: true });
});

async function timeline(path = "/home/timeline") {
  const page = await openPage("about:blank");
  await servePictures(page, () => [64, 48]);
  await page.goto(`${origin.url}/home`);
  await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
  await page.evaluate((p) => {
    history.pushState({}, "", p);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);
  return page;
}

const names = (page) => page.$$eval(".image-item .image-name", (els) => els.map((e) => e.textContent));

describe("timeline", () => {
  test("years newest first: three links and a More menu with the rest; the newest year is listed", async () => {
    const page = await timeline();
    const years = page.getByTestId("years");
    await until(async () => (await years.locator(".year-link").count()) === 4, "three year links and More");
    assert.deepEqual(await years.locator(".year-link").allInnerTexts(), ["2024", "2023", "2022", "More..."]);
    assert.equal(await years.locator(".year-link.active").innerText(), "2024");
    await until(async () => (await names(page)).length === 9, "the photos of 2024");
    assert.equal(await page.getByTestId("range-label").innerText(), "2024");
    // A common year runs 364 whole days to 31 December 23:59:59 and is labelled by its year, as is
    // a February of 27 whole days by its month.
    await years.locator(".year-link", { hasText: /^2023$/ }).click();
    await until(async () => (await names(page)).length === 2, "the photos of 2023");
    assert.equal(await page.getByTestId("range-label").innerText(), "2023");
    await page.getByTestId("heat-map").locator(".heat-month-label", { hasText: /^2$/ }).click();
    await until(async () => (await page.getByTestId("range-label").innerText()) === "2023-02", "February labelled by its month");
    await years.getByText("More...").click();
    await page.getByRole("menuitem", { name: "2020" }).click();
    await until(async () => (await names(page)).length === 1, "the photo of 2020");
    assert.deepEqual(await names(page), ["day-01.jpg"]);
    await closePage(page);
  });

  test("automatic groups follow the span: a year by day, one day by 10 minutes", async () => {
    const page = await timeline();
    await until(async () => (await names(page)).length === 9, "the photos of 2024");
    const groups = async () => {
      const rows = origin.requests.filter((r) => r.path === "/api/images/cluster/time");
      return new URLSearchParams(rows.at(-1)?.query ?? "");
    };
    await page.getByRole("switch", { name: "Auto group" }).click();
    await until(async () => (await groups()).get("group_by") === "d", "grouping of the year by day");
    assert.ok(await page.getByTestId("time-groups").isVisible());
    // A day of the heat map narrows the range to less than 24 hours.
    await page.locator('[data-date="2024-06-08"]').click();
    await until(async () => (await groups()).get("group_by") === "m", "a day groups by 10 minutes");
    assert.equal((await groups()).get("round_interval"), "10");
    await closePage(page);
  });

  test("find same time by month lists the photo's month up to the first of the next", async () => {
    const page = await timeline(`/home/timeline?type=month&datetime=${encodeURIComponent(DATES[5])}`);
    await until(async () => (await names(page)).length === 1, "the December photo");
    const list = origin.requests.filter((r) => r.path === "/api/images" && r.query.includes("begin")).at(-1);
    const q = new URLSearchParams(list.query);
    assert.equal(new Date(q.get("begin")).getTime(), new Date(2023, 11, 1).getTime());
    assert.equal(new Date(q.get("end")).getTime(), new Date(2024, 0, 1).getTime());
    // The count comes with a request of its own, which may answer after the list.
    await until(async () => (await page.getByTestId("timeline-count").innerText()) === "1", "the count of the month");
    await closePage(page);
  });
});

// The metadata editor of a photo tile, opened from its context menu.
async function openEditor(page, tile) {
  await tile.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Edit", exact: true }).hover();
  await page.getByRole("menuitem", { name: "Edit metadata" }).click();
  const editor = page.getByTestId("exif-editor");
  await editor.waitFor();
  return editor;
}

describe("metadata editor", () => {
  test("a southern latitude typed in the editor is written into the photo file", async () => {
    const page = await timeline();
    await until(async () => (await names(page)).length === 9, "the photos of 2024");
    const tile = page.locator(".image-item").first();
    const name = await tile.locator(".image-name").innerText();
    const editor = await openEditor(page, tile);
    await editor.getByLabel("latitude").fill("-33.9");
    assert.equal(await editor.getByLabel("latitude").inputValue(), "-33.9");
    await editor.getByLabel("longitude").fill("200");
    assert.equal(await editor.getByLabel("longitude").inputValue(), "180");
    await editor.getByLabel("longitude").fill("18.42");
    const before = origin.requests.length;
    await page.getByRole("button", { name: "Submit" }).click();
    const posted = await until(() => origin.requests.slice(before).find((r) => r.method === "POST" && r.path === "/api/images/exif/id"), "POST /api/images/exif/id");
    const body = JSON.parse(posted.body);
    assert.equal(body.replace_keywords, true);
    assert.equal(body.exif.latitude, -33.9);
    assert.equal(body.exif.longitude, 18.42);
    const file = join(files, name);
    // The server writes the file from its task queue: read until the tags are there.
    const read = await until(() => {
      try {
        const out = execFileSync("exiv2", ["-q", "-K", "Exif.GPSInfo.GPSLatitudeRef", "-K", "Exif.GPSInfo.GPSLatitude", "-Pv", file], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
        return out.includes("S") ? out : null;
      } catch {
        return null;
      }
    }, "the latitude in the file");
    const [ref, value] = read.split("\n");
    assert.equal(ref.trim(), "S");
    const [deg, min, sec] = value.trim().split(/\s+/).map((part) => {
      const [n, d] = part.split("/").map(Number);
      return n / d;
    });
    assert.ok(Math.abs(deg + min / 60 + sec / 3600 - 33.9) < 1e-3, value);
    await closePage(page);
  });

  test("a photo whose file cannot take the edit keeps it in the library, and the notice names it in the page's language", async () => {
    const page = await timeline();
    await until(async () => (await names(page)).length === 9, "the photos of 2024");
    const tile = page.locator(".image-item").nth(1);
    const name = await tile.locator(".image-name").innerText();
    const file = join(files, name);
    chmodSync(file, 0o444);
    const bytes = readFileSync(file);
    const editor = await openEditor(page, tile);
    await editor.getByLabel("description").fill("Quay at dusk");
    await page.getByRole("button", { name: "Submit" }).click();
    const notice = page.locator(".notice-box.notice-error");
    await notice.waitFor({ timeout: 60000 });
    const text = await notice.locator(".notice-message").innerText();
    assert.ok(text.includes(`${name}: the file is read-only`), text);
    assert.ok(!/[\u4e00-\u9fff]/.test(text), text);
    await page.screenshot({ path: join(tmpdir(), "tesvani-exif-refused-notice.png") });
    assert.deepEqual(readFileSync(file), bytes);
    const row = (await api(tesvani.port, "GET", "/api/images?limit=-1")).find((r) => r.name === name);
    assert.equal(row?.description, "Quay at dusk");
    await closePage(page);
  });
});

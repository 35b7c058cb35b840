// Trash, export and the photo tools against a real instance with photo files on disk.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { before, describe, test } from "node:test";
import { closePage, go, openPage, roundTrip, suiteInstance, until } from "./harness.mjs";
import { api, pictureSize, seedFiles, servePictures } from "./library.mjs";

const suite = suiteInstance();

// The page's new windows are recorded instead of opened.
async function open(path) {
  const page = await openPage("about:blank");
  await servePictures(page);
  await page.addInitScript(() => {
    window.__opened = [];
    window.open = (url) => (window.__opened.push(url), null);
  });
  await page.goto(`${suite.origin.url}/home/all`);
  await page.locator(".sidebar-entry").first().waitFor({ timeout: 60000 });
  if (path !== "/home/all") await go(page, path);
  return page;
}

const tile = (page, i) => page.locator(`.image-item[data-index="${i}"]`);
const menu = async (page, ...path) => {
  for (const name of path.slice(0, -1)) await page.getByRole("menuitem", { name, exact: true }).last().hover();
  await page.getByRole("menuitem", { name: path.at(-1), exact: true }).last().click();
};
const confirm = (page) => page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
const opened = (page) => until(() => page.evaluate(() => window.__opened[0]), "a new window");
const fileOf = (url) => new URL(url).searchParams.get("path");

async function selectTiles(page, indices) {
  await tile(page, indices[0]).click();
  for (const i of indices.slice(1)) {
    await page.keyboard.down("Control");
    await tile(page, i).click();
    await page.keyboard.up("Control");
  }
}

describe("trash", () => {
  test("restore, delete and delete from disk after a confirmation naming the count", async () => {
    const folder = join(suite.tesvani.dir, "trash-pics");
    const rows = await seedFiles(suite.tesvani.port, folder, 4);
    await api(suite.tesvani.port, "POST", "/api/images/disable", { id: rows.slice(0, 3).map((r) => r.id) });
    const page = await open("/home/trash");
    const tiles = page.locator(".trash-tile");
    await until(async () => (await tiles.count()) === 3, "three trashed photos");
    assert.equal(await page.getByTestId("trash-count").innerText(), "(3)");
    assert.equal(await tiles.first().locator(".tile-sub").innerText(), "400 x 300");

    const rowOf = (id) => page.locator(`.trash-tile[data-id="${id}"]`);
    await rowOf(rows[0].id).click({ button: "right" });
    await menu(page, "Restore");
    await until(async () => (await tiles.count()) === 2, "one restored");
    const live = await api(suite.tesvani.port, "GET", "/api/images?deleted=false&limit=-1");
    assert.ok(live.some((r) => r.id === rows[0].id));

    // Delete drops the record only: the file stays.
    await rowOf(rows[1].id).click({ button: "right" });
    await menu(page, "Delete");
    await confirm(page);
    await until(async () => (await tiles.count()) === 1, "one deleted");
    assert.ok(existsSync(rows[1].path));

    // The confirmation names what the server will remove, not what the page lists (at most
    // 1000): a count of 1234 from the server is shown as it is.
    await page.route("**/api/images/count?*", (route) => route.fulfill({ status: 200, contentType: "application/json", body: "1234" }));
    await page.getByRole("button", { name: "Delete All from Disk" }).click();
    assert.match(await page.getByRole("alertdialog").innerText(), /\(1234\)/);
    await page.getByRole("alertdialog").getByRole("button", { name: "Cancel" }).click();
    await page.unroute("**/api/images/count?*");
    assert.equal(await tiles.count(), 1);
    await page.getByRole("button", { name: "Delete All from Disk" }).click();
    assert.match(await page.getByRole("alertdialog").innerText(), /Are you sure you want to delete all from disk\? \(1\)/);
    await confirm(page);
    await until(async () => (await tiles.count()) === 0, "trash emptied");
    // The file went to the desktop trash, not gone for good.
    assert.ok(!existsSync(rows[2].path));
    const trashed = join(suite.tesvani.dir, "home", "share", "Trash", "files");
    assert.ok(existsSync(trashed) && readdirSync(trashed).some((f) => f.startsWith("pic-02")), `${rows[2].path} in the desktop trash`);
    const left = await api(suite.tesvani.port, "GET", "/api/images?limit=-1");
    assert.deepEqual(left.filter((r) => r.folder === folder).map((r) => r.id).sort(), [rows[0].id, rows[3].id].sort());

    await api(suite.tesvani.port, "POST", "/api/images/disable", { id: [rows[3].id] });
    // The trash reloads on every visit.
    await go(page, "/home/all");
    await go(page, "/home/trash");
    await until(async () => (await tiles.count()) === 1, "one trashed again");
    await page.getByRole("button", { name: "Restore All" }).click();
    await until(async () => (await tiles.count()) === 0, "all restored");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });
});

describe("export and tools", () => {
  let photos;
  before(async () => {
    photos = await seedFiles(suite.tesvani.port, join(suite.tesvani.dir, "export-pics"), 5);
  });

  test("a ZIP export with format, quality and size writes the archive the server reports", async () => {
    const page = await open("/home/all");
    await tile(page, 0).waitFor();
    await selectTiles(page, [0, 1]);
    await tile(page, 1).click({ button: "right" });
    await menu(page, "Export Images", "Export as ZIP");
    const dialog = page.getByRole("dialog", { name: "Export as ZIP" });
    await page.getByTestId("export-format").selectOption("jpg");
    await dialog.locator("input[type=range]").focus();
    for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowLeft");
    assert.equal(await page.getByTestId("export-quality").innerText(), "80");
    await page.getByTestId("export-width").fill("100");
    await page.getByTestId("export-height").fill("100");
    await page.getByTestId("export-mode").selectOption("contain");
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/images/export"));
    const clicked = Date.now();
    await dialog.getByRole("button", { name: "Export", exact: true }).click();
    const response = await answered;
    const body = JSON.parse(response.request().postData());
    assert.deepEqual(
      { ...body, zip: undefined },
      { id: [photos[0].id, photos[1].id], to: "", zip: undefined, format: "jpg", quality: 80, size: { width: 100, height: 100 }, mode: "contain", ignore_small: false, browser: true },
    );
    // The archive is named after the time of the click.
    assert.ok(Math.abs(Number(body.zip) - clicked) < 5000, body.zip);
    const archive = (await response.json()).path;
    assert.equal(fileOf(await opened(page)), archive);
    const names = execFileSync("unzip", ["-Z1", archive], { encoding: "utf8" }).trim().split("\n").sort();
    assert.deepEqual(names, ["pic-00.jpg", "pic-01.jpg"]);
    const picture = execFileSync("unzip", ["-p", archive, "pic-00.jpg"]);
    assert.deepEqual(pictureSize(picture), [100, 75]);
    await until(async () => (await dialog.count()) === 0, "the dialog closes");
    await closePage(page);
  });

  test("an export to a folder in a browser names the folder on the server's machine and opens no window", async () => {
    const target = join(suite.tesvani.dir, "home", "exported");
    mkdirSync(target, { recursive: true });
    const page = await open("/home/all");
    await tile(page, 0).waitFor();
    await selectTiles(page, [0, 1]);
    await tile(page, 1).click({ button: "right" });
    await menu(page, "Export Images", "Export to Folder");
    await page.getByRole("dialog", { name: "Export to Folder" }).getByRole("button", { name: "Export", exact: true }).click();
    // The folder is chosen in the page's picker, which starts in the server user's home.
    const picker = page.getByRole("dialog", { name: "Please select a folder" });
    await picker.locator(".picker-entry", { hasText: /^\s*exported\s*$/ }).click();
    await until(async () => (await picker.locator(".picker-segment").allInnerTexts()).at(-1) === "exported", "the listing of the export folder");
    await picker.getByRole("button", { name: "Confirm" }).click();
    const notice = page.getByRole("alertdialog", { name: "Export successful" });
    await notice.waitFor();
    assert.equal(await notice.locator(".notice-message").innerText(), `The photos were saved to ${target} on the computer the server runs on.`);
    if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "tools-exported-to-folder.png") });
    assert.deepEqual(readdirSync(target).sort(), ["pic-00.png", "pic-01.png"]);
    await notice.getByRole("button", { name: "OK" }).click();
    await notice.waitFor({ state: "detached" });
    await roundTrip(page, suite.origin);
    assert.deepEqual(await page.evaluate(() => window.__opened), []);
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("export original sends the original settings whatever the dialog shows", async () => {
    const page = await open("/home/all");
    await tile(page, 0).waitFor();
    await tile(page, 2).click({ button: "right" });
    await menu(page, "Export Images", "Export as ZIP");
    await page.getByTestId("export-format").selectOption("png");
    await page.getByTestId("export-width").fill("64");
    await page.getByRole("switch", { name: "ignore_small" }).click();
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/images/export"));
    await page.getByRole("button", { name: "Export original" }).click();
    const body = JSON.parse((await answered).request().postData());
    assert.deepEqual([body.format, body.quality, body.size, body.mode, body.ignore_small], ["none", 100, { width: 0, height: 0 }, "none", false]);
    await closePage(page);
  });

  test("the puzzle sizes its grid from the selection and combines four photos", async () => {
    const page = await open("/home/all");
    await tile(page, 0).waitFor();
    await selectTiles(page, [0, 1, 2, 3, 4]);
    await tile(page, 4).click({ button: "right" });
    await menu(page, "Tools", "Image Puzzle");
    const dialog = page.getByRole("dialog", { name: "Image Puzzle" });
    assert.equal(await page.getByTestId("puzzle-preview").innerText(), "1 x 5");
    await dialog.getByRole("tab", { name: "Grid Layout" }).click();
    const grid = async () => [await page.getByTestId("puzzle-rows").inputValue(), await page.getByTestId("puzzle-columns").inputValue()];
    assert.deepEqual(await grid(), ["2", "3"]);
    await page.getByTestId("puzzle-rows").fill("2");
    assert.deepEqual(await grid(), ["2", "3"]);
    await page.getByTestId("puzzle-columns").fill("10");
    assert.deepEqual(await grid(), ["1", "5"]);
    await dialog.getByRole("button", { name: "Close", exact: true }).last().click();
    assert.equal(await page.locator(".image-item.selected").count(), 0);

    await selectTiles(page, [0, 1, 2, 3]);
    await tile(page, 3).click({ button: "right" });
    await menu(page, "Tools", "Image Puzzle");
    await dialog.getByRole("tab", { name: "Grid Layout" }).click();
    await dialog.locator("select").last().selectOption("PNG");
    const answered = page.waitForResponse((r) => r.url().includes("/api/utils/combine_images"));
    await dialog.getByRole("button", { name: "OK" }).click();
    const response = await answered;
    assert.match(response.url(), /fmt=PNG/);
    const body = JSON.parse(response.request().postData());
    assert.deepEqual([body.columns, body.rows, body.images], [2, 2, photos.slice(0, 4).map((p) => p.path)]);
    const made = fileOf(await opened(page));
    assert.equal(made, (await response.json()).path);
    const [width, height] = pictureSize(readFileSync(made));
    assert.ok(width >= 800 && Math.abs(width / height - 4 / 3) < 0.02, `${width} x ${height}`);
    await closePage(page);
  });

  test("compare needs two photos; with two it shows both pictures and the difference layer", async () => {
    const page = await open("/home/all");
    await tile(page, 0).waitFor();
    await tile(page, 0).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Tools", exact: true }).hover();
    assert.equal(await page.getByTestId("tool-compare").getAttribute("aria-disabled"), "true");
    await page.keyboard.press("Escape");
    await selectTiles(page, [0, 1]);
    await tile(page, 1).click({ button: "right" });
    await menu(page, "Tools", "Compare images");
    const slider = page.getByTestId("compare-slider");
    await slider.waitFor();
    const sources = await slider.locator("img").evaluateAll((imgs) => imgs.map((i) => new URL(i.src).searchParams.get("path")));
    assert.deepEqual(sources, [photos[1].path, photos[0].path]);
    await page.getByRole("switch", { name: "diff" }).click();
    await page.getByTestId("compare-diff").waitFor();
    assert.equal(await page.getByTestId("compare-diff").evaluate((el) => el.style.opacity), "0.9");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".image-item.selected").count(), 0);
    await closePage(page);
  });
});

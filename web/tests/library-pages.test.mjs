// The colours, places, duplicates and tags pages against a real instance with seeded rows.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";
import { closePage, go, openPage, roundTrip, suiteInstance, until } from "./harness.mjs";
import { api, servePictures } from "./library.mjs";

const suite = suiteInstance();

let serial = 0;
async function photo(fields) {
  serial += 1;
  const name = fields.name ?? `lib-${serial}.jpg`;
  const folder = fields.folder ?? "/pages";
  await api(suite.tesvani.port, "POST", "/api/images", {
    name,
    path: `${folder}/${name}`,
    folder,
    mime: "image/jpeg",
    file_hash: `pages${serial}`,
    size: 100,
    width: 400,
    height: 300,
    ...fields,
  });
  const rows = await api(suite.tesvani.port, "GET", `/api/images?limit=-1&name=${encodeURIComponent(name)}`);
  return rows.find((r) => r.name === name);
}

async function open(path) {
  const page = await openPage("about:blank");
  await servePictures(page);
  await page.goto(`${suite.origin.url}/home/all`);
  await page.locator(".sidebar-entry").first().waitFor({ timeout: 60000 });
  await go(page, path);
  return page;
}

describe("colours", () => {
  test("the sidebar leads to the colour groups, counted in the header; a group opens its photos", async () => {
    const red = [];
    for (const main of ["#FF0000", "#F01010", "#E00000"]) red.push(await photo({ colors: [main, "#FFFFFF"] }));
    const blue = [];
    for (const main of ["#0000FF", "#1010F0"]) blue.push(await photo({ colors: [main] }));
    await photo({ colors: ["#00FF00"] });
    await photo({});
    const page = await open("/home/all");
    await page.locator(".sidebar-entry", { hasText: "Colors" }).click();
    await page.waitForURL(/\/home\/colors$/);
    const tiles = page.locator(".color-tile");
    await until(async () => (await tiles.count()) > 0, "colour groups");
    assert.match(await page.locator(".sidebar-entry.active").innerText(), /Colors/);
    if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "colors-groups.png") });
    const groups = await tiles.evaluateAll((els) => els.map((e) => [e.dataset.name, Number(e.dataset.count)]));
    // Sorted by name; the lone green photo forms no group of its own.
    assert.deepEqual(groups, [
      ["#0000ff", 2],
      ["#ff0000", 3],
      ["#fff", 1],
    ]);
    assert.equal(await page.getByTestId("color-count").innerText(), "(3)");
    await page.locator('.color-tile[data-name="#ff0000"]').click();
    await until(async () => (await page.locator(".image-item").count()) === 3, "the red photos");
    const names = await page.locator(".image-item .image-name").allInnerTexts();
    assert.deepEqual(names.sort(), red.map((p) => p.name).sort());
    assert.equal(await page.getByTestId("color-count").innerText(), "(3)");
    await page.getByRole("button", { name: "Back" }).click();
    // Back on the groups, the header counts them.
    assert.equal(await page.getByTestId("color-count").innerText(), "(3)");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });
});

describe("duplicates", () => {
  test("identical files show once; a chosen one lists its copies with their number and paths; the modes switch", async () => {
    for (const folder of ["/dup/a", "/dup/b", "/dup/c"]) await photo({ name: "same.jpg", folder, file_hash: "dup-three" });
    for (const folder of ["/dup/a", "/dup/b"]) await photo({ name: "twin.jpg", folder, file_hash: "dup-two" });
    const page = await open("/home/duplicate");
    await until(async () => (await page.locator(".image-item").count()) === 2, "two duplicate groups");
    assert.deepEqual((await page.locator(".image-item .image-name").allInnerTexts()).sort(), ["same.jpg", "twin.jpg"]);
    const copies = await api(suite.tesvani.port, "GET", "/api/images/items/duplicate");
    assert.deepEqual(copies.map((r) => [r.name, r.faces]).sort(), [["same.jpg", 3], ["twin.jpg", 2]]);
    // The user compares the copies and sees where each one is.
    await page.locator(".image-item", { hasText: "same.jpg" }).click();
    const panel = page.getByTestId("duplicate-copies");
    await until(async () => (await panel.getByTestId("duplicate-copy").count()) === 3, "the three copies");
    assert.match(await panel.innerText(), /^Count: 3/);
    assert.deepEqual(await panel.locator(".duplicate-copy-path").allInnerTexts(), ["/dup/a/same.jpg", "/dup/b/same.jpg", "/dup/c/same.jpg"]);
    await page.locator(".image-item", { hasText: "twin.jpg" }).click();
    await until(async () => (await panel.locator(".duplicate-copy-path").allInnerTexts()).join() === "/dup/a/twin.jpg,/dup/b/twin.jpg", "the two copies");
    const requests = () => suite.origin.requests.filter((r) => r.path === "/api/images/items/duplicate").length;
    const before = requests();
    await page.getByRole("tab", { name: "File duplicate" }).click();
    await roundTrip(page, suite.origin);
    assert.equal(requests(), before, "the mode shown does not reload");
    await page.getByRole("tab", { name: "Image duplicate" }).click();
    await until(async () => suite.origin.requests.some((r) => r.path === "/api/virtual_directories" && r.query.includes("type=same")), "similar groups asked for");
    await closePage(page);
  });
});

describe("duplicates of real files", () => {
  test("the user chooses which copies of a group go to the trash, and the others stay", async () => {
    const camera = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "fixtures", "camera-files", "landscape_6.jpg");
    const root = join(suite.tesvani.dir, "copies");
    for (const folder of ["a", "b", "c"]) {
      mkdirSync(join(root, folder), { recursive: true });
      copyFileSync(camera, join(root, folder, "landscape_6.jpg"));
    }
    await api(suite.tesvani.port, "POST", "/api/folders", { name: "copies", path: root });
    const live = async () => (await api(suite.tesvani.port, "GET", "/api/images?limit=-1&deleted=false")).filter((p) => p.path.startsWith(root)).map((p) => p.path).sort();
    await until(async () => (await live()).length === 3 && !(await api(suite.tesvani.port, "GET", "/api/images/scan/status")).running, "the three copies indexed", 180000);
    const page = await open("/home/duplicate");
    await page.addLocatorHandler(page.getByRole("alertdialog", { name: "Indexing completed" }), (notice) => notice.getByRole("button", { name: "OK" }).click(), { noWaitAfter: true });
    // Identical files show once.
    await until(async () => page.url().endsWith("/home/duplicate") && (await page.locator(".image-item", { hasText: "landscape_6.jpg" }).count()) === 1, "the group of the copies");
    await page.locator(".image-item", { hasText: "landscape_6.jpg" }).click();
    const panel = page.getByTestId("duplicate-copies");
    await until(async () => (await panel.getByTestId("duplicate-copy").count()) === 3, "the three copies");
    const mark = (folder) => panel.getByRole("checkbox", { name: `Move this copy to the trash: ${join(root, folder, "landscape_6.jpg")}` });
    const trash = panel.getByRole("button", { name: "Move chosen copies to trash" });
    assert.ok(await trash.isDisabled(), "nothing chosen yet");
    // Every copy chosen would leave none: refused in the panel.
    for (const folder of ["a", "b", "c"]) await mark(folder).check();
    assert.ok(await trash.isDisabled(), "one copy stays");
    await panel.getByRole("alert").waitFor();
    await mark("a").uncheck();
    await trash.click();
    // The existing confirmation first; a cancel trashes nothing.
    const confirm = page.getByRole("alertdialog", { name: "Move to trash" });
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await roundTrip(page, suite.origin);
    assert.equal((await live()).length, 3);
    await trash.click();
    await confirm.getByRole("button", { name: "OK" }).click();
    await until(async () => (await live()).join() === join(root, "a", "landscape_6.jpg"), "the chosen copies trashed, the kept one live");
    await until(async () => (await panel.locator(".duplicate-copy-path").allInnerTexts()).join() === join(root, "a", "landscape_6.jpg"), "the kept copy listed");
    const trashed = (await api(suite.tesvani.port, "GET", "/api/images?limit=-1&deleted=true")).filter((p) => p.path.startsWith(root)).map((p) => p.path).sort();
    assert.deepEqual(trashed, ["b", "c"].map((f) => join(root, f, "landscape_6.jpg")));
    assert.match(await panel.innerText(), /^Count: 1/);
    if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "duplicates-resolved.png") });
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });
});

describe("places", () => {
  test("a place made in the dialog from pasted coordinates takes photos from the grid and shows them", async () => {
    const members = [await photo({ name: "at-sea-1.jpg" }), await photo({ name: "at-sea-2.jpg" })];
    const page = await open("/home/geo");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    // A bad latitude marks its field and sends nothing.
    await page.getByTestId("place-longitude").fill("120.5");
    await page.getByTestId("place-latitude").fill("95");
    await page.getByTestId("place-name").fill("Harbour");
    await page.getByRole("button", { name: "Confirm" }).click();
    assert.match(await page.getByTestId("place-latitude").getAttribute("class"), /form-error/);
    // "longitude,latitude" pasted into one field fills both.
    await page.getByTestId("place-latitude").fill("");
    await page.getByTestId("place-longitude").fill("121.47,-31.23");
    await page.getByTestId("place-name").focus();
    assert.equal(await page.getByTestId("place-longitude").inputValue(), "121.47");
    assert.equal(await page.getByTestId("place-latitude").inputValue(), "-31.23");
    await page.getByTestId("place-name").press("Enter");
    const tilesOf = page.locator(".place-tile");
    await until(async () => (await tilesOf.count()) === 1, "the new place");
    const [place] = await api(suite.tesvani.port, "GET", "/api/virtual_directories?type=geo&limit=-1");
    assert.equal(place.name, "Harbour");
    assert.equal(String(place.extra.geo.latitude), "-31.23");

    await go(page, "/home/all");
    const tile = (name) => page.locator(".image-item", { hasText: name });
    await tile(members[0].name).click();
    await page.keyboard.down("Control");
    await tile(members[1].name).click();
    await page.keyboard.up("Control");
    await tile(members[1].name).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Add to place", exact: true }).hover();
    await page.getByRole("menuitem", { name: "Harbour", exact: true }).click();
    await until(async () => (await api(suite.tesvani.port, "GET", `/api/images/items/dir/${place.id}`)).length === 2, "two photos in the place");

    await go(page, "/home/geo");
    await until(async () => (await tilesOf.locator(".tile-badge").innerText()) === "2", "the member count");
    await tilesOf.click();
    await until(async () => (await page.locator(".image-item").count()) === 2, "the place's photos");
    assert.equal(await page.locator(".page-title").innerText(), "Harbour");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });
});

describe("tags", () => {
  test("the tag list is sorted and filtered; a tag opens its photos", async () => {
    await api(suite.tesvani.port, "POST", "/api/kv", { key: "tags", value: ["sky", "dog", "boat"], status: 0 });
    await photo({ name: "dog-1.jpg", tags: "dog,grass" });
    await photo({ name: "dog-2.jpg", tags: "dog" });
    await photo({ name: "sky-1.jpg", tags: "sky" });
    const page = await open("/home/tags");
    const tiles = page.locator(".tag-tile");
    await until(async () => (await tiles.count()) === 3, "three tags");
    assert.deepEqual((await tiles.allInnerTexts()).map((s) => s.trim()), ["boat", "dog", "sky"]);
    await page.getByRole("textbox", { name: "search" }).fill("o");
    await until(async () => (await tiles.count()) === 2, "filtered tags");
    await tiles.filter({ hasText: "dog" }).click();
    await until(async () => (await page.locator(".image-item").count()) === 2, "the dog photos");
    assert.equal(await page.getByTestId("tag-count").innerText(), "(2)");
    await closePage(page);
  });
});

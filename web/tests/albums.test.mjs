// The albums page against a real instance: create, rename, copy, merge and delete albums, the
// photo grid's album entries, and the album-to-folder plan, each checked through the API.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { closeAllPages, closePage, roundTrip, startOrigin, startTesvani, toastShown, until } from "./harness.mjs";
import { api, seedPhotos, writeTravelPhotos } from "./library.mjs";
import { cardOf, homePage, viewPage, visit } from "./views.mjs";

let tesvani;
let origin;
let photos;

before(async () => {
  tesvani = await startTesvani();
  origin = await startOrigin(tesvani.port);
  photos = await seedPhotos(tesvani.port, 8);
});

after(async () => {
  await closeAllPages();
  await origin?.close();
  await tesvani?.stop();
});

const albums = () => api(tesvani.port, "GET", "/api/virtual_directories?limit=-1");
const members = async (id) => (await api(tesvani.port, "GET", `/api/images/items/dir/${id}`)).map((p) => p.name).sort();
const byName = async (name) => (await albums()).find((a) => a.name === name);

const albumPage = () => viewPage(origin, "/home/album", "[data-testid=albums-page]");
const card = cardOf;

async function cardMenu(page, name, ...path) {
  await card(page, name).locator("[aria-label=menu]").click();
  for (const label of path.slice(0, -1)) await page.getByRole("menuitem", { name: label, exact: true }).last().hover();
  return page.getByRole("menuitem", { name: path.at(-1), exact: true }).last();
}

const ok = (page) => page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();

async function cleanAlbums() {
  for (const a of await albums()) await api(tesvani.port, "DELETE", `/api/virtual_directories/${a.id}`);
}

describe("albums page", () => {
  test("create, rename, copy, merge and delete albums; the server holds each result", async () => {
    await cleanAlbums();
    const page = await albumPage();
    const create = async (name) => {
      await page.getByRole("button", { name: "Create album", exact: true }).click();
      await page.getByLabel("new album name").fill(name);
      await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
      await card(page, name).waitFor();
    };
    await create("Trip");
    // An album without a cover shows the built-in picture.
    assert.equal(await card(page, "Trip").locator("[data-testid=empty-album]").count(), 1);
    // A single album: copy and merge are disabled.
    assert.equal(await (await cardMenu(page, "Trip", "Copy to other collection")).getAttribute("aria-disabled"), "true");
    await page.keyboard.press("Escape");
    await create("Home");
    const trip = await byName("Trip");
    const home = await byName("Home");
    assert.ok(trip && home);
    await api(tesvani.port, "POST", "/api/virtual_files/dir", { id: [photos[0].id, photos[1].id], dir_id: trip.id });
    await api(tesvani.port, "POST", "/api/virtual_files/dir", { id: [photos[2].id], dir_id: home.id });
    await visit(page, "/home/all");
    await visit(page, "/home/album");
    await card(page, "Trip - (2)").waitFor();

    // Rename: an empty name changes nothing; a new name and description are stored.
    const updates = () => origin.requests.filter((r) => r.method === "PUT" && r.path.startsWith("/api/virtual_directories/"));
    const updatesBefore = updates().length;
    await (await cardMenu(page, "Trip", "Rename")).click();
    await page.getByLabel("album name").fill("");
    await ok(page);
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    await (await cardMenu(page, "Trip", "Rename")).click();
    await page.getByLabel("album name").fill("Trip 2024");
    await page.getByLabel("album description").fill("  summer  ");
    await ok(page);
    await card(page, "Trip 2024").waitFor();
    // The one update sent is the second rename's: the empty name sent none before it.
    assert.deepEqual(updates().slice(updatesBefore).map((r) => JSON.parse(r.body).name), ["Trip 2024"]);
    const renamed = await byName("Trip 2024");
    assert.equal(renamed.id, trip.id);
    assert.equal(renamed.description, "summer");

    // Copy Home into Trip 2024: both remain, Trip 2024 gains Home's photo. The dialog never
    // offers the source itself.
    await (await cardMenu(page, "Home", "Copy to other collection")).click();
    const targets = page.locator("[data-testid=merge-targets] .merge-target");
    assert.deepEqual(await targets.allInnerTexts(), ["Trip 2024"]);
    await targets.first().click();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await until(async () => (await members(trip.id)).length === 3, "the copy on the server");
    assert.deepEqual(await members(home.id), [photos[2].name]);
    assert.ok(await byName("Home"));

    // Merge Trip 2024 into Home: the source is gone, Home holds every photo.
    await (await cardMenu(page, "Trip 2024", "Merge to other collection")).click();
    await page.locator("[data-testid=merge-targets] .merge-target").first().click();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await until(async () => !(await byName("Trip 2024")), "the merged source removed");
    assert.deepEqual(await members(home.id), [photos[0].name, photos[1].name, photos[2].name]);
    await until(async () => (await card(page, "Trip 2024").count()) === 0, "the card gone");

    // The common EXIF edit writes every member through the album's id, subject preset to its name.
    await (await cardMenu(page, "Home", "File edit", "Write tag")).click();
    assert.equal(await page.getByLabel("subject", { exact: true }).inputValue(), "Home");
    await page.getByLabel("author", { exact: true }).fill("Ann");
    const sentAt = origin.requests.length;
    await page.getByRole("button", { name: "Submit", exact: true }).click();
    const sent = await until(() => origin.requests.slice(sentAt).find((r) => r.method === "POST" && r.path === "/api/images/exif/dir"), "the EXIF request");
    const body = JSON.parse(sent.body);
    assert.deepEqual(body.id, [home.id]);
    assert.equal(body.replace_keywords, false);
    assert.equal(body.exif.author, "Ann");
    // The members are rows without files here: the library keeps the edit, and the notice names
    // the photos whose files were left as they were and why, in the page's language.
    const notice = page.locator(".notice-box.notice-error");
    await notice.waitFor({ timeout: 60000 });
    const text = await notice.locator(".notice-message").innerText();
    assert.ok(text.includes("photo-00") && text.includes("the file is no longer there"), text);
    await notice.getByRole("button", { name: "OK" }).click();
    await until(async () => (await page.locator("[data-testid=exif-editor]").count()) === 0, "the editor closed");

    // Delete after the confirmation.
    await (await cardMenu(page, "Home", "Delete")).click();
    await ok(page);
    await until(async () => (await albums()).length === 0, "no album left");
    await until(async () => (await page.locator("[data-testid=album-card]").count()) === 0, "no card left");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("the photo grid adds to albums, sets the cover and removes members", async () => {
    await cleanAlbums();
    await api(tesvani.port, "POST", "/api/virtual_directories", { name: "Best", parent_id: 0 });
    const best = await byName("Best");
    const page = await homePage(origin);
    await page.locator(".image-item").first().waitFor();
    const tile = (i) => page.locator(`.image-item[data-index="${i}"]`);
    await tile(3).click();
    await tile(4).click({ modifiers: ["Control"] });
    await tile(4).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Add to album", exact: true }).hover();
    await page.getByRole("menuitem", { name: "Best", exact: true }).click();
    await until(async () => (await members(best.id)).length === 2, "two members");
    assert.deepEqual(await members(best.id), [photos[3].name, photos[4].name]);
    // "Create album" asks for the name first: an empty one is refused in the dialog, cancel
    // makes nothing, a name makes the album holding the selection.
    const createAlbum = async () => {
      await tile(5).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Add to album", exact: true }).hover();
      await page.getByRole("menuitem", { name: "Create album", exact: true }).click();
      return page.getByRole("dialog", { name: "Create Album" });
    };
    await tile(5).click();
    const sentBefore = origin.requests.length;
    const albumPosts = () => origin.requests.slice(sentBefore).filter((r) => r.method === "POST" && /^\/api\/(virtual_files\/dir|virtual_directories)/.test(r.path));
    let naming = await createAlbum();
    await naming.getByLabel("new album name").fill("   ");
    await naming.getByRole("button", { name: "Confirm" }).click();
    assert.equal(await naming.getByRole("alert").innerText(), "The album needs a name: enter one, or cancel to create no album.");
    if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "albums-name-refused.png") });
    await naming.getByRole("button", { name: "Cancel" }).click();
    await naming.waitFor({ state: "detached" });
    await roundTrip(page, origin);
    assert.deepEqual(albumPosts(), []);
    assert.deepEqual((await albums()).map((a) => a.name), ["Best"]);
    naming = await createAlbum();
    // The dialog opens empty, without the former refusal.
    assert.equal(await naming.getByLabel("new album name").inputValue(), "");
    assert.equal(await naming.getByRole("alert").count(), 0);
    await naming.getByLabel("new album name").fill("  Picked ");
    await naming.getByLabel("new album name").press("Enter");
    await naming.waitFor({ state: "detached" });
    const made = await until(() => byName("Picked"), "the named album");
    assert.deepEqual(await members(made.id), [photos[5].name]);
    assert.equal((await albums()).length, 2);

    await visit(page, "/home/album");
    await card(page, "Best").click();
    await until(async () => (await page.locator("[data-testid=page-title]").innerText()) === "Best", "the album open");
    await page.locator(".image-item").nth(1).waitFor();
    const second = page.locator(".image-item").nth(1);
    const secondId = Number(await second.getAttribute("data-id"));
    const path = photos.find((p) => p.id === secondId).path;
    await second.click({ button: "right" });
    // Each entry of an album photo's menu says something of its own.
    const labels = (await page.locator(".ctx-host > .ctx-menu > .ctx-item > span:first-child").allInnerTexts()).map((l) => l.trim());
    assert.deepEqual(labels.filter((l, i) => labels.indexOf(l) !== i), [], labels.join(" | "));
    await page.getByRole("menuitem", { name: "Set as cover", exact: true }).click();
    await until(async () => (await byName("Best"))?.cover === path, "the cover stored");
    // The other member leaves: the cover stays one of the album's photos.
    await page.locator(".image-item").nth(0).click({ button: "right" });
    await page.getByRole("menuitem", { name: /^Remove from current/ }).click();
    await until(async () => (await members(best.id)).length === 1, "one member left");
    await until(async () => (await page.locator(".image-item").count()) === 1, "one tile left");
    // Back to the cards: the cover shows as the card's picture.
    await page.getByRole("button", { name: /Back/ }).click();
    await until(async () => (await card(page, "Best").locator("img").count()) === 1, "the cover picture");
    assert.match(await card(page, "Best").locator("img").getAttribute("src"), new RegExp(encodeURIComponent(path).replace(/%2F/g, "(%2F|/)")));
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("a library of 25 albums lists all 25 (the list route answers 20 unless asked for all)", async () => {
    await cleanAlbums();
    for (let i = 1; i <= 25; i++) await api(tesvani.port, "POST", "/api/virtual_directories", { name: `Album ${String(i).padStart(2, "0")}`, parent_id: 0 });
    const page = await albumPage();
    await until(async () => (await page.locator("[data-testid=album-card]").count()) === 25, "25 album cards");
    await card(page, "Album 25").waitFor();
    assert.deepEqual(page.errors, []);
    await closePage(page);
    await cleanAlbums();
  });

  test("an album card follows a removal's count, on the page and on a fresh one", async () => {
    await cleanAlbums();
    const folder = join(tesvani.dir, "tuscany");
    writeTravelPhotos(folder, ["rome"], 5);
    await api(tesvani.port, "POST", "/api/folders", { name: "tuscany", path: folder });
    const indexed = async () => (await api(tesvani.port, "GET", "/api/images?limit=-1")).filter((p) => p.folder === folder && /^rome-/.test(p.name));
    await until(async () => (await indexed()).length === 5 && !(await api(tesvani.port, "GET", "/api/images/scan/status")).running, "the five photos indexed", 180000);
    await api(tesvani.port, "POST", "/api/virtual_directories", { name: "Tuscany 2008", parent_id: 0 });
    const album = await byName("Tuscany 2008");
    await api(tesvani.port, "POST", "/api/virtual_files/dir", { id: (await indexed()).map((p) => p.id), dir_id: album.id });
    await until(async () => (await byName("Tuscany 2008"))?.files === 5, "five members counted");

    const page = await albumPage();
    // A pass may end while the page is open: its notice waits for an OK.
    await page.addLocatorHandler(page.getByRole("alertdialog", { name: "Indexing completed" }), (notice) => notice.getByRole("button", { name: "OK" }).click(), { noWaitAfter: true });
    const label = () => card(page, "Tuscany 2008").innerText();
    await until(async () => /Tuscany 2008 - \(5\)/.test(await label()), "the card counting five");
    await card(page, "Tuscany 2008").click();
    await until(async () => (await page.locator(".image-item").count()) === 5, "the five photos");
    await page.locator(".image-item").first().click({ button: "right" });
    await page.getByRole("menuitem", { name: /^Remove from current/ }).click();
    await until(async () => (await page.locator(".image-item").count()) === 4, "four photos left");
    await page.getByRole("button", { name: /Back/ }).click();
    await until(async () => /Tuscany 2008 - \(4\)/.test(await label()), "the card counting four");
    if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "albums-count-after-removal.png") });
    await closePage(page);
    // The server keeps the count: a fresh page reads it so.
    const fresh = await albumPage();
    await until(async () => /Tuscany 2008 - \(4\)/.test(await card(fresh, "Tuscany 2008").innerText()), "a fresh page counting four");
    assert.deepEqual(fresh.errors, []);
    await closePage(fresh);
    await cleanAlbums();
  });
});

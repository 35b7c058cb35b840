// The persons page and the face reassignment dialog against a real instance with seeded persons
// and faces; every change is checked through the API afterwards.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { closeAllPages, closePage, startOrigin, startTesvani, until } from "./harness.mjs";
import { api, seedPhotos } from "./library.mjs";
import { cardOf, homePage, viewPage } from "./views.mjs";

let tesvani;
let origin;
let photos;

before(async () => {
  tesvani = await startTesvani();
  origin = await startOrigin(tesvani.port);
  photos = await seedPhotos(tesvani.port, 6, () => ({ faces: 1 }));
});

after(async () => {
  await closeAllPages();
  await origin?.close();
  await tesvani?.stop();
});

const call = (method, path, body) => api(tesvani.port, method, path, body);
const persons = () => call("GET", "/api/persons?limit=-1");

async function person(name) {
  await call("POST", "/api/persons", { name });
  return (await persons()).find((p) => p.name === name);
}

let faceCount = 0;
async function face(photo, personId) {
  faceCount += 1;
  await call("POST", "/api/faces", {
    path: "",
    features: [faceCount, 1],
    b_box: { x1: 10, y1: 10, x2: 60, y2: 60, confidence: 0.9 },
    file_hash: photo.file_hash,
    face_hash: `face${faceCount}`,
    rgba_hash: "",
    person_id: personId,
  });
  const all = await call("GET", `/api/faces?limit=-1&file_hash=${photo.file_hash}`);
  return all.at(-1);
}

async function reset() {
  for (const p of await persons()) await call("DELETE", `/api/persons/${p.id}`);
}

const personsPage = () => viewPage(origin, "/home/person", "[data-testid=persons-page]");
const card = cardOf;
const selectedIds = (page) => page.$$eval("[data-testid=album-card].selected", (els) => els.map((e) => Number(e.dataset.id)).sort((a, b) => a - b));

describe("persons", () => {
  test("merging one person into another moves its faces; the source is gone", async () => {
    await reset();
    const alice = await person("Alice");
    const bob = await person("Bob");
    await face(photos[0], alice.id);
    const bobs = await face(photos[1], bob.id);
    const page = await personsPage();
    await card(page, "Bob").waitFor();
    await card(page, "Bob").locator("[aria-label=menu]").click();
    await page.getByRole("menuitem", { name: "Merge to other person", exact: true }).click();
    const targets = page.locator("[data-testid=merge-targets] .merge-target");
    assert.deepEqual(await targets.allInnerTexts(), ["Alice"]);
    await targets.first().click();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await until(async () => !(await persons()).some((p) => p.id === bob.id), "Bob merged away");
    const moved = await call("GET", `/api/faces/${bobs.id}`);
    assert.equal(moved.person_id, alice.id);
    await until(async () => (await card(page, "Bob").count()) === 0, "Bob's card gone");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("card selection: Shift ranges, Ctrl toggles; deleting a selected card deletes the selection", async () => {
    await reset();
    const made = [];
    for (const name of ["P1", "P2", "P3", "P4"]) made.push(await person(name));
    const page = await personsPage();
    await card(page, "P4").waitFor();
    const order = await page.$$eval("[data-testid=album-card]", (els) => els.map((e) => Number(e.dataset.id)));
    const at = (i) => page.locator(`[data-testid=album-card][data-id="${order[i]}"]`);
    // Shift with nothing selected selects only the clicked card.
    await at(1).click({ modifiers: ["Shift"] });
    assert.deepEqual(await selectedIds(page), [order[1]]);
    await at(3).click({ modifiers: ["Shift"] });
    assert.deepEqual(await selectedIds(page), [order[1], order[2], order[3]].sort((a, b) => a - b));
    await at(2).click({ modifiers: ["Control"] });
    assert.deepEqual(await selectedIds(page), [order[1], order[3]].sort((a, b) => a - b));
    // Deleting an unselected card deletes only that one.
    await at(0).locator("[aria-label=menu]").click();
    await page.getByRole("menuitem", { name: "Delete", exact: true }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await until(async () => (await persons()).length === 3, "one person deleted");
    assert.ok(!(await persons()).some((p) => p.id === order[0]));
    // Deleting a selected card deletes every selected person with one request.
    await at(1).click();
    await at(3).click({ modifiers: ["Control"] });
    const before = origin.requests.length;
    await at(3).locator("[aria-label=menu]").click();
    await page.getByRole("menuitem", { name: "Delete", exact: true }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await until(async () => (await persons()).length === 1, "the selection deleted");
    const batch = origin.requests.slice(before).filter((r) => r.path === "/api/persons/batch/remove");
    assert.equal(batch.length, 1);
    assert.deepEqual(JSON.parse(batch[0].body).id.sort((a, b) => a - b), [order[1], order[3]].sort((a, b) => a - b));
    assert.deepEqual((await persons()).map((p) => p.id), [order[2]]);
    await closePage(page);
  });

  test("a face is reassigned to another person from the photo grid's menu", async () => {
    await reset();
    const alice = await person("Alice");
    const carol = await person("Carol");
    const moving = await face(photos[3], alice.id);
    const page = await homePage(origin);
    const tile = page.locator(`.image-item[data-id="${photos[3].id}"]`);
    await tile.click();
    await tile.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Face Reassignment", exact: true }).click();
    const dialog = page.locator("[data-testid=face-assignment]");
    await dialog.waitFor();
    // Confirm without a choice only warns.
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await page.getByRole("alertdialog", { name: /Alert/ }).getByRole("button", { name: "OK" }).click();
    await dialog.locator(`[data-face="${moving.id}"]`).click();
    await dialog.locator(`[data-person="${carol.id}"]`).click();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await until(async () => (await call("GET", `/api/faces/${moving.id}`)).person_id === carol.id, "the face moved to Carol");
    await until(async () => (await dialog.count()) === 0, "the dialog closed");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("a person opens on a double click; a face is taken out of it; unmatched faces list and count the same faces", async () => {
    await reset();
    const dana = await person("Dana");
    const kept = await face(photos[4], dana.id);
    const loose = await face(photos[5], null);
    const page = await personsPage();
    await card(page, "Dana").dblclick();
    await until(async () => (await page.locator("[data-testid=page-title]").innerText()) === "Dana", "Dana open");
    await page.locator(`.image-item[data-id="${photos[4].id}"]`).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Remove from this person's album", exact: true }).click();
    await page.getByRole("dialog", { name: "Select the face to remove" }).waitFor();
    await page.locator(`.face-tile[data-face="${kept.id}"]`).click();
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await until(async () => (await call("GET", `/api/faces/${kept.id}`)).person_id === null, "the face taken out");

    await page.getByRole("button", { name: /Back/ }).click();
    const before = origin.requests.length;
    await page.getByRole("switch", { name: "unmatched" }).click();
    const tiles = page.locator("[data-testid=unmatched-faces] .face-tile");
    const unmatched = (await call("GET", "/api/faces?person_id=-1&limit=-1")).map((f) => f.id).sort((x, y) => x - y);
    assert.ok(unmatched.includes(kept.id) && unmatched.includes(loose.id));
    await until(async () => (await tiles.count()) === unmatched.length, "the unmatched faces");
    assert.deepEqual((await tiles.evaluateAll((els) => els.map((e) => Number(e.dataset.face)))).sort((x, y) => x - y), unmatched);
    const asked = origin.requests.slice(before).filter((r) => r.path === "/api/faces" || r.path === "/api/faces/count");
    assert.ok(asked.length >= 2);
    for (const r of asked) assert.equal(new URLSearchParams(r.query).get("person_id"), "-1", r.path);
    await until(async () => (await page.getByTestId("pager").innerText()) === `(${unmatched.length})`, "the unmatched count");
    await page.locator(`[data-testid=unmatched-faces] [data-face="${loose.id}"]`).click();
    await until(async () => (await page.locator(".image-item").count()) === 1, "the face's photo");
    assert.equal(await page.locator(".image-item").getAttribute("data-id"), String(photos[5].id));
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("the tools menu edits the face selection settings", async () => {
    const page = await personsPage();
    await page.getByRole("button", { name: "tools" }).click();
    await page.getByRole("menuitem", { name: "Configure Face Selection", exact: true }).click();
    await page.getByTestId("bbox-square").check();
    await page.locator(".notice-box").getByRole("button", { name: "OK" }).click();
    await until(async () => (await call("GET", "/api/kv/key/config")).value?.face?.bbox_square === true, "the saved face settings");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });
});

// Smart albums against a real instance: a grouping run over seeded feature vectors, followed to
// its end through the server's event, shows the groups the server computed; label entry rules.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { closeAllPages, closePage, installModels, roundTrip, startOrigin, startTesvani, until } from "./harness.mjs";
import { api, seedPhotos } from "./library.mjs";
import { cardOf, viewPage } from "./views.mjs";

let tesvani;
let origin;
let photos;

// Two clusters of directions in four dimensions.
const FEATURES = [
  [1, 0, 0, 0],
  [0.99, 0.1, 0, 0],
  [0.98, 0, 0.12, 0],
  [0, 1, 0, 0],
  [0.1, 0.99, 0, 0],
  [0, 0.97, 0, 0.15],
];

before(async () => {
  tesvani = await startTesvani();
  // Grouping by image needs its model file; the test model stands in for it.
  installModels(tesvani, ["image_feature.onnx"]);
  origin = await startOrigin(tesvani.port);
  photos = await seedPhotos(tesvani.port, FEATURES.length, (i) => ({ features: FEATURES[i] }));
});

after(async () => {
  await closeAllPages();
  await origin?.close();
  await tesvani?.stop();
});

const call = (method, path, body) => api(tesvani.port, method, path, body);
const labels = (type) => call("GET", `/api/virtual_directories?type=${type}&limit=-1&order_by=files`);
const groupPage = () => viewPage(origin, "/home/group-ai", "[data-testid=group-ai-page]");

describe("smart albums", () => {
  test("grouping by image runs on the server, is followed to its end, and shows the server's groups", async () => {
    await call("POST", "/api/virtual_directories/by_image_folder", { id: [photos[0].id, photos[3].id], is_semantic: false });
    const made = await labels("img_group");
    assert.equal(made.length, 2);
    const page = await groupPage();
    // The library's trees as the folder search of an open label reads them when it appears.
    const sub = (name, id) => ({ id, level: 1, path: `/library/${name}`, name, children: [] });
    await page.route("**/api/folders?*", (route) => route.fulfill({ json: [{ id: 1, name: "library", path: "/library" }] }));
    await page.route("**/api/utils/dir_trees", (route) =>
      route.fulfill({ json: [{ id: 0, level: 0, path: "/library", name: "library", children: [sub("first", 1), sub("second", 2)] }] }),
    );
    await page.getByRole("tab", { name: "Group by image - Visual similarity" }).click();
    await until(async () => (await page.locator("[data-testid=label-cards] [data-testid=album-card]").count()) === 2, "two labels");
    await page.getByRole("button", { name: "Execute classification", exact: true }).click();
    const ask = page.getByRole("alertdialog");
    assert.equal(await ask.getByTestId("threshold").innerText(), "0.70");
    const before = origin.requests.length;
    await ask.getByRole("button", { name: "OK" }).click();
    const posted = await until(() => origin.requests.slice(before).find((r) => r.path === "/api/images/cluster/by_image"), "the job request");
    assert.deepEqual(JSON.parse(posted.body), { threshold: 0.7 });
    // The job is under way once the server answered its request; before that its status is idle.
    await until(() => posted.status !== undefined, "the job request answered");
    assert.equal(posted.status, 200);
    // The job is followed through the event; nothing blocks the page meanwhile.
    await until(async () => (await call("GET", "/api/images/cluster/by_image/status")).running === false, "the job ended");
    await until(async () => (await page.locator("[data-testid=classifying]").count()) === 0, "the running mark gone");
    const computed = await labels("img_group");
    assert.ok(computed.every((l) => l.files === 3), JSON.stringify(computed.map((l) => [l.name, l.files])));
    await until(async () => {
      const shown = (await page.locator("[data-testid=label-cards] .album-card-name").allInnerTexts()).sort();
      return JSON.stringify(shown) === JSON.stringify(computed.map((l) => `${l.name} - (${l.files})`).sort());
    }, "the cards show the server's counts");
    // A label opens on the photos the server filed under it.
    const first = computed[0];
    await cardOf(page, `${first.name} - (`).click();
    const members = (await call("GET", `/api/images/items/dir/${first.id}?by_hash=true`)).map((p) => p.id).sort();
    await until(async () => (await page.locator(".image-item").count()) === members.length, "the label's photos");
    const ids = (await page.$$eval(".image-item", (els) => els.map((e) => Number(e.dataset.id)))).sort();
    assert.deepEqual(ids, members);
    const cluster = FEATURES.slice(0, 3).some((_, i) => members.includes(photos[i].id)) ? [0, 1, 2] : [3, 4, 5];
    assert.deepEqual(members, cluster.map((i) => photos[i].id).sort());

    // The folder search of an open label is the library folder picker with its sub-folder switch.
    const folder = photos.find((p) => p.id === members[0]).folder;
    const searchFolder = async (name, below) => {
      await page.getByRole("button", { name: "Please select a folder" }).click();
      const picker = page.getByRole("dialog", { name: "Please select a folder" });
      if (name !== "library") await picker.locator(".tree-marker").first().click();
      await picker.locator(".tree-name", { hasText: name }).click();
      const toggle = picker.getByRole("switch", { name: "include subfolders" });
      if ((await toggle.getAttribute("aria-checked")) !== String(below)) await toggle.click();
      await picker.getByRole("button", { name: "Confirm" }).click();
      await until(async () => (await picker.count()) === 0, "the picker closed");
    };
    await searchFolder("library", true);
    assert.equal(await page.getByTestId("path-chip").locator(".folder-badge-path").innerText(), "/library/**");
    await until(async () => (await page.locator(".image-item").count()) === members.length, "every photo below /library");
    await searchFolder("library", false);
    assert.equal(await page.getByTestId("path-chip").locator(".folder-badge-path").innerText(), "/library");
    await until(async () => (await page.locator(".image-item").count()) === 0, "no photo directly in /library");
    await searchFolder(folder.split("/").pop(), false);
    await until(async () => (await page.locator(".image-item").count()) === members.length, "the label's folder");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("label rules: one label cannot run; batch names split, drop blanks and repeats; clearing removes them", async () => {
    await call("DELETE", "/api/virtual_directories/remove/zeroshot");
    const page = await groupPage();
    await page.getByRole("tab", { name: "Classification", exact: true }).click();
    await page.getByRole("button", { name: "Add category", exact: true }).click();
    await page.getByLabel("category name", { exact: true }).fill("Cats");
    await page.getByLabel("category description", { exact: true }).fill("  a ragdoll cat  ");
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await until(async () => (await labels("zeroshot")).length === 1, "one label");
    assert.equal((await labels("zeroshot"))[0].description, "a ragdoll cat");
    const before = origin.requests.length;
    await page.getByRole("button", { name: "Execute classification", exact: true }).click();
    await page.locator(".notice-box, .notice-toast", { hasText: "At least two categories are required" }).waitFor();
    assert.equal(origin.requests.slice(before).filter((r) => r.path.startsWith("/api/images/cluster")).length, 0);
    await page.keyboard.press("Escape");
    await page.locator(".notice-box .kit-primary").click().catch(() => undefined);

    await page.getByRole("button", { name: "Batch add", exact: true }).click();
    await page.getByLabel("category names").fill("a, b；a\nc");
    assert.match(await page.getByTestId("batch-count").innerText(), /: 3$/);
    const sentAt = origin.requests.length;
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    const sent = await until(() => origin.requests.slice(sentAt).find((r) => r.method === "POST" && r.path === "/api/virtual_directories"), "the batch request");
    const body = JSON.parse(sent.body);
    assert.deepEqual(body.names, ["a", " b", "c"]);
    assert.equal(body.type, "zeroshot");
    await until(async () => (await labels("zeroshot")).length === 4, "the batch labels");

    await page.getByRole("button", { name: "Clear categories", exact: true }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await until(async () => (await labels("zeroshot")).length === 0, "the labels cleared");
    await closePage(page);
  });

  test("folder classification: nothing without a path; the first label makes the folder's root; clearing removes root and labels", async () => {
    const folder = "/library/first";
    let page = await viewPage(origin, "/home/folder-album", "[data-testid=folder-album-page]");
    const before = origin.requests.length;
    await roundTrip(page, origin);
    assert.equal(origin.requests.slice(before).filter((r) => r.path.startsWith("/api/virtual_directories")).length, 0);
    await closePage(page);

    page = await viewPage(origin, `/home/folder-album?path=${encodeURIComponent(folder)}`, "[data-testid=folder-album-page]");
    await page.getByRole("button", { name: "Add category", exact: true }).click();
    await page.getByLabel("category name", { exact: true }).fill("Sky");
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await until(async () => (await labels("zeroshot_folder")).length === 2, "the root and its label");
    const root = (await labels("zeroshot_folder")).find((l) => l.name === folder);
    assert.equal(root.parent_id, 0);
    assert.equal((await labels("zeroshot_folder")).find((l) => l.name === "Sky").parent_id, root.id);
    await cardOf(page, "Sky - (").waitFor();
    await page.getByRole("button", { name: "Clear categories", exact: true }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await until(async () => (await labels("zeroshot_folder")).length === 0, "root and labels removed");
    // A label added after clearing makes a new root instead of joining the removed one.
    await page.getByRole("button", { name: "Add category", exact: true }).click();
    await page.getByLabel("category name", { exact: true }).fill("Sea");
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await until(async () => (await labels("zeroshot_folder")).length === 2, "a new root and its label");
    const again = (await labels("zeroshot_folder")).find((l) => l.name === folder);
    assert.equal((await labels("zeroshot_folder")).find((l) => l.name === "Sea").parent_id, again.id);
    await closePage(page);
  });
});


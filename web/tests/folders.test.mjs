// Library folders against a real instance: every folder listed, a folder's photos, the sub-folder
// switch, rename and removal, and ignore rules honoured by the scan of a new folder.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { closePage, openPage, suiteInstance, until } from "./harness.mjs";
import { api, png, seedFiles, servePictures } from "./library.mjs";

const suite = suiteInstance();
const port = () => suite.tesvani.port;

async function home() {
  // This version's notice was read: its dialog would cover the page once folders exist.
  await api(port(), "POST", "/api/kv", { key: "version_upgrade", value: { readed: true, skip: false }, status: 0 });
  const page = await openPage("about:blank");
  await servePictures(page);
  // The scans of the new folders end with a notice that waits for its OK, whenever they end.
  // Several passes may end together and their notices stack: each OK shows the next one, so the
  // handler does not wait for the notice to vanish but runs again while one is shown.
  await page.addLocatorHandler(
    page.getByRole("alertdialog", { name: "Indexing completed" }),
    (notice) => notice.getByRole("button", { name: "OK" }).click(),
    { noWaitAfter: true },
  );
  await page.goto(`${suite.origin.url}/home/all`);
  await page.locator(".sidebar-entry").first().waitFor({ timeout: 60000 });
  return page;
}

const roots = (page) => page.locator(".sidebar-tree > .tree-node > .tree-row .tree-name");

describe("library folders", () => {
  test("25 folders are all listed; a folder opens its photos, with and without sub-folders", async () => {
    const base = join(suite.tesvani.dir, "lib");
    for (let i = 0; i < 25; i++) mkdirSync(join(base, `f${String(i).padStart(2, "0")}`), { recursive: true });
    for (let i = 0; i < 25; i++) {
      const path = join(base, `f${String(i).padStart(2, "0")}`);
      await api(port(), "POST", "/api/folders", { name: `f${String(i).padStart(2, "0")}`, path });
    }
    const folder = join(base, "f03");
    await seedFiles(port(), folder, 3);
    await seedFiles(port(), join(folder, "inner"), 2);
    const page = await home();
    await until(async () => (await roots(page).count()) === 25, "25 roots in the sidebar");
    assert.deepEqual((await roots(page).allInnerTexts()).sort(), Array.from({ length: 25 }, (_, i) => `f${String(i).padStart(2, "0")}`));

    await roots(page).filter({ hasText: /^f03$/ }).click();
    await page.waitForURL(/\/home\/folder\?path=/);
    await until(async () => (await page.locator(".image-item").count()) === 3, "the folder's own photos");
    assert.equal(await page.getByTestId("folder-path").innerText(), folder);
    assert.equal(await page.getByTestId("pager").innerText(), "(3)");
    await page.getByRole("switch", { name: "recursive" }).click();
    await until(async () => (await page.locator(".image-item").count()) === 5, "with the sub-folder's photos");
    await until(async () => (await page.getByTestId("pager").innerText()) === "(5)", "the count with sub-folders");
    // A name search narrows and keeps paging by count.
    await page.getByRole("textbox", { name: "search" }).fill("pic-01");
    await page.getByRole("textbox", { name: "search" }).press("Enter");
    await until(async () => (await page.locator(".image-item").count()) === 2, "two pic-01 photos");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("rename shows the new path at once; delete removes the folder and keeps its files", async () => {
    const base = join(suite.tesvani.dir, "lib");
    const page = await home();
    await roots(page).filter({ hasText: /^f05$/ }).click();
    await page.waitForURL(/\/home\/folder\?path=/);
    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Rename - Folder" }).click();
    await page.getByTestId("folder-rename").fill("renamed");
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await until(async () => (await page.getByTestId("folder-path").innerText()) === join(base, "renamed"), "the new path");
    await until(async () => (await roots(page).filter({ hasText: /^renamed$/ }).count()) === 1, "the renamed root");

    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    assert.match(await page.getByRole("alertdialog").innerText(), /removed from the database, but not from the disk/);
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await until(async () => (await roots(page).count()) === 24, "24 roots left");
    const rows = await api(port(), "GET", "/api/folders?limit=-1");
    assert.ok(!rows.some((r) => r.name === "renamed"));
    await closePage(page);
  });

  test("the folder's file edits open their dialogs: a template rename runs on the disk, the storage rebuild shows its plan", async () => {
    const folder = join(suite.tesvani.dir, "lib", "f07");
    await seedFiles(port(), folder, 2);
    const page = await home();
    await roots(page).filter({ hasText: /^f07$/ }).click();
    await until(async () => (await page.locator(".image-item").count()) === 2, "the folder's photos");

    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Rename - File" }).click();
    await page.locator("[data-testid=file-rename]").waitFor();
    await page.getByLabel("template", { exact: true }).fill("{file_stem}-x");
    await page.getByRole("dialog").getByRole("button", { name: "Preview" }).first().click();
    const confirm = page.getByRole("dialog").getByRole("button", { name: "Confirm" });
    await until(async () => !(await confirm.isDisabled()), "the rename plan");
    await confirm.click();
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await until(() => existsSync(join(folder, "pic-00-x.png")) && existsSync(join(folder, "pic-01-x.png")), "the renamed files");
    // The outcome's notice waits for its OK.
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    assert.equal(existsSync(join(folder, "pic-00.png")), false);

    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Rebuild storage" }).click();
    const dialog = page.locator("[data-testid=folder-operation]");
    await dialog.waitFor();
    assert.match(await dialog.innerText(), new RegExp(`Current path: ${folder}`));
    // The rebuild's plan copies: its default is not a rename. Without a template it plans nothing
    // (no file copied into a folder of its own under a new name) and asks for one.
    assert.equal(await dialog.getByLabel("operation").inputValue(), "copy");
    await dialog.getByTestId("template-needed").waitFor();
    assert.match(await dialog.getByTestId("template-needed").innerText(), /save template/);
    await page.getByRole("dialog").getByRole("button", { name: "Preview" }).first().click();
    assert.equal(await dialog.locator("[data-testid=plan-table] tbody tr").count(), 0);
    assert.equal(await page.getByRole("dialog").getByRole("button", { name: "Confirm", exact: true }).isDisabled(), true);
    await dialog.getByLabel("template", { exact: true }).fill("{file_stem}-copy");
    await page.getByRole("dialog").getByRole("button", { name: "Preview" }).first().click();
    await until(async () => (await dialog.locator("[data-testid=plan-table] tbody tr").count()) === 2, "a plan for the template");
    assert.equal(await dialog.getByTestId("template-needed").count(), 0);
    await page.getByRole("dialog").getByRole("button", { name: "Close", exact: true }).click();
    await until(async () => (await dialog.count()) === 0, "the dialog closed");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("ignore rules of each kind are honoured by the scan of a new folder", async () => {
    const config = (await api(port(), "GET", "/api/kv/key/config").catch(() => ({ value: {} }))).value ?? {};
    const ignore = [
      { content: "skip-me", kind: "None" },
      { content: "**/drafts/*", kind: "Glob" },
      { content: "^.*/tmp-[0-9]+\\.png$", kind: "Regex" },
    ];
    await api(port(), "POST", "/api/kv", { key: "config", value: { ...config, scan_option: { ignore } }, status: 0 });
    const folder = join(suite.tesvani.dir, "scanned");
    mkdirSync(join(folder, "drafts"), { recursive: true });
    for (const name of ["keep.png", "skip-me.png", "drafts/draft.png", "tmp-12.png", "tmp-x.png"]) writeFileSync(join(folder, name), png(200, 150, 90));
    await api(port(), "POST", "/api/folders", { name: "scanned", path: folder });
    const indexed = async () => (await api(port(), "GET", "/api/images?limit=-1")).filter((r) => r.folder.startsWith(folder)).map((r) => r.path.slice(folder.length + 1)).sort();
    const passDone = async () => !(await api(port(), "GET", "/api/images/scan/status")).running;
    await until(async () => (await indexed()).length >= 2 && (await passDone()), "the scan of the new folder", 120000);
    assert.deepEqual(await indexed(), ["keep.png", "tmp-x.png"]);
  });
});

describe("folder tree", () => {
  test("a folder's sub-folders are listed in natural order; a root without photos of its own says where they are", async () => {
    const base = join(suite.tesvani.dir, "order");
    for (const name of ["b", "a10", "a2", "C"]) await seedFiles(port(), join(base, name), 1);
    await api(port(), "POST", "/api/folders", { name: "order", path: base });
    const page = await home();
    const root = page.locator(".sidebar-tree > .tree-node").filter({ has: page.locator(":scope > .tree-row .tree-name", { hasText: /^order$/ }) });
    await until(async () => (await root.locator(":scope > .tree-row .tree-marker:not(.hidden)").count()) === 1, "the root's sub-folders");
    await root.locator(":scope > .tree-row .tree-marker").click();
    const names = () => root.locator(":scope > .tree-children > .tree-node > .tree-row .tree-name").allInnerTexts();
    await until(async () => (await names()).length === 4, "four sub-folders");
    assert.deepEqual(await names(), ["a2", "a10", "b", "C"]);
    // The root holds no photo of its own: its view says where they are, not "No data!".
    await root.locator(":scope > .tree-row .tree-name").click();
    await page.waitForURL(/\/home\/folder\?path=/);
    await page.getByTestId("empty-in-sub-folders").waitFor();
    assert.match(await page.getByTestId("empty-in-sub-folders").innerText(), /Include sub folder content/);
    await page.getByRole("switch", { name: "recursive" }).click();
    await until(async () => (await page.locator(".image-item").count()) === 4, "the sub-folders' photos");
    await closePage(page);
  });
});

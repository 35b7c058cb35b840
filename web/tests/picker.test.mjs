// The in-browser folder picker behind the sidebar's add-folder action: it starts in the server
// user's home folder and walks the server machine's folders through /api/utils/dir_children, one
// directory per click.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { closeAllPages, closePage, openPage, startOrigin, startTesvani, toastShown, until } from "./harness.mjs";

let tesvani;
let origin;
let root;

before(async () => {
  tesvani = await startTesvani();
  origin = await startOrigin(tesvani.port);
  root = mkdtempSync(join(tmpdir(), "tesvani-picker-"));
  mkdirSync(join(root, "photos", "2024"), { recursive: true });
  mkdirSync(join(root, "photos", "2023"), { recursive: true });
});

after(async () => {
  await closeAllPages();
  await origin?.close();
  await tesvani?.stop();
  rmSync(root, { recursive: true, force: true });
});

// The listing of the server's folders, read from the disk in reverse order (the picker sorts it).
// Every asked path is recorded.
async function withListing(page) {
  const asked = [];
  await page.route("**/api/utils/dir_children", async (route) => {
    const { path } = JSON.parse(route.request().postData() ?? "{}");
    asked.push(path ?? null);
    const entries = path
      ? // The entry types come with the listing: a folder another process removes meanwhile
        // (the shared temporary folder is busy) is no failure.
        readdirSync(path, { withFileTypes: true })
          .filter((entry) => entry.isDirectory())
          .map((entry) => entry.name)
          .sort()
          .reverse()
          .map((name, i) => ({ id: i, level: 0, path: join(path, name), name, children: [] }))
      : [{ id: 0, level: 0, path: "/", name: "/", children: [] }];
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(entries) });
  });
  return asked;
}

const exactly = (text) => new RegExp(`^\\s*${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\s*$`);

/** From the root down to `path`, one entry per click. */
async function walkTo(dialog, path) {
  await dialog.getByRole("button", { name: "root" }).click();
  for (const part of path.split("/").filter((p) => p !== "")) await dialog.locator(".picker-entry", { hasText: exactly(part) }).click();
  await until(async () => (await dialog.locator(".picker-segment").allInnerTexts()).join("/") === path.slice(1), `the listing of ${path}`);
}

const homeSegments = () => join(tesvani.dir, "home").slice(1);

async function home() {
  const page = await openPage("about:blank");
  const asked = await withListing(page);
  await page.goto(`${origin.url}/home`);
  await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
  await page.locator(".status-bar").waitFor();
  return { page, asked };
}

const picker = (page) => page.getByRole("dialog", { name: "Please select a folder" });
const folderPosts = () => origin.requests.filter((r) => r.method === "POST" && r.path === "/api/folders");

describe("folder picker", () => {
  test("starts in the home folder; walks down by entries, back up by path segments, and adds the folder confirmed", async () => {
    const { page, asked } = await home();
    await until(() => asked.length > 0, "the picker's first listing");
    assert.equal(asked[0], join(tesvani.dir, "home"));
    await page.getByRole("button", { name: "Add Folder" }).click();
    const dialog = picker(page);
    await dialog.waitFor();
    assert.match(await dialog.locator("[data-testid=picker-path]").innerText(), /^Current selection:/);
    assert.equal((await dialog.locator(".picker-segment").allInnerTexts()).join("/"), homeSegments());

    await walkTo(dialog, join(root, "photos", "2024"));
    await until(async () => (await dialog.locator(".picker-empty").count()) === 1, "the empty folder");
    assert.equal(await dialog.locator(".picker-empty").innerText(), "No data!");

    // A segment loads its ancestor, written with the leading "/" and a "/" at the end; the
    // entries come sorted whatever the listing's order.
    await dialog.locator(".picker-segment", { hasText: "photos" }).click();
    await until(() => asked.at(-1) === `${root}/photos/`, "the ancestor listing");
    const entries = async () => (await dialog.locator(".picker-entry").allInnerTexts()).map((n) => n.trim());
    await until(async () => (await entries()).length > 0, "the ancestor's entries");
    assert.deepEqual(await entries(), ["2023", "2024"]);

    await dialog.locator(".picker-entry", { hasText: "2023" }).click();
    await until(async () => (await dialog.locator(".picker-segment").allInnerTexts()).at(-1) === "2023", "the new route");
    const before = folderPosts().length;
    await dialog.getByRole("button", { name: "Confirm" }).click();
    const posted = await until(() => folderPosts()[before], "POST /api/folders");
    assert.deepEqual(JSON.parse(posted.body), { name: "2023", path: join(root, "photos", "2023") });
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("confirming at the root, Escape and a click outside all cancel without a request", async () => {
    const { page, asked } = await home();
    await until(() => asked.length > 0, "the picker's first listing");
    const before = folderPosts().length;
    const open = async () => {
      await page.getByRole("button", { name: "Add Folder" }).click();
      await picker(page).waitFor();
    };

    await open();
    await picker(page).getByRole("button", { name: "root" }).click();
    await until(() => asked.at(-1) === "/", "the root listed");
    await picker(page).getByRole("button", { name: "Confirm" }).click();
    await picker(page).waitFor({ state: "detached" });

    // Closing without confirming lists the home folder again for the next opening.
    await open();
    await walkTo(picker(page), root);
    const listed = asked.length;
    await page.keyboard.press("Escape");
    await picker(page).waitFor({ state: "detached" });
    await until(() => asked.length > listed && asked.at(-1) === join(tesvani.dir, "home"), "the home folder listed again");

    await open();
    assert.equal((await picker(page).locator(".picker-segment").allInnerTexts()).join("/"), homeSegments());
    await page.mouse.click(5, 5);
    await picker(page).waitFor({ state: "detached" });

    assert.equal(folderPosts().length, before);
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("a failed listing shows the server's message and keeps the dialog as it was", async () => {
    const { page, asked } = await home();
    await until(() => asked.length > 0, "the picker's first listing");
    await page.getByRole("button", { name: "Add Folder" }).click();
    await walkTo(picker(page), root);
    await until(async () => (await picker(page).locator(".picker-entry").count()) === 1, "the test folder's listing");
    await page.route("**/api/utils/dir_children", (route) =>
      route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ message: "Permission denied", from: "server" }) }),
    );
    await picker(page).locator(".picker-entry", { hasText: "photos" }).click();
    await toastShown(page, "Permission denied");
    assert.deepEqual((await picker(page).locator(".picker-entry").allInnerTexts()).map((n) => n.trim()), ["photos"]);
    assert.equal(await picker(page).locator(".picker-segment").last().innerText(), basename(root));
    await closePage(page);
  });
});

// The two-phase file edits on a real temp folder: a plan is previewed, shown with its count, then
// executed; conflicts appear in the plan, and a failure at execution lists the files.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { closeAllPages, closePage, startOrigin, startTesvani, until } from "./harness.mjs";
import { api, png } from "./library.mjs";
import { cardOf, homePage, viewPage, visit } from "./views.mjs";

let tesvani;
let origin;
let lib;
const rows = {};

before(async () => {
  tesvani = await startTesvani();
  origin = await startOrigin(tesvani.port);
  lib = join(tesvani.dir, "lib");
  mkdirSync(lib, { recursive: true });
  const names = ["A_1.jpg", "C_1.jpg", "IMG_1.jpg", "IMG_2.jpg", "IMG_IMG.jpg", "img-noext"];
  for (const [i, name] of names.entries()) {
    const path = join(lib, name);
    writeFileSync(path, png(40 + i, 30));
    await api(tesvani.port, "POST", "/api/images", {
      name,
      path,
      folder: lib,
      mime: "image/jpeg",
      file_hash: `edit${i}`,
      size: 100 + i,
      width: 40,
      height: 30,
      date_time: "2024-05-06T12:00:00Z",
    });
  }
  for (const row of await api(tesvani.port, "GET", "/api/images?limit=-1")) rows[row.name] = row;
  // A file outside the library that stands in the way of a planned name.
  writeFileSync(join(lib, "IMG_1-a.jpg"), "x");
});

after(async () => {
  await closeAllPages();
  await origin?.close();
  await tesvani?.stop();
});

const tile = (page, name) => page.locator(`.image-item[data-id="${rows[name].id}"]`);
const plan = (page) => page.$$eval("[data-testid=plan-table] tbody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
const paths = async () => (await api(tesvani.port, "GET", "/api/images?limit=-1&order_by=asc:path")).map((r) => r.name);

async function openRename(page, names) {
  await tile(page, names[0]).click();
  for (const name of names.slice(1)) await tile(page, name).click({ modifiers: ["Control"] });
  await tile(page, names[0]).click({ button: "right" });
  await page.getByRole("menuitem", { name: "Edit", exact: true }).hover();
  await page.getByRole("menuitem", { name: "Rename", exact: true }).click();
  await page.locator("[data-testid=file-rename]").waitFor();
}

describe("file rename", () => {
  test("a template plan keeps the extension, numbers around a taken name, and runs after its count is confirmed", async () => {
    const page = await homePage(origin);
    await tile(page, "IMG_2.jpg").waitFor();
    await openRename(page, ["IMG_1.jpg", "IMG_2.jpg"]);
    const confirm = page.getByRole("dialog").getByRole("button", { name: "Confirm" });
    // Nothing runs before a plan is shown.
    assert.equal(await confirm.isDisabled(), true);
    await page.getByLabel("template", { exact: true }).fill("{file_stem}-a");
    const before = origin.requests.length;
    await page.getByRole("dialog").getByRole("button", { name: "Preview" }).first().click();
    const sent = await until(() => origin.requests.slice(before).find((r) => r.path === "/api/utils/edit/files_rename"), "the preview request");
    const body = JSON.parse(sent.body);
    assert.equal(body.format, "{file_stem}-a.{ext}");
    assert.deepEqual(body.file_path_list.sort(), [rows["IMG_1.jpg"].path, rows["IMG_2.jpg"].path]);
    assert.equal(await page.getByLabel("template", { exact: true }).inputValue(), "{file_stem}-a.{ext}");
    await until(async () => (await plan(page)).some((r) => r[2] === "IMG_1-a_1.jpg"), "the plan");
    assert.deepEqual(await plan(page), [
      ["1", "IMG_1.jpg", "IMG_1-a_1.jpg"],
      ["2", "IMG_2.jpg", "IMG_2-a.jpg"],
    ]);
    // A changed template makes the shown plan stale.
    await page.getByLabel("template", { exact: true }).fill("{file_stem}-b");
    assert.equal(await confirm.isDisabled(), true);
    await page.getByLabel("template", { exact: true }).fill("{file_stem}-a.{ext}");
    await page.getByRole("dialog").getByRole("button", { name: "Preview" }).first().click();
    await until(async () => !(await confirm.isDisabled()), "a fresh plan");
    // The run is held at the server's door: the dialog shows it, and it goes on while the user
    // closes the dialog and moves to another page, where its outcome appears.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/api/utils/edit/exec", async (route) => {
      await held;
      await route.continue();
    });
    await confirm.click();
    const ask = page.getByRole("alertdialog");
    assert.match(await ask.innerText(), /2 of the 2 files will change\. Go on\?/);
    await ask.getByRole("button", { name: "OK" }).click();
    await page.getByTestId("edit-running").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Close", exact: true }).click();
    await visit(page, "/home/album");
    await page.locator("[data-testid=albums-page]").waitFor();
    release();
    await page.getByRole("alertdialog", { name: "Operation Success" }).waitFor();
    await until(async () => existsSync(join(lib, "IMG_1-a_1.jpg")) && existsSync(join(lib, "IMG_2-a.jpg")), "the files renamed");
    assert.ok(!existsSync(join(lib, "IMG_1.jpg")));
    await until(async () => (await paths()).includes("IMG_2-a.jpg"), "the rows follow");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("search and replace previews in the page; a file that fails at execution is listed", async () => {
    const page = await homePage(origin);
    await tile(page, "C_1.jpg").waitFor();
    await openRename(page, ["C_1.jpg"]);
    await page.getByLabel("search text").fill("C");
    await page.getByLabel("replace text").fill("D");
    const before = origin.requests.length;
    await page.getByRole("dialog").getByRole("button", { name: "Preview" }).last().click();
    assert.deepEqual(await plan(page), [["1", "C_1.jpg", "D_1.jpg"]]);
    assert.equal(origin.requests.slice(before).filter((r) => r.path.startsWith("/api/utils/edit")).length, 0);
    // The file goes away between the plan and its execution.
    unlinkSync(join(lib, "C_1.jpg"));
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    const failures = page.locator("[data-testid=edit-failures]");
    await failures.waitFor();
    assert.match(await failures.innerText(), new RegExp(`${rows["C_1.jpg"].path} → .*D_1\\.jpg`));
    assert.match(await failures.innerText(), /source does not exist/);
    // The dialog stays open for another try.
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    assert.equal(await page.locator("[data-testid=file-rename]").count(), 1);
    await closePage(page);
  });
});

describe("rename rules", () => {
  test("search and replace cases and the templates sent for a preview", async () => {
    const page = await homePage(origin);
    await tile(page, "img-noext").waitFor();
    await openRename(page, ["IMG_IMG.jpg", "img-noext"]);
    const setSwitch = async (label, on) => {
      const toggle = page.getByRole("switch", { name: label, exact: true });
      if ((await toggle.getAttribute("aria-checked")) !== String(on)) await toggle.click();
    };
    const cases = [
      { find: "IMG", replace: "P", all: false, ignore: false, mode: "normal", after: ["P_IMG.jpg", "img-noext"] },
      { find: "IMG", replace: "P", all: true, ignore: false, mode: "normal", after: ["P_P.jpg", "img-noext"] },
      { find: "img", replace: "P", all: true, ignore: true, mode: "normal", after: ["P_P.jpg", "P-noext"] },
      { find: "(\\w+)-(\\w+)", replace: "$2-$1", all: false, ignore: false, mode: "regex", after: ["IMG_IMG.jpg", "noext-img"] },
      { find: "([", replace: "x", all: false, ignore: false, mode: "regex", after: ["IMG_IMG.jpg", "img-noext"] },
      { find: "", replace: "x", all: true, ignore: false, mode: "normal", after: ["IMG_IMG.jpg", "img-noext"] },
    ];
    for (const c of cases) {
      await page.getByLabel("search text").fill(c.find);
      await page.getByLabel("replace text").fill(c.replace);
      await setSwitch("match all", c.all);
      await setSwitch("ignore case", c.ignore);
      await page.getByLabel("replace mode").selectOption(c.mode);
      await page.getByRole("dialog").getByRole("button", { name: "Preview" }).last().click();
      const shown = (await plan(page)).map((r) => r[2]).sort();
      assert.deepEqual(shown, [...c.after].sort(), JSON.stringify(c));
    }
    const templates = [
      ["{year}", "{year}.{ext}"],
      ["{filename}", "{filename}"],
      ["{file_stem}.jpg", "{file_stem}.jpg"],
    ];
    for (const [typed, sent] of templates) {
      await page.getByLabel("template", { exact: true }).fill(typed);
      const before = origin.requests.length;
      await page.getByRole("dialog").getByRole("button", { name: "Preview" }).first().click();
      const request = await until(() => origin.requests.slice(before).find((r) => r.path === "/api/utils/edit/files_rename"), "the preview");
      assert.equal(JSON.parse(request.body).format, sent);
    }
    await closePage(page);
  });
});

describe("album to folder", () => {
  test("the album's photos are copied into the chosen folder after the plan", async () => {
    const out = join(tesvani.dir, "out");
    mkdirSync(out, { recursive: true });
    await api(tesvani.port, "POST", "/api/virtual_directories", { name: "Keep", parent_id: 0 });
    const keep = (await api(tesvani.port, "GET", "/api/virtual_directories")).find((a) => a.name === "Keep");
    await api(tesvani.port, "POST", "/api/virtual_files/dir", { id: [rows["A_1.jpg"].id], dir_id: keep.id });
    const page = await viewPage(origin, "/home/album", "[data-testid=albums-page]");
    // The library folder picker shows the library's trees, read with files left in.
    let treeQuery;
    await page.route("**/api/folders?*", (route) => route.fulfill({ json: [{ id: 7, name: "out", path: out }] }));
    await page.route("**/api/utils/dir_trees", (route) => {
      treeQuery = JSON.parse(route.request().postData() ?? "{}");
      return route.fulfill({ json: [{ id: 0, level: 0, path: out, name: "out", children: [] }] });
    });
    await cardOf(page, "Keep").locator("[aria-label=menu]").click();
    await page.getByRole("menuitem", { name: "File edit", exact: true }).hover();
    await page.getByRole("menuitem", { name: "Copy to folder", exact: true }).click();
    const picker = page.getByRole("dialog", { name: "Please select a folder" });
    await picker.locator(".tree-name", { hasText: "out" }).click();
    assert.deepEqual(treeQuery, { path: [out], filter_files: false, force: false });
    await picker.getByRole("button", { name: "Confirm" }).click();
    const dialog = page.locator("[data-testid=folder-operation]");
    await dialog.waitFor();
    assert.equal(await dialog.getByLabel("operation").inputValue(), "copy");
    assert.equal(await dialog.getByLabel("operation").isDisabled(), true);
    await until(async () => (await plan(page)).length === 1, "the first plan");
    const [[from, to]] = await plan(page);
    assert.equal(from, rows["A_1.jpg"].path);
    assert.equal(to, join(out, "A_1.jpg"));
    // A template preview keeps the chosen folder as the target.
    const before = origin.requests.length;
    await dialog.getByLabel("template", { exact: true }).fill("{year}/{filename}");
    await page.getByRole("dialog").getByRole("button", { name: "Preview" }).click();
    const sent = await until(() => origin.requests.slice(before).find((r) => r.path === "/api/utils/edit/album"), "the album preview");
    assert.equal(JSON.parse(sent.body).to, out);
    assert.equal(JSON.parse(sent.body).id, keep.id);
    await until(async () => (await plan(page))[0]?.[1] === join(out, "2024", "A_1.jpg"), "the templated plan");
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await until(() => existsSync(join(out, "2024", "A_1.jpg")), "the copy written");
    assert.ok(existsSync(join(lib, "A_1.jpg")), "a copy keeps the source");
    await until(async () => (await dialog.count()) === 0, "the dialog closed");
    await closePage(page);
  });
});

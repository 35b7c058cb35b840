// The preferences dialog against a real instance: every tab's settings reach the stored
// "config" entry in the form the server reads, survive a restart, and show again.
import assert from "node:assert/strict";
import { isDeepStrictEqual as same } from "node:util";
import { describe, test } from "node:test";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { closePage, openPage, suiteInstance, until } from "./harness.mjs";
import { api } from "./library.mjs";

const suite = suiteInstance();

const stored = async () => (await api(suite.tesvani.port, "GET", "/api/kv/key/config")).value;
async function settled(probe, what) {
  let last;
  try {
    await until(async () => probe((last = await stored().catch(() => ({})))), what);
  } catch (error) {
    throw new Error(`${error.message}; stored: ${JSON.stringify(last)}`);
  }
}

async function openPreferences(options) {
  const page = await openPage("about:blank", options);
  await options?.prepare?.(page);
  await page.goto(`${suite.origin.url}/home/all`);
  await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: "Settings" }).click();
  await page.locator(".preferences").waitFor();
  return page;
}

const dialog = (page, title) => page.getByRole("dialog", { name: title });
const tab = (page, name) => page.locator(".preferences").getByRole("tab", { name }).click();
const ok = (page, title) => dialog(page, title).getByRole("button", { name: "OK" }).click();
const noticeOk = (page) => page.locator(".notice-box").getByRole("button", { name: "OK" }).click();

describe("preferences", () => {
  test("scan settings: minimum size, formats and ignore rules of each kind", async () => {
    const page = await openPreferences();
    for (const [typed, want] of [["32", 64], ["200", 200], [null, undefined]]) {
      await page.getByRole("button", { name: "edit-size" }).click();
      if (typed !== null) await page.getByTestId("size-input").fill(typed);
      await ok(page, "Image Filter");
      await settled((c) => c.scan_option && c.scan_option.image_size_min === want, `size ${want}`);
    }
    // Without a stored size the row shows the minimum the indexer applies.
    assert.match(await page.getByTestId("pref-size").innerText(), /≥ 144 px/);

    await page.getByRole("button", { name: "edit-formats" }).click();
    const formats = dialog(page, "Image Format");
    // Every format the indexer reads is offered, those read only once enabled among them.
    for (const name of ["HEIC", "HEIF", "TIF", "TIFF", "AVIF", "NEF"]) assert.equal(await formats.locator(".pref-format-group").getByRole("button", { name, exact: true }).count(), 1, name);
    // The defaults in force show selected: the web formats read by default and every raw one.
    const pressed = async () => {
      const out = [];
      for (const chip of await formats.locator(".pref-format-group .pref-chip").all()) if ((await chip.getAttribute("aria-pressed")) === "true") out.push(await chip.innerText());
      return out;
    };
    const rawFormats = await formats.locator(".pref-format-group").nth(1).locator(".pref-chip").allInnerTexts();
    assert.deepEqual(await pressed(), ["JPEG", "JPG", "PNG", "GIF", "WEBP", "AVIF", ...rawFormats]);
    // "Select All" on the web row adds that row's formats and keeps the raw ones; what the
    // editor showed is what is stored.
    await formats.locator(".pref-format-group").first().getByRole("button", { name: "Select All" }).click();
    const shown = await pressed();
    assert.deepEqual(shown, ["JPEG", "JPG", "PNG", "GIF", "WEBP", "AVIF", "HEIC", "HEIF", "TIF", "TIFF", ...rawFormats]);
    await ok(page, "Image Format");
    await settled((c) => same(c.scan_option?.image_formats, shown), "every web format and the raw ones");
    assert.match(await page.getByTestId("pref-formats").innerText(), /WEB: JPEG, JPG, PNG, GIF, WEBP, AVIF, HEIC, HEIF, TIF, TIFF\s+RAW: 3FR, ARW/);
    await page.getByRole("button", { name: "edit-formats" }).click();
    assert.deepEqual(await pressed(), shown);
    for (const row of [0, 1]) await formats.locator(".pref-format-group").nth(row).getByRole("button", { name: "Deselect All" }).click();
    assert.deepEqual(await pressed(), []);
    await formats.locator(".pref-format-group").getByRole("button", { name: "PNG", exact: true }).click();
    await formats.locator(".pref-format-group").getByRole("button", { name: "JPG", exact: true }).click();
    await ok(page, "Image Format");
    await settled((c) => same(c.scan_option?.image_formats, ["JPG", "PNG"]), "two formats in the offered order");
    assert.match(await page.getByTestId("pref-formats").innerText(), /WEB: JPG, PNG\s+RAW:\s*$/);
    // Deselecting everything removes the key; the summary then lists the formats read by default.
    await page.getByRole("button", { name: "edit-formats" }).click();
    await formats.getByRole("button", { name: "JPG", exact: true }).first().click();
    await formats.getByRole("button", { name: "PNG", exact: true }).first().click();
    await ok(page, "Image Format");
    await settled((c) => c.scan_option && !("image_formats" in c.scan_option), "no formats key");
    assert.match(await page.getByTestId("pref-formats").innerText(), /WEB: JPEG, JPG, PNG, GIF, WEBP, AVIF\s+RAW: 3FR/);

    await page.getByRole("button", { name: "edit-ignore" }).click();
    const rules = dialog(page, "Edit Ignore List");
    for (const [content, kind] of [["skip-me", "None"], ["*/drafts/*", "Glob"], ["(", "Regex"], ["^.*/tmp-[0-9]+\\.png$", "Regex"]]) {
      await page.getByTestId("rule-input").fill(content);
      await page.getByTestId("rule-kind").selectOption(kind);
      await rules.getByRole("button", { name: "Add", exact: true }).click();
    }
    // The invalid regular expression was not added and stays in the field.
    assert.equal(await page.getByTestId("ignore-rule").count(), 3);
    await ok(page, "Edit Ignore List");
    await settled(
      (c) =>
        same(c.scan_option?.ignore, [
          { content: "skip-me", kind: "None" },
          { content: "*/drafts/*", kind: "Glob" },
          { content: "^.*/tmp-[0-9]+\\.png$", kind: "Regex" },
        ]),
      "three rules as the server reads them",
    );
    assert.match(await page.getByTestId("pref-ignore").innerText(), /x 3/);
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("index, editor, system and AI settings are stored as they are set", async () => {
    const page = await openPreferences();
    await tab(page, "Index");
    for (const name of ["auto_refresh_index", "auto_delete_missing", "auto_resume_index"]) await page.getByRole("switch", { name }).click();
    await settled((c) => c.auto_refresh_index === true && c.auto_delete_missing === true && c.auto_resume_index === true, "three switches");

    // OK without moving a slider stores nothing; a moved slider stores all three fractions.
    const thresholdWrites = () =>
      suite.origin.requests.filter((r) => ["POST", "PUT"].includes(r.method) && r.path.startsWith("/api/kv") && r.body.includes("clustering_option"));
    const sent = thresholdWrites().length;
    await page.getByRole("button", { name: "Configure" }).click();
    await noticeOk(page);
    await page.locator(".notice-box").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Configure" }).click();
    await page.getByTestId("threshold-0").locator("input").focus();
    await page.keyboard.press("ArrowRight");
    await noticeOk(page);
    await settled((c) => same(c.clustering_option, { group_threshold: 0.71, group_same_threshold: 0.98, face_threshold: 0.72 }), "thresholds");
    // Only the moved slider's OK wrote thresholds; the first OK, before it, wrote none.
    assert.equal(thresholdWrites().length, sent + 1);

    await tab(page, "Editor");
    await page.getByTestId("opener-image_viewer").locator("input").fill("/opt/apps/viewer.exe");
    await page.getByTestId("opener-image_editor").locator("input").fill("/usr/bin/gimp");
    await settled(
      (c) =>
        same(c.opener, [
          { path: "/opt/apps/viewer.exe", name: "viewer", type: "image_viewer" },
          { path: "/usr/bin/gimp", name: "gimp", type: "image_editor" },
        ]),
      "both openers",
    );

    await tab(page, "System");
    assert.equal(await page.getByRole("switch", { name: "auto_update" }).getAttribute("aria-checked"), "true");
    await page.getByRole("switch", { name: "auto_update" }).click();
    await settled((c) => c.auto_update === false, "auto update off");
    // Shared albums stay off public addresses until the user says otherwise.
    assert.equal(await page.getByRole("switch", { name: "share_on_public_addresses" }).getAttribute("aria-checked"), "false");
    await page.getByRole("switch", { name: "share_on_public_addresses" }).click();
    await settled((c) => c.share_on_public_addresses === true, "public sharing on");
    if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "preferences-system.png") });

    await tab(page, "AI Config");
    await page.getByRole("button", { name: "Configure" }).first().click();
    await page.getByTestId("bbox-square").check();
    await noticeOk(page);
    await settled((c) => c.face?.bbox_square === true && c.face?.bbox_scale === 1, "face crop settings");
    await page.getByRole("button", { name: "Configure" }).nth(1).click();
    await page.getByTestId("radio-device").getByLabel("GPU").check();
    await page.getByTestId("radio-processing_mode").getByLabel("Parallel Processing").check();
    await noticeOk(page);
    await settled((c) => same(c.inference, { device: "gpu", processing_mode: "parallel" }), "inference");
    await page.locator(".notice-info").waitFor();
    assert.match(await page.locator(".notice-info").innerText(), /restart the application/);
    await noticeOk(page);
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("the settings survive a restart and show again", async () => {
    const before = await stored();
    await suite.tesvani.restart();
    assert.deepEqual(await stored(), before);
    const page = await openPreferences();
    assert.match(await page.getByTestId("pref-ignore").innerText(), /x 3/);
    await tab(page, "Index");
    for (const name of ["auto_refresh_index", "auto_delete_missing", "auto_resume_index"]) {
      assert.equal(await page.getByRole("switch", { name }).getAttribute("aria-checked"), "true", name);
    }
    await tab(page, "Editor");
    assert.equal(await page.getByTestId("opener-image_viewer").locator("input").inputValue(), "/opt/apps/viewer.exe");
    await tab(page, "System");
    assert.equal(await page.getByRole("switch", { name: "share_on_public_addresses" }).getAttribute("aria-checked"), "true");
    await closePage(page);
  });

  test("rules stored as numbers by older versions show by kind and are written back as texts", async () => {
    const legacy = { scan_option: { ignore: [{ content: "a", kind: 0 }, { content: "*.gif", kind: 1 }, { content: "b+", kind: 2 }] } };
    const prepare = (page) =>
      page.route(
        (url) => url.pathname === "/api/kv" && url.searchParams.get("key") === "config",
        (route) =>
          route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify([{ id: 1, key: "config", value: legacy, status: 0, created_at: "" }]) }),
      );
    const page = await openPreferences({ prepare });
    await page.getByRole("button", { name: "edit-ignore" }).click();
    const shown = await page.getByTestId("ignore-rule").allInnerTexts();
    assert.deepEqual(shown.map((line) => line.replace(/\s+/g, " ").trim()), ["a Include", "*.gif Wildcard", "b+ Regex"]);
    const posted = page.waitForRequest((r) => r.url().endsWith("/api/kv") && r.method() === "POST");
    await ok(page, "Edit Ignore List");
    const body = JSON.parse((await posted).postData());
    assert.deepEqual(body.value.scan_option.ignore, [
      { content: "a", kind: "None" },
      { content: "*.gif", kind: "Glob" },
      { content: "b+", kind: "Regex" },
    ]);
    await closePage(page);
  });

  test("the server refuses a settings document it cannot read and keeps the stored one", async () => {
    const before = await stored();
    const answer = await fetch(`http://127.0.0.1:${suite.tesvani.port}/api/kv`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ id: 0, key: "config", value: { scan_option: { ignore: [{ content: "x", kind: 1 }] } }, status: 0, created_at: "" }),
    });
    assert.ok(!answer.ok, `status ${answer.status}`);
    assert.deepEqual(await stored(), before);
  });

  test("settings changed in quick succession are stored as last changed, however the writes travel", async () => {
    // The first settings write is held back, as a busy server may answer it after the second.
    let held = 0;
    let answered = 0;
    const prepare = async (page) => {
      page.on("requestfinished", (request) => {
        if (request.method() === "POST" && new URL(request.url()).pathname === "/api/kv") answered++;
      });
      await page.route(
        (url) => url.pathname === "/api/kv",
        async (route) => {
          if (route.request().method() === "POST" && held++ === 0) await new Promise((done) => setTimeout(done, 1500));
          await route.continue();
        },
      );
    };
    const page = await openPreferences({ prepare });
    await tab(page, "Editor");
    await page.getByTestId("opener-image_viewer").locator("input").fill("/opt/apps/second.exe");
    await page.getByTestId("opener-image_editor").locator("input").fill("/usr/bin/krita");
    await settled(
      (c) =>
        answered >= 2 &&
        same(c.opener?.map((e) => e.path), ["/opt/apps/second.exe", "/usr/bin/krita"]),
      "both openers after the held write",
    );
    assert.equal(await page.getByTestId("opener-image_editor").locator("input").inputValue(), "/usr/bin/krita");
    await closePage(page);
  });

  test("the index tab lists the refused photos and tries them again", async () => {
    // What a run whose analysis of a photo ended the program leaves; read at the next start.
    const folder = join(suite.tesvani.dir, "data", "analysis");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "refused"), "/photos/broken-one.jpg\n");
    await suite.tesvani.restart();
    const page = await openPreferences();
    await tab(page, "Index");
    const row = page.getByTestId("refused-photos");
    await row.waitFor();
    assert.match(await row.innerText(), /1 photos are left out because their analysis ended the program[\s\S]*\/photos\/broken-one\.jpg/);
    if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "preferences-refused.png") });
    await row.getByRole("button", { name: "Try again" }).click();
    await row.waitFor({ state: "detached" });
    assert.deepEqual(await api(suite.tesvani.port, "GET", "/api/utils/refused"), { paths: [] });
    await closePage(page);
  });
});

// The photo grid on the all-photos page against a real instance with a seeded library:
// every photo reachable through the virtual window, selection rules, the context menu's routes
// and the viewer with face boxes.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { closeAllPages, closePage, openPage, startOrigin, startTesvani, toasts, toastShown, until } from "./harness.mjs";
import { api, png, seedPhotos, servePictures } from "./library.mjs";

const COUNT = 60;
let tesvani;
let origin;
let photos;

before(async () => {
  tesvani = await startTesvani();
  origin = await startOrigin(tesvani.port);
  // Photo 7 carries a camera's focal length of 24005/421 mm, stored as the quotient.
  const extra = (i) => (i === 4 ? { faces: 2, quality: -0.456 } : i === 7 ? { exif: { focal_length: 57.019002375296914, f_number: 1.8 } } : {});
  photos = await seedPhotos(tesvani.port, COUNT, extra);
  const face = (n, box) => ({ path: "", features: [0.1 * n, 0.2], b_box: box, file_hash: photos[4].file_hash, face_hash: `face${n}`, rgba_hash: "", person_id: null });
  await api(tesvani.port, "POST", "/api/faces", face(1, { x1: 40, y1: 30, x2: 140, y2: 130, confidence: 0.9876 }));
  await api(tesvani.port, "POST", "/api/faces", face(2, { x1: 220, y1: 60, x2: 300, y2: 160, confidence: 0.5 }));
});

after(async () => {
  await closeAllPages();
  await origin?.close();
  await tesvani?.stop();
});

async function allPage() {
  const page = await openPage("about:blank");
  await servePictures(page);
  await page.goto(`${origin.url}/home/all`);
  await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
  await page.locator(".image-item").first().waitFor();
  return page;
}

const selectedIndices = (page) => page.$$eval(".image-item.selected", (els) => els.map((e) => Number(e.dataset.index)).sort((a, b) => a - b));
const tile = (page, i) => page.locator(`.image-item[data-index="${i}"]`);
/** The grid scrolls a pixel a frame until `window.__scrolling` is set to false. */
async function keepScrolling(page) {
  await page.$eval("[data-testid=photo-grid]", (el) => {
    const step = () => {
      if (window.__scrolling === false) return;
      el.scrollTop += el.scrollTop > 200 ? -1 : 1;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  await until(() => page.$eval("[data-testid=photo-grid]", (el) => el.classList.contains("scrolling")), "the grid scrolling");
}

async function clickWith(page, key, i) {
  if (key) await page.keyboard.down(key);
  await tile(page, i).click();
  if (key) await page.keyboard.up(key);
}

describe("all photos", () => {
  test("the grid renders a window of rows and reaches every photo by scrolling, in path order", async () => {
    const page = await allPage();
    assert.equal(await page.locator("[data-testid=pager]").innerText(), `(${COUNT})`);
    const firstWindow = await page.locator(".image-item").count();
    assert.ok(firstWindow < COUNT, `only the rows in view are rendered (${firstWindow})`);
    const seen = new Map();
    const lastRendered = async () => Math.max(...(await page.$$eval(".image-item", (els) => els.map((e) => Number(e.dataset.index)))));
    for (let step = 0; step < 40; step++) {
      for (const [index, name] of await page.$$eval(".image-item", (els) => els.map((e) => [Number(e.dataset.index), e.querySelector(".image-name").textContent]))) seen.set(index, name);
      const shown = await lastRendered();
      const done = await page.$eval("[data-testid=photo-grid]", (el) => {
        const end = el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
        el.scrollTop += el.clientHeight * 0.8;
        return end;
      });
      if (done) break;
      // The rows the scroll brings into view, however long a busy machine takes to draw them.
      await until(async () => {
        const last = await lastRendered();
        return last > shown || last === COUNT - 1;
      }, "the rows below rendered");
    }
    assert.equal(seen.size, COUNT);
    assert.deepEqual([...seen.keys()].sort((a, b) => a - b).map((i) => seen.get(i)), photos.map((p) => p.name));
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("a tile the scroll hands to another photo shows that photo alone: name, picture, marks, selection, focus", async () => {
    const page = await allPage();
    // A narrow window holds few tiles a row, so that rows leave the window and others enter.
    await page.setViewportSize({ width: 720, height: 600 });
    await clickWith(page, null, 4);
    assert.ok(await tile(page, 4).evaluate((el) => document.activeElement === el), "the pressed tile has the focus");
    const shown = () =>
      page.$$eval(".image-item", (els) =>
        els.map((e) => {
          const img = e.querySelector("img");
          const pathOf = (url) => (url ? new URL(url, location.href).searchParams.get("path") : null);
          return {
            index: Number(e.dataset.index),
            name: e.querySelector(".image-name").textContent,
            src: pathOf(img.getAttribute("src")),
            // The picture drawn: none yet, or the photo's own (never the one the tile showed before).
            drawn: pathOf(img.currentSrc),
            blur: e.querySelectorAll(".image-blur").length,
            selected: e.classList.contains("selected"),
            focused: document.activeElement === e,
          };
        }),
      );
    const check = async (where) => {
      const tiles = await shown();
      for (const t of tiles) {
        const photo = photos[t.index];
        assert.deepEqual(
          { name: t.name, src: t.src, drawn: t.drawn ?? photo.path, blur: t.blur, selected: t.selected, focused: t.focused },
          { name: photo.name, src: photo.path, drawn: photo.path, blur: t.index === 4 ? 1 : 0, selected: t.index === 4, focused: false },
          `${where}: tile ${t.index}`,
        );
      }
      return tiles.map((t) => t.index);
    };
    const scrollTo = (fraction) => page.$eval("[data-testid=photo-grid]", (el, f) => (el.scrollTop = f * (el.scrollHeight - el.clientHeight)), fraction);
    const rendered = (has) => until(async () => (await shown()).some((t) => t.index === has) && (await shown()), `tile ${has} rendered`);
    // A row at a time, as a wheel scrolls, then to the end and back to the top.
    for (let f = 0.1; f < 1; f += 0.1) {
      await scrollTo(f);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
    await scrollTo(1);
    await rendered(COUNT - 1);
    const atEnd = await check("at the end");
    assert.ok(!atEnd.includes(4), `the first rows left the window (${atEnd})`);
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("image-item") ?? false), false, "no tile of another photo took the focus");
    await scrollTo(0);
    await rendered(4);
    await check("back at the top");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("blurred photos carry the blur mark with the absolute quality", async () => {
    const page = await allPage();
    assert.equal(await tile(page, 4).locator(".image-blur").getAttribute("title"), "Image Blur: 0.46");
    assert.equal(await tile(page, 3).locator(".image-blur").count(), 0);
    await closePage(page);
  });
});

describe("selection", () => {
  test("plain, Ctrl and Shift clicks follow the selection rules; the empty area clears", async () => {
    const page = await allPage();
    // Shift with nothing selected selects only the clicked tile.
    await clickWith(page, "Shift", 5);
    assert.deepEqual(await selectedIndices(page), [5]);
    await clickWith(page, null, 2);
    await clickWith(page, "Control", 6);
    // Ctrl on a selected tile keeps it and moves it last: 6 is now the first selected.
    await clickWith(page, "Control", 2);
    assert.deepEqual(await selectedIndices(page), [2, 6]);
    assert.match(await page.locator(".status-bar").innerText(), /Current selection: 2/);
    // Shift: the range from the first selected tile, which stays first.
    await clickWith(page, "Shift", 8);
    assert.deepEqual(await selectedIndices(page), [6, 7, 8]);
    await clickWith(page, "Shift", 3);
    assert.deepEqual(await selectedIndices(page), [3, 4, 5, 6]);
    // Ctrl+A selects every photo of the page, again unselects them.
    await page.keyboard.down("Control");
    await page.keyboard.press("a");
    await page.keyboard.up("Control");
    await until(async () => (await page.locator(".status-bar").innerText()).includes(`Current selection: ${COUNT}`), "all selected");
    await page.keyboard.down("Control");
    await page.keyboard.press("a");
    await page.keyboard.up("Control");
    await until(async () => (await selectedIndices(page)).length === 0, "none selected");
    await clickWith(page, null, 1);
    const grid = await page.locator("[data-testid=photo-grid]").boundingBox();
    await page.mouse.click(grid.x + grid.width - 3, grid.y + grid.height - 3);
    assert.deepEqual(await selectedIndices(page), []);
    await closePage(page);
  });

  test("a wheel scroll under a resting pointer leaves the tile there clickable once the scroll rests", async () => {
    const page = await allPage();
    const grid = await page.locator("[data-testid=photo-grid]").boundingBox();
    const [x, y] = [grid.x + 60, grid.y + 60];
    await page.mouse.move(x, y);
    await page.mouse.wheel(0, 500);
    await until(() => page.$eval("[data-testid=photo-grid]", (el) => el.scrollTop > 0), "the grid scrolled");
    // While it scrolls the tiles take no pointer; once it rests the point finds a tile again.
    const index = await until(() => page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest(".image-item")?.getAttribute("data-index"), [x, y]), "a tile under the pointer");
    assert.ok(Number(index) > 0, `a tile further down (${index})`);
    await page.mouse.down();
    await page.mouse.up();
    assert.deepEqual(await selectedIndices(page), [Number(index)]);
    if (process.env.TESVANI_SCREENSHOTS) await page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, "photos-after-wheel.png") });
    await closePage(page);
  });

  test("a click that lands while the grid scrolls selects the tile under it alone", async () => {
    const page = await allPage();
    await clickWith(page, null, 2);
    await keepScrolling(page);
    const grid = await page.locator("[data-testid=photo-grid]").boundingBox();
    await page.mouse.click(grid.x + 60, grid.y + 60);
    await page.evaluate(() => (window.__scrolling = false));
    const selected = await selectedIndices(page);
    assert.equal(selected.length, 1);
    assert.notEqual(selected[0], 2);
    await closePage(page);
  });

  test("a right-click while the grid scrolls opens the menu of the tile under it", async () => {
    const page = await allPage();
    await keepScrolling(page);
    const grid = await page.locator("[data-testid=photo-grid]").boundingBox();
    await page.mouse.click(grid.x + 60, grid.y + 60, { button: "right" });
    await page.evaluate(() => (window.__scrolling = false));
    await page.locator(".ctx-host > .ctx-menu").waitFor();
    assert.equal((await selectedIndices(page)).length, 1);
    await page.keyboard.press("Escape");
    await closePage(page);
  });

  test("a right-click keeps a multiple selection it lands in and replaces one it misses", async () => {
    const page = await allPage();
    await clickWith(page, null, 1);
    await clickWith(page, "Shift", 3);
    await tile(page, 2).click({ button: "right" });
    assert.deepEqual(await selectedIndices(page), [1, 2, 3]);
    await page.keyboard.press("Escape");
    await tile(page, 8).click({ button: "right" });
    assert.deepEqual(await selectedIndices(page), [8]);
    await closePage(page);
  });
});

describe("context menu", () => {
  test("move to trash posts the selected ids, the page reloads without them, and a restore brings them back", async () => {
    const page = await allPage();
    await clickWith(page, null, 10);
    await clickWith(page, "Control", 12);
    await tile(page, 12).click({ button: "right" });
    const before = origin.requests.length;
    await page.getByRole("menuitem", { name: "Move to trash" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    const posted = await until(() => origin.requests.slice(before).find((r) => r.method === "POST" && r.path === "/api/images/disable"), "POST /api/images/disable");
    const ids = [photos[10].id, photos[12].id];
    try {
      assert.deepEqual(JSON.parse(posted.body), { id: ids });
      await until(async () => (await page.locator("[data-testid=pager]").innerText()) === `(${COUNT - 2})`, "the count without them");
      await until(async () => (await page.locator(`.image-item[data-id="${ids[0]}"], .image-item[data-id="${ids[1]}"]`).count()) === 0, "the list without them");
    } finally {
      // The restore (the trash page's action) brings them back for the other tests too.
      for (const id of ids) await fetch(`http://127.0.0.1:${tesvani.port}/api/images/${id}`, { method: "HEAD" });
    }
    await page.reload();
    await until(async () => (await page.locator("[data-testid=pager]").innerText().catch(() => "")) === `(${COUNT})`, "the restored count");
    await page.locator(`.image-item[data-id="${ids[0]}"]`).waitFor();
    await closePage(page);
  });

  test("entries navigate to their routes; the same-folder entry is disabled for the current folder", async () => {
    const page = await allPage();
    const open = async (i, ...path) => {
      await tile(page, i).click({ button: "right" });
      for (const name of path) await page.getByRole("menuitem", { name, exact: true }).last().hover();
      await page.getByRole("menuitem", { name: path.at(-1), exact: true }).last().click();
    };
    await open(3, "Find similar", "Similar group");
    await page.waitForURL(new RegExp(`/home/search/image/${photos[3].file_hash}$`));
    await page.goBack();
    await page.locator(".image-item").first().waitFor();
    await open(3, "Same time", "Same month");
    await page.waitForURL(/\/home\/timeline\?type=month&datetime=/);
    await page.goBack();
    await page.locator(".image-item").first().waitFor();
    // The folder search lists the folder's photos and makes it current, so its entry is off there.
    await open(3, "Same folder");
    await page.waitForURL(/\/home\/search\/folder\/\?path=%2Flibrary%2Ffirst$/);
    await until(async () => (await page.getByTestId("search-title").innerText()).endsWith(`(${COUNT / 2})`), "the folder's photos");
    assert.equal(await page.getByTestId("folder-badge").count(), 0);
    await tile(page, 0).click({ button: "right" });
    assert.equal(await page.getByRole("menuitem", { name: "Same folder", exact: true }).getAttribute("aria-disabled"), "true");
    await closePage(page);
  });

  test("copying the file path of three selected photos copies three lines", async () => {
    const page = await allPage();
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: origin.url });
    await clickWith(page, null, 0);
    await clickWith(page, "Shift", 2);
    await tile(page, 1).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Copy", exact: true }).hover();
    await page.getByTestId("copy-path").click();
    const text = await until(() => page.evaluate(() => navigator.clipboard.readText()), "the clipboard");
    assert.deepEqual(text.split("\n"), photos.slice(0, 3).map((p) => p.path));
    await closePage(page);
  });
});

describe("viewer", () => {
  test("opens on a double-click, steps with the arrow keys and closes with Escape", async () => {
    const page = await allPage();
    await tile(page, 2).dblclick();
    const viewer = page.getByTestId("viewer");
    await viewer.waitFor();
    assert.equal(await viewer.locator(".viewer-name").innerText(), photos[2].name);
    // A photo without faces shows no face count (no bare "0").
    assert.equal(await viewer.locator(".viewer-face-count").count(), 0);
    // The status bar gives sizes in the same units as the photo info: photo 2 has 1,002 bytes.
    assert.match(await page.locator(".status-bar").innerText(), /1\.00 kB/);
    await page.keyboard.press("ArrowRight");
    await until(async () => (await viewer.locator(".viewer-name").innerText()) === photos[3].name, "the next photo");
    assert.deepEqual(await selectedIndices(page), [3]);
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await until(async () => (await viewer.locator(".viewer-name").innerText()) === photos[1].name, "two back");
    // A dialog over the viewer takes Escape and the arrows first; the viewer closes next.
    await viewer.getByRole("button", { name: "Photo info" }).click();
    const info = page.getByRole("dialog", { name: "Photo info" });
    await info.waitFor();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Escape");
    await info.waitFor({ state: "detached" });
    assert.equal(await viewer.locator(".viewer-name").innerText(), photos[1].name);
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    await closePage(page);
  });

  test("the Exif information gives the focal length as cameras write it", async () => {
    const page = await allPage();
    await tile(page, 7).dblclick();
    const viewer = page.getByTestId("viewer");
    await viewer.waitFor();
    await viewer.getByRole("button", { name: "Exif information" }).click();
    const view = page.getByTestId("exif-view");
    await view.waitFor();
    const text = await view.innerText();
    assert.match(text, /57mm/);
    assert.doesNotMatch(text, /57\.0/);
    assert.match(text, /f\/1\.8/);
    await closePage(page);
  });

  test("shows the photo's faces in the strip and outlines them at their boxes", async () => {
    const page = await allPage();
    await tile(page, 4).dblclick();
    const viewer = page.getByTestId("viewer");
    await until(async () => (await viewer.locator("[data-testid=face-box]").count()) === 2, "two face boxes");
    assert.equal(await viewer.locator(".viewer-face-count").innerText(), "2 faces");
    const titles = await viewer.locator(".viewer-face").evaluateAll((els) => els.map((e) => e.title));
    assert.deepEqual(titles.map((t) => t.replace(/^\(\d\/2\) /, "")).sort(), ["50.00%", "98.76%"]);
    assert.deepEqual(titles.map((t) => t.slice(0, 5)), ["(1/2)", "(2/2)"]);
    const picture = await viewer.locator(".viewer-frame img").boundingBox();
    // The picture is shown at its natural 400 x 300, so the boxes sit at their source pixels.
    assert.equal(Math.round(picture.width), 400);
    const boxes = (await viewer.locator("[data-testid=face-box]").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON())))
      .map((b) => [b.x - picture.x, b.y - picture.y, b.width, b.height].map(Math.round))
      .sort((a, b) => a[0] - b[0]);
    assert.deepEqual(boxes, [
      [40, 30, 100, 100],
      [220, 60, 80, 100],
    ]);
    // A click on a face in the strip highlights its box.
    await viewer.locator(".viewer-face").first().click();
    await until(async () => (await viewer.locator("[data-testid=face-box].chosen").count()) === 1, "the chosen box");
    await closePage(page);
  });

  test("photo information shows name, resolution, decimal size and path", async () => {
    const page = await allPage();
    await tile(page, 7).dblclick();
    await page.getByRole("button", { name: "Photo info" }).click();
    const info = await page.getByTestId("photo-info").innerText();
    for (const text of [photos[7].name, "400 x 300", "1.01 kB", photos[7].path]) assert.ok(info.includes(text), `${text} in ${info}`);
    await closePage(page);
  });
});

describe("metadata editor", () => {
  test("keeps southern and western coordinates, clamps to the symmetric ranges and sends only the fields set", async () => {
    const page = await allPage();
    await clickWith(page, null, 5);
    await tile(page, 5).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Edit", exact: true }).hover();
    await page.getByRole("menuitem", { name: "Edit metadata" }).click();
    const editor = page.getByTestId("exif-editor");
    const cases = [
      ["latitude", "-33.9", "-33.9"],
      ["latitude", "-95", "-90"],
      ["latitude", "91.5", "90"],
      ["latitude", "north", ""],
      ["longitude", "200", "180"],
      ["longitude", "-200", "-180"],
      ["longitude", "-70.25", "-70.25"],
      ["latitude", "-33.9", "-33.9"],
    ];
    for (const [field, typed, kept] of cases) {
      await editor.getByLabel(field, { exact: true }).fill(typed);
      assert.equal(await editor.getByLabel(field, { exact: true }).inputValue(), kept, `${field} ${typed}`);
    }
    // The star equal to the rating lowers it by one; two stars give 25 percent.
    await editor.getByRole("button", { name: "star 2" }).click();
    assert.equal(await editor.locator(".exif-star.on").count(), 2);
    await editor.getByRole("button", { name: "star 2" }).click();
    assert.equal(await editor.locator(".exif-star.on").count(), 1);
    await editor.getByRole("button", { name: "star 2" }).click();
    await editor.getByLabel("title", { exact: true }).fill("  Cape Point ");
    const before = origin.requests.length;
    await page.getByRole("button", { name: "Submit" }).click();
    const posted = await until(() => origin.requests.slice(before).find((r) => r.method === "POST" && r.path === "/api/images/exif/id"), "POST /api/images/exif/id");
    assert.deepEqual(JSON.parse(posted.body), {
      id: [photos[5].id],
      exif: { latitude: -33.9, longitude: -70.25, rating: 2, rating_percent: 25, title: "  Cape Point " },
      replace_keywords: true,
    });
    await closePage(page);
  });
});

describe("search box in a browser", () => {
  test("image search asks for a file in the page: a non-image is refused, an image is uploaded as the form field file", async () => {
    const page = await allPage();
    await page.getByRole("button", { name: "Image Search" }).click();
    const dialog = page.getByRole("dialog", { name: "Image Search" });
    const choose = async (file) => {
      const chooser = page.waitForEvent("filechooser");
      await dialog.getByText("Please select an image").click();
      await (await chooser).setFiles(file);
    };
    await choose({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("not a picture") });
    await toastShown(page, "The chosen file is not a picture");
    const shownBefore = (await toasts(page)).length;

    const before = origin.requests.length;
    await choose({ name: "probe.png", mimeType: "image/png", buffer: png(32, 24) });
    const upload = await until(() => origin.requests.slice(before).find((r) => r.method === "POST" && r.path === "/api/app/tauri/file_features"), "the upload");
    assert.equal(upload.query, "");
    assert.match(upload.headers["content-type"], /^multipart\/form-data; boundary=/);
    assert.match(upload.body, /name="file"; filename="probe.png"/);
    // Whatever the server makes of it, the page says so and nothing throws.
    await until(async () => (await toasts(page)).length > shownBefore || page.url().includes("/home/search/featrue"), "an answer shown");
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });
});


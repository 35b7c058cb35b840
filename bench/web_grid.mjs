// Web interface benchmark (not run by CI): the first tile of "/home/all" with 10,000 photos in the
// library, scrolling the grid through all 10,000 photos (dropped frames against idle frames and
// against a plain document of the same tiles, heap growth), and the size
// of the compiled asset table. Each figure stands next to an anchor measured in the same run. The
// tiles are the program's own thumbnails of real photos, made before the figures are taken.
// Needs a built program and interface:
//   TESVANI_BINARY=build/release/tesvani TESVANI_WEB_DIST=web/dist node bench/web_grid.mjs
import { execFileSync } from "node:child_process";
import { linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { closeAllPages, closePage, openPage, startOrigin, startTesvani } from "../web/tests/harness.mjs";
import { writeRealPhotos } from "../web/tests/library.mjs";

const PHOTOS = 10000;
const ANCHOR_PHOTOS = 100;
const RUNS = 5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Real photos under every row's path (hard links to a few dozen JPEGs), so that the grid's tiles
// come from the program's own thumbnail route and cache, as in a library.
const work = mkdtempSync(join(tmpdir(), "tesvani-bench-db-"));
const library = join(work, "bench");
const sources = writeRealPhotos(join(work, "sources"));
const photoPath = (i) => join(library, String(i % 100).padStart(3, "0"), `img${String(i).padStart(5, "0")}.jpg`);
function linkPhotos(from, to) {
  for (let i = from; i <= to; i++) {
    mkdirSync(join(library, String(i % 100).padStart(3, "0")), { recursive: true });
    linkSync(join(work, "sources", sources[i % sources.length]), photoPath(i));
  }
}

function seed(db, from, to) {
  linkPhotos(from, to);
  const sql = join(tmpdir(), `tesvani-bench-${process.pid}.sql`);
  writeFileSync(
    sql,
    `PRAGMA busy_timeout = 10000;
WITH RECURSIVE n(i) AS (SELECT ${from} UNION ALL SELECT i + 1 FROM n WHERE i < ${to})
INSERT INTO images (name, path, folder, size, width, height, mime, file_hash, created_at)
SELECT printf('img%05d.jpg', i), printf('${library}/%03d/img%05d.jpg', i % 100, i), printf('${library}/%03d', i % 100),
       100000 + i, 4000, 3000, 'image/jpeg', printf('%016x', i), strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i, 'unixepoch')
FROM n;`,
  );
  execFileSync("sqlite3", [db, `.read ${sql}`]);
  rmSync(sql);
}

const page = () => openPage("about:blank");

/** Milliseconds from the start of navigation to the first tile in the document. */
async function firstTile(origin) {
  const p = await page();
  await p.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (document.querySelector(".image-item")) {
        window.__firstTile = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await p.goto(`${origin.url}/home/all`);
  await p.waitForFunction(() => window.__firstTile !== undefined, null, { timeout: 120000 });
  const ms = await p.evaluate(() => window.__firstTile);
  await closePage(p);
  return ms;
}

/** Frame intervals scrolling the grid (or the element `selector` names) by `step` pixels a frame
 * from top to bottom; with step 0, `frames` idle frames. */
function frameIntervals(p, step, frames = 0, selector = "[data-testid=photo-grid]") {
  return p.evaluate(
    ([step, frames, selector]) =>
      new Promise((resolve) => {
        const grid = document.querySelector(selector);
        const out = [];
        let last = performance.now();
        const tick = (now) => {
          out.push(now - last);
          last = now;
          const end = grid.scrollHeight - grid.clientHeight;
          if (step > 0 ? grid.scrollTop >= end : out.length >= frames) return resolve(out.slice(1));
          if (step > 0) grid.scrollTop = Math.min(end, grid.scrollTop + step);
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    [step, frames, selector],
  );
}

/** Lays a plain document of `paths`' tiles over the page: the grid's tile size and columns, every
 * tile in place and no script, each picture at an address of its own (`t=plain`) so that the
 * browser asks the program for it as the grid did. Every picture is fetched and decoded before the
 * scroll, so that the scroll is the browser's alone: what it drops then is the floor any grid meets
 * on this machine. */
function showPlainPage(p, paths) {
  return p.evaluate((paths) => {
    const template = new URL(document.querySelector(".image-item img").src);
    const row = document.querySelector(".photo-grid");
    const tile = document.querySelector(".image-item").getBoundingClientRect();
    const plain = document.createElement("div");
    plain.id = "plain-page";
    plain.style.cssText = "position:fixed;inset:0;overflow:auto;z-index:9999;background:#111;color:#ddd";
    const grid = document.createElement("div");
    grid.style.cssText = `display:grid;grid-template-columns:${getComputedStyle(row).gridTemplateColumns};gap:4px;padding:8px`;
    for (const path of paths) {
      const url = new URL(template);
      url.searchParams.set("path", path);
      url.searchParams.set("t", "plain");
      const item = document.createElement("div");
      item.style.cssText = `height:${tile.height}px;display:flex;flex-direction:column;padding:4px`;
      item.innerHTML = `<div style="flex:1;position:relative;background:#181818"><img alt="" style="position:absolute;inset:0;width:100%;height:100%;object-fit:scale-down"></div><div>${path.split("/").pop()}</div><div>4000 x 3000</div>`;
      item.querySelector("img").src = url.toString();
      grid.append(item);
    }
    plain.append(grid);
    document.body.append(plain);
  }, paths);
}

async function heap(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  return (await cdp.send("Runtime.getHeapUsage")).usedSize;
}

function tableSize() {
  const dist = process.env.TESVANI_WEB_DIST;
  let raw = 0;
  let stored = 0;
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else {
        const bytes = readFileSync(path);
        raw += bytes.length;
        stored += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
      }
    }
  };
  walk(dist);
  return { raw, stored };
}

const db = join(work, "bench.db");
const tesvani = await startTesvani({ TESVANI_DATABASE_URL: `sqlite://${db}`, TESVANI_DISABLE_WATCH: "1" });
const origin = await startOrigin(tesvani.port);

/** Asks the program for the grid's thumbnail of every photo once, as a library whose pass has
 * made them: the scroll then reads them from the cache. */
async function warmThumbnails(from, to) {
  let next = from;
  const ask = async () => {
    for (let i = next++; i <= to; i = next++) {
      const query = new URLSearchParams({ size: "144", path: photoPath(i) });
      const answer = await fetch(`http://127.0.0.1:${tesvani.port}/api/utils/file/thumbnail?${query}`);
      if (!answer.ok) throw new Error(`thumbnail of ${photoPath(i)}: ${answer.status}`);
      await answer.arrayBuffer();
    }
  };
  await Promise.all(Array.from({ length: 16 }, ask));
}

try {
  seed(db, 1, ANCHOR_PHOTOS);
  await warmThumbnails(1, ANCHOR_PHOTOS);
  const anchorPaint = [];
  for (let i = 0; i < RUNS; i++) anchorPaint.push(await firstTile(origin));
  seed(db, ANCHOR_PHOTOS + 1, PHOTOS);
  await warmThumbnails(ANCHOR_PHOTOS + 1, PHOTOS);
  const paint = [];
  for (let i = 0; i < RUNS; i++) paint.push(await firstTile(origin));

  // Scrolling: every page of 500 from top to bottom at about 5,800 px/s, against idle frames.
  const STEP = 96;
  const p = await page();
  const cdp = await p.context().newCDPSession(p);
  await p.goto(`${origin.url}/home/all`);
  await p.locator(".image-item").first().waitFor({ timeout: 120000 });
  // The scroll starts on a settled page (its start-up requests answered), as every later page's does.
  await p.waitForLoadState("networkidle");
  const pages = Math.ceil(PHOTOS / 500);
  const scrolled = [];
  const byPage = [];
  const idle = [];
  const plainScrolled = [];
  const plainByPage = [];
  const heaps = [];
  let maxRendered = 0;
  for (let k = 0; k < pages; k++) {
    if (k > 0) {
      await p.locator("[data-testid=pager]").click();
      await p.locator(".pager-list li").nth(k).click();
      await p.waitForFunction((k) => document.querySelector("[data-testid=pager]")?.textContent?.startsWith(`${(k + 1) * 500}/`), k);
      await p.locator(".image-item").first().waitFor();
      await p.$eval("[data-testid=photo-grid]", (el) => (el.scrollTop = 0));
    }
    const intervals = await frameIntervals(p, STEP);
    byPage.push(intervals.filter((ms) => ms > 25).length);
    scrolled.push(...intervals);
    // The idle anchor runs page by page right after each scroll, so that both meet the same load
    // of a shared machine.
    idle.push(...(await frameIntervals(p, 0, intervals.length)));
    // The plain document of as many photos, scrolled the same way right after.
    await showPlainPage(p, Array.from({ length: 500 }, (_, i) => photoPath(k * 500 + i + 1)));
    await p.waitForLoadState("networkidle");
    await p.$$eval("#plain-page img", (imgs) => Promise.all(imgs.map((img) => img.decode().catch(() => {}))));
    const flat = await frameIntervals(p, STEP, 0, "#plain-page");
    plainByPage.push(flat.filter((ms) => ms > 25).length);
    plainScrolled.push(...flat);
    await p.$eval("#plain-page", (el) => el.remove());
    maxRendered = Math.max(maxRendered, await p.locator(".image-item").count());
    if (k === 0 || k === pages / 2 - 1 || k === pages - 1) heaps.push(await heap(cdp));
  }
  await closePage(p);
  const [heapFirst, heapHalf, heapEnd] = heaps;

  const dropped = (intervals) => intervals.filter((ms) => ms > 25).length;
  const { raw, stored } = tableSize();
  const row = (name, value, anchor, unit) => console.log(`${name.padEnd(56)} ${`${value}${unit}`.padStart(12)} ${`${anchor}${unit}`.padStart(12)} ${(value / anchor).toFixed(2).padStart(7)}`);
  console.log(`${"measure".padEnd(56)} ${"value".padStart(12)} ${"anchor".padStart(12)} ${"ratio".padStart(7)}`);
  row(`first tile of /home/all, ${PHOTOS} photos (anchor ${ANCHOR_PHOTOS})`, Math.round(median(paint)), Math.round(median(anchorPaint)), " ms");
  // Frames over 25 ms; the idle anchor counts at least one so that the ratio stays defined.
  row(`dropped frames scrolling ${PHOTOS} photos (anchor: as many idle, page by page)`, dropped(scrolled), Math.max(1, dropped(idle)), "");
  row(`dropped frames scrolling ${PHOTOS} photos (anchor: a plain document of them)`, dropped(scrolled), Math.max(1, dropped(plainScrolled)), "");
  row(`JS heap after ${pages} pages (anchor: after the first)`, Math.round(heapEnd / 1024), Math.round(heapFirst / 1024), " KB");
  row(`JS heap after ${pages} pages (anchor: after ${pages / 2})`, Math.round(heapEnd / 1024), Math.round(heapHalf / 1024), " KB");
  row("asset table stored, Brotli (anchor: plain files)", Math.round(stored / 1024), Math.round(raw / 1024), " KB");
  console.log(`frames scrolled ${scrolled.length}, tiles in the document at most ${maxRendered}, frames over 25 ms by page ${byPage.join(" ")}; plain document: frames ${plainScrolled.length}, over 25 ms by page ${plainByPage.join(" ")}`);
} finally {
  await closeAllPages();
  await origin.close();
  await tesvani.stop();
  rmSync(work, { recursive: true, force: true });
}

// Makes the screenshot at the top of the README: the all-photos page of a fresh instance over the
// test photos, in headless Chromium at 1280 x 800. Needs a built program and interface:
//   TESVANI_BINARY=build/test/tesvani TESVANI_WEB_DIST=web/dist node web/scripts/readme_screenshot.mjs [out.png]
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { closeAllPages, openPage, startOrigin, startTesvani, until } from "../tests/harness.mjs";
import { api, writeRealPhotos } from "../tests/library.mjs";

const out = resolve(process.argv[2] ?? join(fileURLToPath(import.meta.url), "..", "..", "..", "docs", "screenshot.png"));
const tesvani = await startTesvani();
const origin = await startOrigin(tesvani.port);
try {
  const folder = join(tesvani.dir, "home", "Pictures");
  writeRealPhotos(folder);
  await api(tesvani.port, "POST", "/api/kv", { key: "version_upgrade", value: { readed: true, skip: false }, status: 0 });
  await api(tesvani.port, "POST", "/api/folders", { name: "Pictures", path: folder });
  await until(async () => (await api(tesvani.port, "GET", "/api/images/count")) > 0 && !(await api(tesvani.port, "GET", "/api/images/scan/status")).running, "the index pass", 300000);
  const page = await openPage("about:blank");
  await page.goto(`${origin.url}/home/all`);
  await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
  await page.locator(".sidebar-tree .tree-name", { hasText: "Pictures" }).waitFor();
  await until(
    () => page.$$eval(".image-item img", (imgs) => imgs.length > 0 && imgs.every((img) => img.complete && img.naturalWidth > 0)),
    "every thumbnail in view",
  );
  await page.screenshot({ path: out });
  console.log(out);
} finally {
  await closeAllPages();
  await origin.close();
  await tesvani.stop();
}

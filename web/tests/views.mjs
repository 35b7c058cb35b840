// Reaching a view: the start-up always lands on /home/all, and other views follow through the
// page's history.
import { openPage } from "./harness.mjs";
import { servePictures } from "./library.mjs";

export async function visit(page, path) {
  await page.evaluate((p) => {
    history.pushState({}, "", p);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);
}

/** A page at /home/all of the given origin, thumbnails answered by the test. */
export async function homePage(origin) {
  const page = await openPage("about:blank");
  await servePictures(page);
  await page.goto(`${origin.url}/home`);
  await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
  return page;
}

/** A page at `path`, waiting for `ready` (a selector). */
export async function viewPage(origin, path, ready) {
  const page = await homePage(origin);
  await visit(page, path);
  await page.locator(ready).waitFor();
  return page;
}

export const cardOf = (page, name) => page.locator("[data-testid=album-card]", { hasText: name });

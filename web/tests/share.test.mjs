// The share page served by a LAN side server, in headless Chromium over a non-loopback address:
// the test runs itself again in a private network namespace whose default route leads through a
// veth interface with 10.99.0.10/24, so the side server binds that address.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { closeAllPages, closePage, inPrivateNetwork, LAN_SIDE, openPage, startOrigin, startTesvani, toasts, until } from "./harness.mjs";
import { api, sharedAlbum } from "./library.mjs";
import { visit } from "./views.mjs";

const SIDE = LAN_SIDE;

inPrivateNetwork(import.meta.url, "the share page in a private network", inside);

const status = (url) => fetch(url).then((r) => r.status);

function inside() {
  let tesvani;
  const PASSWORD = "a&b+c #d%";

  before(async () => {
    tesvani = await startTesvani();
    await until(() => fetch(`${SIDE}/_ping`).then((r) => r.ok).catch(() => false), "the side server on 10.99.0.10");
  });

  after(async () => {
    await closeAllPages();
    if (tesvani) {
      await tesvani.stop();
      // Neither a password, a link's code nor an album's key reaches any log line.
      const log = tesvani.output();
      const keys = ["open-key", "locked-key", "big-key", "coded-key", "no-such-key"];
      for (const secret of ["right-password", "a%26b%2Bc", PASSWORD, ...keys]) assert.ok(!log.includes(secret), `${secret} in the log`);
    }
  });

  // The share page follows the visitor's language; these cases read its Chinese texts. Every
  // public request it makes and every answer it gets is kept: none may name a place of the
  // server's disk.
  async function sharePage(query = "", hash = "") {
    const page = await openPage("about:blank", { locale: "zh-CN" });
    page.publicTraffic = [];
    page.on("request", (r) => {
      if (r.url().includes("/endpoint/")) page.publicTraffic.push(r.url());
    });
    page.on("response", async (r) => {
      if (!r.url().includes("/endpoint/") || r.url().includes("/endpoint/utils/file")) return;
      page.publicTraffic.push(await r.text().catch(() => ""));
    });
    await page.goto(`${SIDE}/share.html${query}${hash}`);
    return page;
  }
  const noServerPaths = (page) => {
    for (const text of page.publicTraffic) {
      for (const place of [tesvani.dir, encodeURIComponent(tesvani.dir)]) assert.ok(!text.includes(place), `a server path in ${text}`);
    }
  };

  describe("share page", () => {
    test("the album list: empty, then the shared albums only, with the search", async () => {
      const empty = await sharePage();
      await empty.getByText("没有找到匹配的相册").waitFor();
      assert.match(await empty.locator(".share-footer").innerText(), /共 0 个相册/);
      assert.equal(await empty.evaluate(() => location.hash), "#/albums");
      await closePage(empty);

      await sharedAlbum(tesvani, "Open <b>sea</b>", 3, { share: "open-key", password: "", description: "<img src=x onerror=alert(1)>" });
      await sharedAlbum(tesvani, "Locked diary", 2, { share: "locked-key", password: "right-password", description: "Summer in Lyon" });
      await sharedAlbum(tesvani, "Private", 1);
      const page = await sharePage();
      const cards = page.locator("[data-testid=share-album-card]");
      await until(async () => (await cards.count()) === 2, "two shared albums");
      // Album texts are text, never markup.
      await page.getByText("Open <b>sea</b>").waitFor();
      await page.getByText("<img src=x onerror=alert(1)>").waitFor();
      assert.equal(await page.locator(".share-card img[src=x]").count(), 0);
      // The album with a password shows that it exists, not what it is called or holds.
      const locked = cards.filter({ hasText: "内容已锁定" });
      await locked.waitFor();
      assert.match(await locked.innerText(), /请输入密码查看内容/);
      const listed = await page.locator("body").innerText();
      for (const secret of ["Locked diary", "Summer in Lyon"]) assert.ok(!listed.includes(secret), secret);
      for (const text of page.publicTraffic) assert.ok(!text.includes("Locked diary") && !text.includes("Summer in Lyon"), text);
      assert.match(await page.locator(".share-footer").innerText(), /共 2 个相册 \|\s*3张照片/);
      assert.equal(await cards.first().getAttribute("href"), "?album=open-key");
      // The open album's cover loads, by its image's id; the locked one has none to show.
      await until(() => page.locator(".share-card img").first().evaluate((img) => img.complete && img.naturalWidth > 0), "the open cover");
      const cover = new URL(await page.locator(".share-card img").first().getAttribute("src"));
      assert.ok(cover.searchParams.get("id"), "the cover by id");
      assert.equal(cover.searchParams.get("path"), null);
      assert.equal(await page.locator(".share-card .share-cover-empty").count(), 1);
      await page.locator(".share-search").first().fill("Open");
      await until(async () => (await cards.count()) === 1, "the search");
      await page.locator(".share-search").first().fill("nothing like it");
      await page.getByText("重置筛选").click();
      await until(async () => (await cards.count()) === 2, "reset");
      await locked.click();
      await page.waitForURL(/share\.html\?album=locked-key#\/album$/);
      await page.getByText("内容已锁定").waitFor();
      assert.ok(!(await page.locator("body").innerText()).includes("Locked diary"));
      noServerPaths(page);
      assert.deepEqual(page.errors, []);
      // The side server's root is the share page itself (the main interface cannot work there).
      const root = await openPage(`${SIDE}/`, { locale: "zh-CN" });
      await until(async () => (await root.locator("[data-testid=share-album-card]").count()) === 2, "the shared albums at the root");
      assert.equal(await root.locator("#login, [data-testid=login]").count(), 0);
      await closePage(root);
      await closePage(page);
    });

    test("an unknown album and an unknown route", async () => {
      const page = await sharePage("?album=no-such-key");
      await page.getByText("相册未找到").waitFor();
      await page.getByText("抱歉，您请求的相册不存在或已被删除。").waitFor();
      assert.equal(await page.getByText("返回相册列表").getAttribute("href"), "./share.html");
      await page.goto(`${SIDE}/share.html#/no/such/route`);
      await page.getByText("Oops!").waitFor();
      await page.getByText("Sorry, an unexpected error has occurred.").waitFor();
      await closePage(page);
    });

    test("a locked album: wrong, empty and right passwords; the files need the password", async () => {
      const album = await sharedAlbum(tesvani, "Big album", 120, { share: "big-key", password: "right-password", description: "many" });
      const page = await sharePage("?album=big-key");
      const requests = [];
      page.on("request", (r) => requests.push(r.url()));
      await page.getByText("内容已锁定").waitFor();
      assert.equal(await page.evaluate(() => document.body.style.overflow), "hidden");
      const field = page.getByPlaceholder("输入密码");
      assert.equal(await field.getAttribute("type"), "password");
      assert.equal(await field.getAttribute("autocomplete"), "off");

      // The lock shows once the page's own try of the empty password was refused.
      const tried = requests.length;
      await page.getByRole("button", { name: "解锁内容" }).click();
      await page.getByText("密码不能为空").waitFor();
      assert.equal(requests.slice(tried).filter((u) => u.includes("/images")).length, 0);

      await field.fill("  wrong  ");
      await page.getByRole("button", { name: "解锁内容" }).click();
      await page.getByText("密码错误!").waitFor();
      await page.getByText("解锁失败，请检查密码").waitFor();
      assert.equal(await field.inputValue(), "");
      assert.ok(requests.some((u) => u.includes("/images?") && new URL(u).searchParams.get("password") === "wrong"), "sent trimmed");
      await field.fill("x");
      assert.equal(await page.getByText("解锁失败，请检查密码").count(), 0, "typing clears the error line");

      assert.equal(await page.getByText("Big album").count(), 0, "the name waits for the password");
      await field.fill("right-password");
      await page.getByRole("button", { name: "解锁内容" }).click();
      await page.getByText("所有照片 (120)").waitFor();
      // Now the album shows what it is called.
      await page.locator(".share-album-head h1", { hasText: "Big album" }).waitFor();
      await page.getByText("内容已锁定").waitFor({ state: "detached" });
      assert.equal(await page.locator("[data-testid=share-pages]").innerText(), "1 / 2");
      assert.equal(await page.locator("[data-testid=share-tile]").count(), 100);
      assert.equal(await page.evaluate(() => document.body.style.overflow), "auto");
      await page.getByText("2个城市").waitFor();
      await page.getByRole("button", { name: "下一页" }).click();
      await page.locator("[data-testid=share-pages]").getByText("2 / 2").waitFor();
      assert.equal(await page.locator("[data-testid=share-tile]").count(), 20);
      assert.ok(await page.getByRole("button", { name: "下一页" }).isDisabled());

      // Every picture the page asks for names the album and its password.
      const src = await page.locator("[data-testid=share-tile] img").first().getAttribute("src");
      const asked = new URL(src);
      assert.equal(asked.pathname, "/endpoint/utils/file/thumbnail");
      assert.equal(asked.searchParams.get("key"), "big-key");
      assert.equal(asked.searchParams.get("password"), "right-password");
      assert.ok(asked.searchParams.get("id"), "a photo by its id");
      assert.equal(asked.searchParams.get("path"), null, "never by a path of the server");
      assert.equal(await status(src), 200);
      await until(() => page.locator("[data-testid=share-tile] img").first().evaluate((img) => img.complete && img.naturalWidth > 0), "a thumbnail");
      // Without the password, or with another album's key, nothing of the album is readable.
      const path = encodeURIComponent(album.first);
      for (const url of [
        `${SIDE}/endpoint/utils/file?path=${path}`,
        `${SIDE}/endpoint/utils/file?key=big-key&path=${path}`,
        `${SIDE}/endpoint/utils/file/thumbnail?raw=true&key=big-key&path=${path}`,
        `${SIDE}/endpoint/utils/file?key=big-key&password=wrong&path=${path}`,
        `${SIDE}/endpoint/utils/file?key=open-key&path=${path}`,
        `${SIDE}/endpoint/album/big-key/images`,
      ]) {
        assert.notEqual(await status(url), 200, url);
      }
      assert.equal(await status(`${SIDE}/endpoint/utils/file?key=big-key&password=right-password&path=${path}`), 200);
      noServerPaths(page);
      assert.deepEqual(page.errors, []);
      await closePage(page);
    });

    test("an album shared without a password opens from its plain link; a wrong password is refused as such", async () => {
      await sharedAlbum(tesvani, "Free", 2, { share: "free-key", password: "" });
      const page = await sharePage("?album=free-key");
      await page.getByText("所有照片 (2)").waitFor();
      assert.equal(await page.locator("[data-testid=share-tile]").count(), 2);
      assert.equal(await page.getByText("内容已锁定").count(), 0);
      assert.equal(await page.evaluate(() => document.body.style.overflow), "auto");
      await closePage(page);
      // A wrong guess is the caller's fault, answered with the page's own text.
      await sharedAlbum(tesvani, "Guarded", 1, { share: "guarded-key", password: "right-password" });
      for (const route of ["images", "stats", "count"]) {
        const answer = await fetch(`${SIDE}/endpoint/album/guarded-key/${route}?password=wrong`);
        assert.equal(answer.status, 403, route);
        assert.equal((await answer.json()).message, "密码错误!");
      }
    });

    test("the share page speaks the visitor's language", async () => {
      for (const [locale, title, lock] of [
        ["en-US", "All photos (2)", "Content locked"],
        ["zh-CN", "所有照片 (2)", "内容已锁定"],
      ]) {
        const open = await openPage(`${SIDE}/share.html?album=free-key`, { locale });
        await open.getByText(title).waitFor();
        await closePage(open);
        const locked = await openPage(`${SIDE}/share.html?album=guarded-key`, { locale });
        await locked.getByText(lock).waitFor();
        const body = await locked.locator("body").innerText();
        if (locale === "en-US") assert.doesNotMatch(body, /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/);
        await closePage(locked);
      }
    });

    test("a link with the code opens the album without typing; filters, viewer and selection", async () => {
      await sharedAlbum(tesvani, "Coded", 6, { share: "coded-key", password: PASSWORD });
      const page = await sharePage(`?album=coded-key&code=${encodeURIComponent(PASSWORD)}`);
      await page.getByText("所有照片 (6)").waitFor();
      await page.getByText("内容已锁定").waitFor({ state: "detached" });
      assert.equal(await page.locator("[data-testid=share-pages]").innerText(), "1 / 1");
      const src = await page.locator("[data-testid=share-tile] img").first().getAttribute("src");
      assert.equal(new URL(src).searchParams.get("password"), PASSWORD, "the code travels back unchanged");

      await page.locator(".share-figures").getByText("5天").waitFor();
      assert.equal(await page.locator(".share-figures b").nth(2).innerText(), "sea");

      // Tag filter: the dialog offers "all" and the album's tags.
      await page.getByRole("button", { name: "筛选", exact: true }).click();
      await page.getByRole("dialog", { name: "筛选标签" }).getByRole("button", { name: "sky" }).click();
      await until(async () => (await page.locator("[data-testid=share-tile]").count()) === 4, "the sky photos");
      await page.getByRole("button", { name: "sky", exact: true }).click();
      await page.getByRole("dialog", { name: "筛选标签" }).getByRole("button", { name: "全部" }).click();
      await until(async () => (await page.locator("[data-testid=share-tile]").count()) === 6, "every photo");

      // Place filter keeps the page; the name search goes back to the first page.
      await page.locator(".share-place", { hasText: "Lyon(3)" }).click();
      await until(async () => (await page.locator("[data-testid=share-tile]").count()) === 3, "the Lyon photos");
      await page.locator(".share-place-clear").click();
      await until(async () => (await page.locator("[data-testid=share-tile]").count()) === 6, "every photo again");
      await page.getByPlaceholder("搜索照片...").fill("p-004");
      await until(async () => (await page.locator("[data-testid=share-tile]").count()) === 1, "the search");
      await page.getByPlaceholder("搜索照片...").fill("");
      await until(async () => (await page.locator("[data-testid=share-tile]").count()) === 6, "cleared search");

      // The viewer keeps its scale within [0.2, 4] and closes on Escape.
      await page.locator("[data-testid=share-tile]").first().click();
      const scale = page.locator("[data-testid=viewer-scale]");
      await scale.getByText("100%").waitFor();
      for (let i = 0; i < 25; i++) await page.getByRole("button", { name: "放大" }).click();
      assert.equal(await scale.innerText(), "400%");
      await page.keyboard.press("Control+0");
      assert.equal(await scale.innerText(), "100%");
      assert.ok(await page.getByRole("button", { name: "重置" }).isDisabled());
      for (let i = 0; i < 10; i++) await page.getByRole("button", { name: "缩小" }).click();
      assert.equal(await scale.innerText(), "20%");
      await page.locator(".share-viewer-area").dblclick();
      assert.equal(await scale.innerText(), "100%");
      await page.locator(".share-viewer-area").dblclick();
      assert.equal(await scale.innerText(), "200%");
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".share-viewer").count(), 0);

      // Selection: ticks, the download label, and leaving clears them.
      await page.getByRole("button", { name: "选取" }).click();
      await page.locator("[data-testid=share-tile]").nth(1).click();
      await page.getByRole("button", { name: "下载选中" }).waitFor();
      await page.getByRole("button", { name: "选取" }).click();
      await page.getByRole("button", { name: "下载全部" }).waitFor();
      assert.deepEqual(page.errors, []);
      await closePage(page);
    });

    test("downloading an album: the whole album, or the selected photos", async () => {
      const page = await sharePage(`?album=coded-key&code=${encodeURIComponent(PASSWORD)}`);
      await page.getByText("所有照片 (6)").waitFor();
      const exported = async () => (await toasts(page)).filter((toast) => toast.text === "导出成功").length;
      const entries = async () => {
        const before = await exported();
        await page.getByRole("button", { name: /下载(全部|选中)/ }).click();
        await page.getByRole("dialog", { name: "Coded" }).waitFor();
        const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "导出原图" }).click()]);
        assert.equal(download.suggestedFilename(), "Coded.zip");
        const zip = readFileSync(await download.path());
        await until(async () => (await exported()) > before, "the export's notice");
        // The end-of-central-directory record counts the archive's entries.
        const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
        return zip.readUInt16LE(end + 10);
      };
      assert.equal(await entries(), 6);
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "选取" }).click();
      await page.locator("[data-testid=share-tile]").nth(0).click();
      await page.locator("[data-testid=share-tile]").nth(2).click();
      assert.equal(await entries(), 2);
      // The export answers the archive's name, which the download reads; no folder of the server.
      noServerPaths(page);
      assert.ok(page.publicTraffic.some((text) => /"path":"export_[^"/]*\.zip"/.test(text)), "the archive by name");
      assert.deepEqual(page.errors, []);
      await closePage(page);
    });

    test("an album of more than 1000 photos refuses the download", async () => {
      await sharedAlbum(tesvani, "Huge", 1, { share: "huge-key", password: "right-password" });
      // The album's count is that of its list, so the page is told 1001 here; the server's own
      // refusal of more than 1000 is a route test.
      const page = await sharePage("?album=huge-key&code=right-password");
      await page.getByText("所有照片 (1)").waitFor();
      await page.route(/\/endpoint\/album\/huge-key(\?|$)/, async (route) => {
        const response = await route.fetch();
        await route.fulfill({ response, json: { ...(await response.json()), files: 1001 } });
      });
      await page.reload();
      await page.getByText("1001张照片").waitFor();
      await page.getByRole("button", { name: "下载全部" }).click();
      await page.getByText("下载数量过多，请联系管理员下载").waitFor();
      assert.equal(await page.locator(".export-dialog").count(), 0);
      await closePage(page);
    });
  });

  describe("album sharing from the albums page", () => {
    let origin;
    before(async () => {
      origin = await startOrigin(tesvani.port);
    });
    after(async () => origin?.close());

    const record = (id) => api(tesvani.port, "GET", `/api/virtual_directories/${id}`);
    const card = (page, name) => page.locator("[data-testid=album-card]").filter({ hasText: name });
    const badge = (page, name) => card(page, name).locator("[data-testid=share-badge]");
    const notice = (page) => page.getByRole("alertdialog");
    const ok = (page) => notice(page).getByRole("button", { name: "OK" }).click();
    const entry = (page) => notice(page).getByPlaceholder("Enter share password");

    async function albumsPage(path = "/home/album", ready = "[data-testid=albums-page]") {
      const page = await openPage("about:blank");
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: origin.url });
      // Share keys come from the crypto generator: a constant Math.random changes nothing.
      await page.addInitScript(() => (Math.random = () => 0.5));
      await page.goto(`${origin.url}/home`);
      await page.waitForURL(/\/home\/all$/, { timeout: 60000 });
      await visit(page, path);
      await page.locator(ready).waitFor();
      return page;
    }
    async function shareFromMenu(page, name) {
      await card(page, name).locator("[aria-label=menu]").click();
      await page.getByRole("menuitem", { name: "File edit", exact: true }).last().hover();
      await page.getByRole("menuitem", { name: "Share album", exact: true }).last().click();
    }
    async function badgeMenu(page, name, label) {
      await badge(page, name).click();
      await page.getByRole("menuitem", { name: label, exact: true }).click();
    }

    test("share, links, password change and stop sharing", async () => {
      const { id } = await sharedAlbum(tesvani, "Trip", 3);
      const page = await albumsPage();
      await card(page, "Trip").waitFor();
      assert.equal(await badge(page, "Trip").count(), 0);

      // Without a password the album is open to the network, and the dialog says so.
      await shareFromMenu(page, "Trip");
      await notice(page).getByText("Please set a password before sharing the album to ensure its security").waitFor();
      const warning = notice(page).getByRole("note");
      await warning.waitFor();
      await entry(page).fill("  s3cret ");
      assert.equal(await entry(page).inputValue(), "s3cret");
      assert.equal(await warning.count(), 0);
      await ok(page);
      await badge(page, "Trip").waitFor();
      const first = await record(id);
      assert.match(first.share, /^[0-9a-z]{2,16}$/);
      assert.notEqual(first.share, "ii");
      assert.equal(first.password, "s3cret");

      // Sharing again keeps the key; an empty entry shares without a password.
      await shareFromMenu(page, "Trip");
      await ok(page);
      await until(async () => (await record(id)).password === "", "the empty password");
      assert.equal((await record(id)).share, first.share);

      // A password with characters that mean something in a query.
      await badgeMenu(page, "Trip", "Modify share password");
      await entry(page).fill(PASSWORD);
      await ok(page);
      await until(async () => (await record(id)).password === PASSWORD, "the new password");
      assert.equal(await page.locator("[data-testid=albums-page]").count(), 1, "the badge opens no album");

      await badgeMenu(page, "Trip", "Get share link");
      const rows = notice(page).locator("[data-testid=share-link-row]");
      await until(async () => (await rows.count()) === 3, "a link of each kind and the password");
      const link = `${SIDE}/share.html?album=${first.share}&code=${encodeURIComponent(PASSWORD)}`;
      assert.equal(await rows.nth(0).locator(".share-link-value").innerText(), link);
      assert.equal(await rows.nth(1).locator(".share-link-value").innerText(), `${SIDE}/share.html?album=${first.share}`);
      assert.equal(await rows.nth(2).locator(".share-link-value").innerText(), PASSWORD);
      await rows.nth(0).getByRole("button", { name: "Copy" }).click();
      // The "Copy success!" line goes after a moment; the clipboard's content stays.
      await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === link, "the link in the clipboard");
      await ok(page);

      // The password-protected link opens the album without typing.
      const shared = await openPage(link, { locale: "zh-CN" });
      await shared.getByText("所有照片 (3)").waitFor();
      await closePage(shared);

      // Stopping: earlier links stop working, the password stays stored, a new share gets a new key.
      await badgeMenu(page, "Trip", "Cancel album sharing");
      await notice(page).getByText("Cancel sharing this album?").waitFor();
      await ok(page);
      await badge(page, "Trip").waitFor({ state: "detached" });
      const stopped = await record(id);
      assert.equal(stopped.share ?? null, null);
      assert.equal(stopped.password, PASSWORD);
      const gone = await openPage(link, { locale: "zh-CN" });
      await gone.getByText("相册未找到").waitFor();
      await closePage(gone);
      await shareFromMenu(page, "Trip");
      await entry(page).fill("again");
      await ok(page);
      await badge(page, "Trip").waitFor();
      const again = await record(id);
      assert.notEqual(again.share, first.share);
      assert.deepEqual(page.errors, []);
      await closePage(page);
    });

    test("the smart-album cards share and stop sharing too, and their list follows", async () => {
      const { id } = await sharedAlbum(tesvani, "Beach group", 2, { type: "group" });
      const page = await albumsPage("/home/group-ai", "[data-testid=group-ai-page]");
      await card(page, "Beach group").waitFor();
      assert.equal(await badge(page, "Beach group").count(), 0);
      await shareFromMenu(page, "Beach group");
      await entry(page).fill("pw");
      await ok(page);
      await badge(page, "Beach group").waitFor();
      const shared = await record(id);
      assert.match(shared.share, /^[0-9a-z]{2,16}$/);
      assert.equal(shared.password, "pw");
      await badgeMenu(page, "Beach group", "Cancel album sharing");
      await ok(page);
      await badge(page, "Beach group").waitFor({ state: "detached" });
      assert.equal((await record(id)).share ?? null, null);
      assert.deepEqual(page.errors, []);
      await closePage(page);
    });
  });
}

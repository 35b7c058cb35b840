// The frame against a server with login on.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { closeAllPages, closePage, openPage, startOrigin, startTesvani, toastShown, until } from "./harness.mjs";

let tesvani;
let origin;

before(async () => {
  // Keys with characters outside the Base64 alphabet once made every login fail.
  tesvani = await startTesvani({
    TESVANI_LOGIN_USERNAME: "alice",
    TESVANI_LOGIN_PASSWORD: "s3cret pass",
    SECRET_KEY: "my-hashing+key/with=signs",
    TESVANI_TOKEN_SECRET: "my-token+secret/with=signs",
  });
  origin = await startOrigin(tesvani.port);
});

after(async () => {
  await closeAllPages();
  await origin?.close();
  await tesvani?.stop();
});

async function loginPage(options = {}) {
  const page = await openPage(`${origin.url}/home/all`, options);
  await page.waitForURL(/\/login$/, { timeout: 60000 });
  await page.locator(".login-panel").waitFor();
  return page;
}

async function submit(page, username, password) {
  await page.locator("input[name=username]").fill(username);
  await page.locator("input[name=password]").fill(password);
  await page.locator("input[name=password]").press("Enter");
}

test("a wrong password shows the server's message in the page's language and stays on the login page", async () => {
  const expected = await fetch(`http://127.0.0.1:${tesvani.port}/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ username: "alice", password: "wrong" }),
  }).then((r) => r.json());
  assert.equal(expected.message, "账号或密码错误!");
  for (const [locale, text] of [
    ["en-US", "Wrong account or password!"],
    ["zh-CN", expected.message],
  ]) {
    const page = await loginPage({ locale });
    await submit(page, "alice", "wrong");
    const toast = await toastShown(page, "", "notice-error");
    assert.equal(toast.text, text);
    assert.match(page.url(), /\/login$/);
    assert.equal(await page.locator(".status-bar").count(), 0);
    await closePage(page);
  }
});

test("an empty password sends nothing", async () => {
  const page = await loginPage();
  const before = origin.requests.length;
  await page.locator("input[name=username]").fill("alice");
  await page.locator("input[name=password]").press("Enter");
  await toastShown(page, "", "notice-warning");
  assert.equal(origin.requests.slice(before).filter((r) => r.path === "/login").length, 0);
  await closePage(page);
});

test("the right password leads home; requests and the live-event socket carry the token", async () => {
  const page = await loginPage();
  const before = origin.requests.length;
  await submit(page, "alice", "s3cret pass");
  await toastShown(page, "", "notice-success");
  await page.waitForURL(/\/home\/all$/);
  await page.locator(".status-bar").waitFor();
  const later = () => origin.requests.slice(before);
  const api = await until(() => later().find((r) => r.path.startsWith("/api/") && r.headers?.authorization), "an API call after login");
  assert.match(api.headers.authorization, /^Bearer .+/);
  // A reconnect of the first, tokenless socket may still slip in; the one opened by the login carries the token.
  const socket = await until(
    () => later().find((r) => r.method === "UPGRADE" && r.path === "/ws" && /[?&]authorization=/.test(r.query)),
    "the websocket opened with the token",
  );
  assert.match(socket.query, /[?&]authorization=[^&]+/);
  await until(() => origin.openSockets() > 0, "an accepted websocket");

  // Exit in a browser logs out and returns to the login page.
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("menuitem", { name: "Exit" }).click();
  await page.getByRole("alertdialog", { name: "Exit Confirm" }).getByRole("button", { name: "OK" }).click();
  await page.waitForURL(/\/login$/);
  assert.ok(origin.requests.some((r) => r.path === "/logout"));
  await closePage(page);
});

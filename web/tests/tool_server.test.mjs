// Another program holding the MCP tool server's port (127.0.0.1:10246) first: the interface says
// that the tool server is off and whose program holds the port. Runs itself again in a private
// network, whose loopback no other test's instance shares.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { closeAllPages, inPrivateNetwork, openPage, startTesvani } from "./harness.mjs";

const SHOTS = process.env.TESVANI_SCREENSHOTS || join(tmpdir(), "tesvani-tool-server");

inPrivateNetwork(import.meta.url, "the tool server's taken port, in a private network", inside);

function inside() {
  let holder;
  let tesvani;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    holder = createServer();
    await new Promise((resolve, reject) => holder.once("error", reject).listen(10246, "127.0.0.1", resolve));
    tesvani = await startTesvani();
  });

  after(async () => {
    await closeAllPages();
    await tesvani?.stop();
    holder?.close();
  });

  test("the status bar names the port and its holder's uid", async () => {
    const page = await openPage(`http://127.0.0.1:${tesvani.port}/home/all`);
    const notice = page.getByTestId("sb-mcp-off");
    await notice.waitFor({ timeout: 60000 });
    assert.equal(await notice.innerText(), `MCP server off: 127.0.0.1:10246 is held by uid ${process.getuid()}`);
    await page.screenshot({ path: join(SHOTS, "tool-server-off.png") });
    const deps = await (await fetch(`http://127.0.0.1:${tesvani.port}/api/app/deps`)).json();
    assert.equal(deps.mcp.listening, false);
    assert.equal(deps.mcp.holder_uid, process.getuid());
    assert.match(tesvani.output(), /bind 127\.0\.0\.1:10246: Address already in use \(held by uid \d+\)/);
    assert.deepEqual(page.errors, []);
  });
}

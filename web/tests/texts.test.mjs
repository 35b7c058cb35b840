// The message tables: their key sets, placeholders, and every key the interface looks up.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

const src = join(dirname(fileURLToPath(import.meta.url)), "..", "src");
const read = (name) => JSON.parse(readFileSync(join(src, "i18n", name), "utf8"));
const en = read("en.json");
const zh = read("zh-CN.json");
const SHARE = "share_page.";
// Looked up on purpose without a text: the page then shows the key itself.
const KEYS_WITHOUT_TEXT = new Set(["album_page_share_confirm", "从当前人脸相册中移除", "请选择需要移除的人脸"]);

test("Chinese holds every key; English every key but the share page's", () => {
  const zhKeys = Object.keys(zh);
  assert.equal(zhKeys.length, 880);
  assert.equal(Object.keys(en).length, 827);
  assert.deepEqual(
    zhKeys.filter((k) => !(k in en)),
    zhKeys.filter((k) => k.startsWith(SHARE)),
  );
  assert.equal(zhKeys.filter((k) => k.startsWith(SHARE)).length, 53);
  assert.deepEqual(Object.keys(en).filter((k) => !(k in zh)), []);
  for (const [key, text] of [...Object.entries(en), ...Object.entries(zh)]) {
    assert.equal(typeof text, "string", key);
    assert.notEqual(text.trim(), "", key);
  }
});

test("both languages fill the same placeholders", () => {
  const holes = (text) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
  for (const key of Object.keys(en)) assert.deepEqual(holes(en[key]), holes(zh[key]), key);
});

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

test("every key the interface looks up by a literal has a text", () => {
  const used = new Set();
  for (const file of sources(src)) {
    for (const m of readFileSync(file, "utf8").matchAll(/\bt\(\s*"([^"]+)"/g)) used.add(m[1]);
  }
  assert.ok(used.size > 50, `found only ${used.size} looked-up keys`);
  const missing = [...used].filter((k) => !(k in zh) && !KEYS_WITHOUT_TEXT.has(k));
  assert.deepEqual(missing, []);
});

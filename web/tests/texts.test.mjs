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

// Chinese has no singular: an English "_one" form stands beside a key both tables hold.
const singular = (key) => key.endsWith("_one") && key.slice(0, -4) in en && key.slice(0, -4) in zh;

test("both tables hold the same keys, each with a text", () => {
  const zhKeys = Object.keys(zh);
  assert.equal(zhKeys.length, 937);
  assert.equal(Object.keys(en).filter((k) => !singular(k)).length, 937);
  assert.deepEqual(zhKeys.filter((k) => !(k in en)), []);
  assert.deepEqual(Object.keys(en).filter((k) => !(k in zh) && !singular(k)), []);
  for (const [key, text] of [...Object.entries(en), ...Object.entries(zh)]) {
    assert.equal(typeof text, "string", key);
    assert.notEqual(text.trim(), "", key);
  }
});

test("both languages fill the same placeholders", () => {
  const holes = (text) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
  for (const key of Object.keys(en).filter((k) => !singular(k))) assert.deepEqual(holes(en[key]), holes(zh[key]), key);
});

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

const sourceTexts = () => sources(src).filter((file) => !file.includes(`${join("src", "i18n")}`)).map((file) => [file.slice(src.length + 1), readFileSync(file, "utf8")]);

test("every key the interface looks up by a literal has a text in both tables", () => {
  const used = new Set();
  for (const [, text] of sourceTexts()) {
    for (const m of text.matchAll(/\bt\(\s*"([^"]+)"/g)) used.add(m[1]);
  }
  assert.ok(used.size > 50, `found only ${used.size} looked-up keys`);
  assert.deepEqual([...used].filter((k) => !(k in zh) || !(k in en)), []);
});

// Chinese written into the code outside the tables shows untranslated in English. What may stay:
// language names, the per-language titles of notices, texts the server sends that are matched
// to keys, the Chinese preset lists beside their English ones, and separators a user may type.
const CHINESE_IN_CODE = {
  "views/Tags.tsx": ["中文"],
  "lib/notices.ts": ["提示", "请确认以下操作: ", "信息", "操作成功", "警告", "操作失败", "加载中"],
  "lib/modelMessage.ts": ["账号或密码错误!"],
  "views/SmartAlbums.tsx": ["PRESET_ZH", "SIMPLE_ZH"],
  "stores/smartAlbums.ts": ["[,;，；\\r\\n]+"],
};

test("no Chinese text is written into the code outside the message tables", () => {
  const found = [];
  for (const [name, text] of sourceTexts()) {
    const allowed = CHINESE_IN_CODE[name.split("\\").join("/")] ?? [];
    for (const [i, line] of text.split("\n").entries()) {
      // Keys looked up and comments are no shown text.
      let rest = line.replace(/\bt\(\s*"[^"]*"/g, "").replace(/\/\/.*$/, "").replace(/\/\*.*?\*\//g, "");
      for (const piece of allowed) if (rest.includes(piece) && /^[A-Z_]+$/.test(piece)) rest = "";
      for (const piece of allowed) rest = rest.split(piece).join("");
      if (/[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/.test(rest)) found.push(`${name}:${i + 1}: ${line.trim().slice(0, 80)}`);
    }
  }
  assert.deepEqual(found, []);
});

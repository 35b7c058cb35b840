// Turns the built interface into the program's asset table: every file is stored as one Brotli
// stream (identical files share one), with its content type and the SHA-256 of its bytes.
// Usage: node embed.mjs <dist folder> <output .cpp> <folder for the streams> <tray icon>
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync, existsSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [dist, out, streams, trayIcon] = process.argv.slice(2).map((p) => resolve(p));

function walk(dir) {
  return readdirSync(dir)
    .flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? walk(path) : [path];
    })
    .sort();
}

// The type a request for `path` is answered with: ".svg" by name, then the leading bytes, then
// the extension; anything else is a page.
export function contentType(path, bytes) {
  if (path.endsWith(".svg")) return "image/svg+xml";
  const head = bytes.subarray(0, 12);
  if (head.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return "image/png";
  if (head.subarray(0, 3).equals(Buffer.from([0xff, 0xd8, 0xff]))) return "image/jpeg";
  if (head.subarray(0, 4).toString("latin1") === "RIFF" && head.subarray(8, 12).toString("latin1") === "WEBP") return "image/webp";
  if (head.subarray(0, 4).toString("latin1") === "wOF2") return "font/woff2";
  if (head.subarray(0, 4).toString("latin1") === "wOFF") return "font/woff";
  if (path.endsWith(".js") || path.endsWith(".mjs")) return "text/javascript";
  if (path.endsWith(".css")) return "text/css";
  if (path.endsWith(".json")) return "application/json";
  if (path.endsWith(".wasm")) return "application/wasm";
  if (path.endsWith(".ico")) return "image/x-icon";
  return "text/html";
}

mkdirSync(streams, { recursive: true });
const byDigest = new Map();
const entries = [];
let stored = 0;
for (const file of walk(dist)) {
  const bytes = readFileSync(file);
  const key = "/" + relative(dist, file).split("\\").join("/");
  const digest = createHash("sha256").update(bytes).digest();
  const hex = digest.toString("hex");
  if (!byDigest.has(hex)) {
    const compressed = brotliCompressSync(bytes, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
    });
    const stream = join(streams, `${hex}.br`);
    if (!existsSync(stream) || !readFileSync(stream).equals(compressed)) writeFileSync(stream, compressed);
    byDigest.set(hex, { symbol: `tesvani_web_${byDigest.size}`, stream, size: compressed.length });
    stored += compressed.length;
  }
  entries.push({ key, hex, sha256: digest.toString("base64"), size: bytes.length, type: contentType(key, bytes) });
}

const quote = (text) => JSON.stringify(text);
const asm = [...byDigest.values()]
  .map((s) => `    ".global ${s.symbol}\\n.balign 16\\n${s.symbol}:\\n.incbin \\"${s.stream}\\"\\n"\n    ".global ${s.symbol}_end\\n${s.symbol}_end:\\n.byte 0\\n"\n`)
  .join("");
const icon = `    ".global tesvani_tray_icon\\n.balign 16\\ntesvani_tray_icon:\\n.incbin \\"${trayIcon}\\"\\n"\n    ".global tesvani_tray_icon_end\\ntesvani_tray_icon_end:\\n.byte 0\\n"\n`;
const decls = [...byDigest.values(), { symbol: "tesvani_tray_icon" }]
  .map((s) => `extern "C" const char ${s.symbol}[];\nextern "C" const char ${s.symbol}_end[];\n`)
  .join("");
const rows = entries
  .map((e) => {
    const s = byDigest.get(e.hex);
    return `        {${quote(e.key)}, {${s.symbol}, ${s.size}}, ${quote(e.type)}, ${quote(e.sha256)}, ${e.size}},\n`;
  })
  .join("");
const trayDigest = createHash("sha256").update(readFileSync(trayIcon)).digest("hex");

const text = `// Generated at build time from the built web interface; do not edit.
// ${entries.length} files, ${stored} bytes stored.
${entries.map((e) => `// ${e.hex} ${e.key}`).join("\n")}
// ${trayDigest} tray icon
#include "native_bridge/assets.h"

__asm__(".section .rodata\\n"
${asm}${icon}    ".previous\\n");

${decls}
namespace tesvani::native_bridge::assets {

const std::vector<Entry>& table() {
    static const std::vector<Entry> entries = {
${rows}    };
    return entries;
}

std::string_view tray_icon() {
    return {tesvani_tray_icon, static_cast<std::size_t>(tesvani_tray_icon_end - tesvani_tray_icon)};
}

}  // namespace tesvani::native_bridge::assets
`;
if (!existsSync(out) || readFileSync(out, "utf8") !== text) writeFileSync(out, text);
console.log(`web assets: ${entries.length} files, ${stored} bytes stored`);

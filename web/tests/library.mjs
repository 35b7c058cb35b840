// A small library made through the server's own routes, and pictures for the thumbnail
// addresses the page asks for.
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});
function crc32(bytes) {
  let c = -1;
  for (const b of bytes) c = CRC[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** A solid grey PNG of the given size. */
export function png(width, height, grey = 128) {
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head[8] = 8; // bit depth
  head[9] = 0; // greyscale
  const row = Buffer.alloc(width + 1, grey);
  row[0] = 0;
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", head), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

async function call(port, method, path, body) {
  const answer = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await answer.text();
  if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

/** Image rows named photo-000.jpg ... in folder /library/<folder>, 400 x 300 each. */
export async function seedPhotos(port, count, extra = () => ({})) {
  const made = [];
  for (let i = 0; i < count; i++) {
    const name = `photo-${String(i).padStart(3, "0")}.jpg`;
    const folder = `/library/${i < count / 2 ? "first" : "second"}`;
    const row = {
      name,
      path: `${folder}/${name}`,
      folder,
      mime: "image/jpeg",
      file_hash: `hash${String(i).padStart(4, "0")}`,
      size: 1000 + i,
      width: 400,
      height: 300,
      date_time: new Date(Date.UTC(2024, 0, 1 + i, 12)).toISOString().replace(/\.\d+Z$/, "Z"),
      ...extra(i),
    };
    await call(port, "POST", "/api/images", row);
    made.push(row);
  }
  const rows = await call(port, "GET", "/api/images?limit=-1&order_by=asc:path");
  return rows;
}

export const api = call;

/** Answers every thumbnail address with a picture of the photo's size (400 x 300 unless told). */
export async function servePictures(page, size = () => [400, 300]) {
  await page.route("**/api/utils/file/thumbnail?*", (route) => {
    const path = new URL(route.request().url()).searchParams.get("path") ?? "";
    const [w, h] = size(path);
    return route.fulfill({ status: 200, contentType: "image/png", body: png(w, h) });
  });
}

/** An album of `count` real pictures in the instance's folder, made through the server's routes;
 * `fields` may share it. Answers its id, its folder and its first picture. */
export async function sharedAlbum(tesvani, name, count, fields = {}) {
  const folder = join(tesvani.dir, "photos", name.replace(/\W/g, "_"));
  mkdirSync(folder, { recursive: true });
  const created = await api(tesvani.port, "POST", "/api/virtual_directories", { name, parent_id: 0, ...fields });
  const id = created.id;
  for (let i = 0; i < count; i++) {
    const file = join(folder, `p-${String(i).padStart(3, "0")}.png`);
    writeFileSync(file, png(40, 30, 40 + ((i * 7) % 200)));
    const hash = `${name.replace(/\W/g, "")}${String(i).padStart(4, "0")}`;
    const row = {
      name: `p-${String(i).padStart(3, "0")}.png`,
      path: file,
      folder,
      mime: "image/png",
      file_hash: hash,
      size: 1000 + i,
      width: 40,
      height: 30,
      date_time: new Date(Date.UTC(2024, 0, 1 + i, 12)).toISOString().replace(/\.\d+Z$/, "Z"),
      location: i % 2 ? "Lyon" : "Paris",
      latitude: i % 2 ? 45.76 : 48.85,
      longitude: i % 2 ? 4.83 : 2.35,
      tags: i % 3 ? "sea;sky" : "sea",
    };
    await api(tesvani.port, "POST", "/api/images", row);
    await api(tesvani.port, "POST", "/api/virtual_files", { parent_id: id, name: row.name, path: file, file_hash: hash });
  }
  await api(tesvani.port, "GET", `/api/virtual_directories/files/${id}`);
  const album = await api(tesvani.port, "GET", `/api/virtual_directories/${id}`);
  if (count) await api(tesvani.port, "PUT", `/api/virtual_directories/${id}`, { ...album, cover: join(folder, "p-000.png") });
  return { id, folder, first: join(folder, "p-000.png") };
}

/** Photos written as PNG files into `folder` and entered as rows pointing at them. */
export async function seedFiles(port, folder, count, extra = () => ({})) {
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < count; i++) {
    const name = `pic-${String(i).padStart(2, "0")}.png`;
    const path = `${folder}/${name}`;
    const bytes = png(400, 300, 40 + i * 20);
    writeFileSync(path, bytes);
    await call(port, "POST", "/api/images", {
      name,
      path,
      folder,
      mime: "image/png",
      file_hash: `file${i}-${folder.length}`,
      size: bytes.length,
      width: 400,
      height: 300,
      ...extra(i),
    });
  }
  const rows = await call(port, "GET", "/api/images?limit=-1&order_by=asc:path");
  return rows.filter((r) => r.folder === folder);
}

/** Width and height of a PNG or JPEG picture. */
export function pictureSize(bytes) {
  if (bytes[0] === 0x89) return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
  for (let at = 2; at + 9 < bytes.length; ) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xc2) return [bytes.readUInt16BE(at + 7), bytes.readUInt16BE(at + 5)];
    at += 2 + length;
  }
  return null;
}

const PHOTO_SOURCES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "third_party", "test-photos");

/** Real photos for a library: the test photos of the machine as JPEGs, each also as a few crops
 * and a mirror image, written into `folder`, dated a month apart. Answers the file names. */
export function writeRealPhotos(folder, { variants = 5 } = {}) {
  mkdirSync(folder, { recursive: true });
  const sources = existsSync(PHOTO_SOURCES) ? readdirSync(PHOTO_SOURCES).filter((n) => n.endsWith(".png")).sort() : [];
  const made = [];
  let n = 0;
  for (const source of sources) {
    const input = join(PHOTO_SOURCES, source);
    const [width, height] = pictureSize(readFileSync(input));
    const stem = source.replace(/\.png$/, "");
    const cuts = [
      [0, 0, width, height],
      [0, 0, Math.floor(width * 0.6), Math.floor(height * 0.6)],
      [Math.floor(width * 0.4), Math.floor(height * 0.4), Math.floor(width * 0.6), Math.floor(height * 0.6)],
      [Math.floor(width * 0.2), 0, Math.floor(width * 0.6), height],
    ].slice(0, Math.max(1, variants - 1));
    for (const [k, [left, top, w, h]] of cuts.entries()) {
      const name = `${stem}-${k + 1}.jpg`;
      execFileSync("vips", ["crop", input, `${join(folder, name)}[Q=85]`, String(left), String(top), String(w), String(h)]);
      made.push(name);
    }
    if (variants > cuts.length) {
      const name = `${stem}-mirror.jpg`;
      execFileSync("vips", ["flip", input, `${join(folder, name)}[Q=85]`, "horizontal"]);
      made.push(name);
    }
  }
  for (const name of made) {
    const when = new Date(Date.UTC(2024, 0, 1) + n++ * 30 * 86400000);
    utimesSync(join(folder, name), when, when);
  }
  return made;
}

/** Cities with a position in each: photos taken there carry it in their EXIF block. */
export const CITIES = {
  paris: [48.8566, 2.3522],
  rome: [41.8919, 12.5113],
  reykjavik: [64.1466, -21.9426],
  tokyo: [35.6895, 139.6917],
  seoul: [37.5665, 126.978],
  beijing: [39.9042, 116.4074],
};

const CAMERA_FILES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "fixtures", "camera-files");

/** A library folder: the real camera files of the repository and `each` generated JPEGs per city
 * of `cities`, named <city>-<n>.jpg, with that city's GPS position. Answers the generated names. */
export function writeTravelPhotos(folder, cities = Object.keys(CITIES), each = 3) {
  mkdirSync(folder, { recursive: true });
  for (const name of readdirSync(CAMERA_FILES)) if (name !== "README.md") copyFileSync(join(CAMERA_FILES, name), join(folder, name));
  const made = [];
  let n = 0;
  for (const city of cities) {
    const [latitude, longitude] = CITIES[city];
    for (let k = 0; k < each; k++) {
      const name = `${city}-${k + 1}.jpg`;
      const file = join(folder, name);
      // A distinct picture each (a gradient of its own hue), so that no two are copies.
      execFileSync("convert", ["-size", "480x320", `gradient:hsl(${(n * 37) % 360},60%,40%)-hsl(${(n * 53 + 90) % 360},50%,70%)`, "-quality", "85", file]);
      execFileSync("exiftool", [
        "-q",
        "-overwrite_original",
        `-GPSLatitude=${Math.abs(latitude)}`,
        `-GPSLatitudeRef=${latitude < 0 ? "S" : "N"}`,
        `-GPSLongitude=${Math.abs(longitude)}`,
        `-GPSLongitudeRef=${longitude < 0 ? "W" : "E"}`,
        `-DateTimeOriginal=2023:0${1 + (n % 9)}:1${k} 10:2${k}:3${k}`,
        "-Make=Tesvani Test",
        "-Model=Travel",
        file,
      ]);
      made.push(name);
      n++;
    }
  }
  return made;
}

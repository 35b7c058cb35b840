#!/usr/bin/env bash
# Checks the metadata tag writer over folders of photos, on copies (the originals are only read):
# every JPEG, PNG, TIFF and WebP file below the folders gets four stars, a description and two
# keywords, and the reference reader (exiftool) compares each copy's tags before and after.
# Prints one line per file, with where its maker note lies before and after, and the counts:
#   taken    the edit was written and every other tag reads as before (the maker note kept)
#   refused  the writer declined (the reason follows) and the copy's bytes are unchanged
#   damaged  anything else: another tag changed, the maker note moved or changed, or a refused
#            file changed
# Usage: bash scripts/exif-sweep.sh FOLDER... (TESVANI_SWEEP_BIN names the sweep program; by
# default the one of build/release, else of build/test, built here when missing).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ "$#" -ge 1 ] || { echo "usage: $0 FOLDER..." >&2; exit 2; }
command -v exiftool >/dev/null || { echo "exiftool is missing (Debian: libimage-exiftool-perl)" >&2; exit 2; }

bin="${TESVANI_SWEEP_BIN:-}"
if [ -z "$bin" ]; then
  for dir in build/release build/test; do
    if [ -x "$root/$dir/bench/exif_sweep_bench" ]; then bin="$root/$dir/bench/exif_sweep_bench"; break; fi
  done
fi
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESVANI_BUILD_BENCH=ON >/dev/null
  cmake --build "$root/build/release" --target exif_sweep_bench >/dev/null
  bin="$root/build/release/bench/exif_sweep_bench"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
n=0
while IFS= read -r -d '' file; do
  n=$((n + 1))
  copy="$work/files/$(printf '%05d' "$n")_$(basename "$file")"
  cp -p "$file" "$copy"
  chmod u+w "$copy"
  printf '%s\t%s\n' "$copy" "$file" >> "$work/names.tsv"
done < <(find "$@" -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' -o -iname '*.tif' \
                              -o -iname '*.tiff' -o -iname '*.webp' \) -print0 | sort -z)
[ "$n" -gt 0 ] || { echo "no photo files found" >&2; exit 1; }

(cd "$work/files" && sha256sum -- * > "$work/before.sha256")
exiftool -a -G1 -j -n -q -q "$work/files" > "$work/before.json" 2>/dev/null || true
"$bin" "$work"/files/* > "$work/outcome.tsv"
exiftool -a -G1 -j -n -q -q "$work/files" > "$work/after.json" 2>/dev/null || true
(cd "$work/files" && sha256sum -- * > "$work/after.sha256")

/usr/bin/python3 - "$work" <<'PY'
import json, os, struct, sys
work = sys.argv[1]
EDITED = {"IFD0:ImageDescription", "IFD0:Rating", "IFD0:RatingPercent", "IFD0:XPKeywords",
          "XMP-xmp:Rating", "XMP-microsoft:RatingPercent", "XMP-dc:Description", "XMP-dc:Subject"}
EXPECTED = {"IFD0:ImageDescription": "metadata sweep", "IFD0:Rating": 4, "IFD0:RatingPercent": 75,
            "IFD0:XPKeywords": "sweep;test"}
def tags(name):
    try:
        data = json.load(open(os.path.join(work, name)))
    except ValueError:
        data = []
    out = {}
    for entry in data:
        kept = {}
        for key, value in entry.items():
            if key == "SourceFile" or key.startswith("System:") or key == "ExifTool:ExifToolVersion":
                continue
            if key.endswith(("Offset", "Offsets", "Start")):
                continue
            kept[key] = value
        out[os.path.basename(entry["SourceFile"])] = kept
    return out
def sums(name):
    return dict(reversed(line.rstrip("\n").split("  ", 1)) for line in open(os.path.join(work, name)))
def maker_note(data):
    """(offset in the file, bytes) of the maker note of a JPEG's EXIF block or a TIFF file."""
    base = None
    if data[:2] == b"\xff\xd8":
        at = 2
        while at + 10 <= len(data) and data[at] == 0xFF and data[at + 1] != 0xDA:
            length = struct.unpack(">H", data[at + 2:at + 4])[0]
            if data[at + 1] == 0xE1 and data[at + 4:at + 10] == b"Exif\0\0":
                base = at + 10
                break
            at += 2 + length
    elif data[:4] in (b"II*\0", b"MM\0*"):
        base = 0
    if base is None:
        return None
    try:
        e = "<" if data[base:base + 2] == b"II" else ">"
        u16 = lambda p: struct.unpack(e + "H", data[base + p:base + p + 2])[0]
        u32 = lambda p: struct.unpack(e + "I", data[base + p:base + p + 4])[0]
        def find(ifd, tag):
            for i in range(u16(ifd)):
                if u16(ifd + 2 + 12 * i) == tag:
                    return ifd + 2 + 12 * i
            return None
        exif = find(u32(4), 0x8769)
        note = find(u32(exif + 8), 0x927C) if exif is not None else None
        if note is None:
            return None
        at, size = base + u32(note + 8), u32(note + 4)
        return at, data[at:at + size]
    except (struct.error, TypeError):
        return None
before, after = tags("before.json"), tags("after.json")
sum_before, sum_after = sums("before.sha256"), sums("after.sha256")
names = dict(line.rstrip("\n").split("\t", 1) for line in open(os.path.join(work, "names.tsv")))
import hashlib
def note_of(path):
    found = maker_note(open(path, "rb").read())
    return (str(found[0]), hashlib.sha256(found[1]).hexdigest()) if found else ("-", "-")
counts = {"taken": 0, "refused": 0, "damaged": 0}
for line in open(os.path.join(work, "outcome.tsv")):
    parts = line.rstrip("\n").split("\t")
    verdict, copy = parts[0], parts[1]
    base = os.path.basename(copy)
    original = names.get(copy, copy)
    # The original was only read: its maker note is the one before the edit.
    was_note, now_note = note_of(original), note_of(copy)
    place = "no maker note" if was_note[0] == "-" and now_note[0] == "-" else "maker note at %s" % was_note[0]
    if was_note != now_note:
        place += " -> %s%s" % (now_note[0], "" if was_note[1] == now_note[1] else ", its bytes changed")
    if verdict == "refused":
        state = "refused" if sum_before[base] == sum_after[base] else "damaged"
        detail = parts[2] if len(parts) > 2 else ""
        if state == "damaged":
            detail = "refused but its bytes changed: " + detail
    else:
        was, now = before.get(base, {}), after.get(base, {})
        # A file without EXIF gets a block, and with it a byte order.
        changed = sorted(k for k in set(was) | set(now) if k not in EDITED and was.get(k) != now.get(k)
                         and not (k == "File:ExifByteOrder" and k not in was))
        missing = sorted(k for k, v in EXPECTED.items() if now.get(k) != v)
        state = "taken" if not missing and not changed and was_note == now_note else "damaged"
        detail = ""
        if missing:
            detail = "does not read back: %s; " % ", ".join(missing)
        if changed:
            detail += "%d tags changed: %s" % (len(changed), ", ".join(changed[:8]))
    counts[state] += 1
    print("%-8s %s  [%s]%s" % (state, original, place, ("  (" + detail + ")") if detail else ""))
total = sum(counts.values())
print("%d files: %d taken (%.1f %%), %d refused, %d damaged" % (total, counts["taken"], 100.0 * counts["taken"] / total,
                                                                counts["refused"], counts["damaged"]))
PY

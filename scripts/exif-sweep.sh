#!/usr/bin/env bash
# Checks the metadata tag writer over folders of photos, on copies (the originals are only read):
# every JPEG, PNG, TIFF and WebP file below the folders gets a description edit, and the
# reference reader (exiftool) compares each copy's tags before and after. Prints one line per
# file and the counts:
#   kept     the edit was written and every other tag reads as before
#   refused  the writer declined (the reason follows) and the copy's bytes are unchanged
#   damaged  anything else: a tag other than the description changed, or a refused file changed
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
import json, os, sys
work = sys.argv[1]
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
before, after = tags("before.json"), tags("after.json")
sum_before, sum_after = sums("before.sha256"), sums("after.sha256")
names = dict(line.rstrip("\n").split("\t", 1) for line in open(os.path.join(work, "names.tsv")))
counts = {"kept": 0, "refused": 0, "damaged": 0}
for line in open(os.path.join(work, "outcome.tsv")):
    parts = line.rstrip("\n").split("\t")
    verdict, copy = parts[0], parts[1]
    base = os.path.basename(copy)
    original = names.get(copy, copy)
    if verdict == "refused":
        state = "refused" if sum_before[base] == sum_after[base] else "damaged"
        detail = parts[2] if len(parts) > 2 else ""
        if state == "damaged":
            detail = "refused but its bytes changed: " + detail
    else:
        was, now = before.get(base, {}), after.get(base, {})
        changed = sorted(k for k in set(was) | set(now)
                         if k != "IFD0:ImageDescription" and was.get(k) != now.get(k))
        described = now.get("IFD0:ImageDescription") == "metadata sweep"
        state = "kept" if described and not changed else "damaged"
        detail = ""
        if not described:
            detail = "the description does not read back; "
        if changed:
            detail += "%d tags changed: %s" % (len(changed), ", ".join(changed[:8]))
    counts[state] += 1
    print("%-8s %s%s" % (state, original, ("  (" + detail + ")") if detail else ""))
print("%d files: %d kept, %d refused, %d damaged" % (sum(counts.values()), counts["kept"], counts["refused"], counts["damaged"]))
PY

#!/usr/bin/env bash
# Peak memory and time of one dry run over decompression bombs, four of
# each kind in one folder and four upload threads, as a user's library might
# hold them: 13000² progressive JPEGs (4:2:0 and 4:4:4), 13000² PNGs
# (plain and interlaced) and GIF canvas bombs named .jpg.
#   bench/hostile_photo_bench.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ninja -C "$build" tarvimo_sync >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/photos"

vips black "$work/black.v" 13000 13000 --bands 3
vips jpegsave "$work/black.v" "$work/prog420.jpg" --interlace
vips jpegsave "$work/black.v" "$work/prog444.jpg" --interlace --subsample-mode off
vips pngsave "$work/black.v" "$work/plain.png"
vips pngsave "$work/black.v" "$work/adam7.png" --interlace
python3 - "$work/gif.jpg" <<'PY'
import struct, sys
# A 65535 x 2730 canvas with no image in it, padded past the scanner's
# least photo size.
open(sys.argv[1], "wb").write(b"GIF89a" + struct.pack("<HH", 65535, 2730) + b"\0\0\0;" + b"\0" * 40000)
PY
for n in 1 2 3 4; do
  for f in prog420.jpg prog444.jpg plain.png adam7.png gif.jpg; do cp "$work/$f" "$work/photos/$n-$f"; done
done
ls -l "$work/photos" | awk 'NR > 1 { s += $5 } END { print NR - 1 " photos, " s " bytes" }'

/usr/bin/time -v "$build/tarvimo_sync/tarvimo_sync" --dir "$work/photos" --state "$work/state.json" \
  --dry-run --classify off --id-mode name --workers 4 2>"$work/time.txt" | grep -E "扫描|失败"
grep -E "Maximum resident|Elapsed" "$work/time.txt"
python3 -c "import json,sys,collections; s=json.load(open(sys.argv[1])); print(collections.Counter(i['err'] for i in s['items'].values()))" "$work/state.json"

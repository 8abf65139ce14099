#!/usr/bin/env bash
# Thumbnails and metadata side by side with their peers, in one run, on
# photos painted here (a camera's 12 megapixels, a phone's 8 stored sideways,
# and 24 megapixels) and, for read_meta, the test fixtures' real camera
# photos too: make_thumb against
# the same algorithm in Pillow (plain and with draft), against vipsthumbnail
# for the same target, peak memory per photo, read_meta per photo, and the
# throughput of 2 threads against 1. Needs `scripts/setup --bench`.
#   bench/thumbnail_bench.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" thumbnail_bench read_meta_bench paint_photos >/dev/null
bench_bin="$build/bench"
fixtures=tests/fixtures/photos
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench_bin/paint_photos" "$work" 1 4032x3024
"$bench_bin/paint_photos" "$work" 1 3264x2448 6
"$bench_bin/paint_photos" "$work" 1 6000x4000
photos=("$work"/painted_*.jpg)

echo "== make_thumb, one thread (median of 5)"
"$bench_bin/thumbnail_bench" --repeat 5 "${photos[@]}"
echo "== Pillow, same algorithm (median of 5)"
/usr/bin/python3 bench/thumbnail_bench_pillow.py --repeat 5 "${photos[@]}"
echo "== Pillow with draft (median of 5)"
/usr/bin/python3 bench/thumbnail_bench_pillow.py --draft --repeat 5 "${photos[@]}"

echo "== peak memory of one process per photo, KiB: make_thumb / Pillow / Pillow draft"
for photo in "${photos[@]}"; do
  ours=$(/usr/bin/time -f %M "$bench_bin/thumbnail_bench" --repeat 1 "$photo" 2>&1 >/dev/null)
  pillow=$(/usr/bin/time -f %M /usr/bin/python3 bench/thumbnail_bench_pillow.py --repeat 1 "$photo" 2>&1 >/dev/null)
  draft=$(/usr/bin/time -f %M /usr/bin/python3 bench/thumbnail_bench_pillow.py --draft --repeat 1 "$photo" 2>&1 >/dev/null)
  echo "$(basename "$photo"): $ours / $pillow / $draft"
done

echo "== one process per photo: make_thumb against vipsthumbnail to 1280 at Q82"
for photo in "${photos[@]}"; do
  hyperfine -N --warmup 2 --runs 10 --style basic \
    "$bench_bin/thumbnail_bench --repeat 1 $photo" \
    "vipsthumbnail $photo -s 1280 -o $work/vips.jpg[Q=82,optimize_coding,interlace,strip]" 2>&1 |
    grep -E "Benchmark|Time|faster|±"
done

echo "== read_meta, warm cache"
"$bench_bin/read_meta_bench" --repeat 200 "$fixtures"/*/*.jpg "$fixtures"/tiff/* "${photos[@]}"

echo "== throughput, 2 threads against 1"
"$bench_bin/thumbnail_bench" --throughput-only --threads 2 --repeat 4 "${photos[@]}"

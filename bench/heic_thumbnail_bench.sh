#!/usr/bin/env bash
# HEIC and AVIF thumbnails against vipsthumbnail on the same files, one
# process per photo: a 12-megapixel HEIC and AVIF (4032 x 3024, a phone's
# size) made here from generated texture, and the same picture as a JPEG for
# comparison. Needs `scripts/setup --bench`.
#   bench/heic_thumbnail_bench.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" thumbnail_bench >/dev/null
bench_bin="$build/bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Texture at several scales in three bands, so that the codecs have
# detail to work on.
for band in r g b; do
  vips perlin "$work/coarse_$band.v" 4032 3024 --cell-size 256 --uchar
  vips perlin "$work/fine_$band.v" 4032 3024 --cell-size 16 --uchar
  vips add "$work/coarse_$band.v" "$work/fine_$band.v" "$work/sum_$band.v"
  vips linear "$work/sum_$band.v" "$work/$band.v" 0.5 0 --uchar
done
vips bandjoin "$work/r.v $work/g.v $work/b.v" "$work/joined.v"
vips copy "$work/joined.v" "$work/phone.v" --interpretation srgb
vips copy "$work/phone.v" "$work/phone.heic[Q=80]"
vips copy "$work/phone.v" "$work/phone.avif[Q=60]"
vips copy "$work/phone.v" "$work/phone.jpg[Q=92]"

for photo in "$work/phone.heic" "$work/phone.avif" "$work/phone.jpg"; do
  echo "== $(basename "$photo"): make_thumb against vipsthumbnail to 1280 at Q82"
  hyperfine -N --warmup 2 --runs 10 --style basic \
    "$bench_bin/thumbnail_bench --all-formats --repeat 1 $photo" \
    "vipsthumbnail $photo -s 1280 -o $work/vips.jpg[Q=82,optimize_coding,interlace,strip]" 2>&1 |
    grep -E "Benchmark|Time|faster|±"
done

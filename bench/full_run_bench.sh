#!/usr/bin/env bash
# The whole engine against its parts, in one run:
#  1. a dry run over 200 copies of two large painted photos with 4 workers:
#     photos per second, CPU use, peak memory, and the ratio to the bare
#     make_thumb throughput on 2 threads (thumbnail_bench) over the same files;
#  2. a real run of 1,000 small photos against the local archive service on
#     loopback, with 1 and with 4 workers.
#   bench/full_run_bench.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" tarvimo_sync local_archive thumbnail_bench paint_photos >/dev/null
sync="$build/tarvimo_sync/tarvimo_sync"
work=$(mktemp -d)
trap 'kill $service 2>/dev/null || true; rm -rf "$work"' EXIT
service=""

# Copies differ by bytes appended after the JPEG's end, so each has its own id.
copies() {  # source count folder
  mkdir -p "$3"
  for i in $(seq "$2"); do
    { cat "$1"; head -c "$i" /dev/zero; } >"$3/$(basename "$1" .jpg)_$i.jpg"
  done
}

echo "== 1. dry run over 200 large photos"
"$build/bench/paint_photos" "$work/painted" 1 4032x3024
"$build/bench/paint_photos" "$work/painted" 1 3264x2448 6
for photo in "$work"/painted/*.jpg; do copies "$photo" 100 "$work/large"; done
echo "-- bare make_thumb, 2 threads"
"$build/bench/thumbnail_bench" --threads 2 --throughput-only "$work"/large/*.jpg
echo "-- tarvimo_sync --dry-run --workers 4"
/usr/bin/time -f "wall %e s, CPU %P, peak memory %M KiB" \
  "$sync" --dir "$work/large" --dry-run --classify folder --workers 4 --state "$work/state1.json" \
  | grep -E "共发现|用时"

echo "== 2. real run of 1,000 small photos against the local archive service"
"$build/bench/paint_photos" "$work/painted_small" 1 806x605
copies "$work"/painted_small/*.jpg 1000 "$work/small"
"$build/tools/local_archive/local_archive" --db "$work/archive.sqlite" --user bench:bench \
  >"$work/service.out" 2>/dev/null &
service=$!
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$work/service.out"); [[ -n "$url" ]] && break; sleep 0.1
done
for workers in 1 4; do
  echo "-- --workers $workers"
  /usr/bin/time -f "wall %e s, CPU %P, peak memory %M KiB" \
    "$sync" --api "$url/api/member-archive" --user bench --pass bench --dir "$work/small" --force \
    --classify folder --workers "$workers" --state "$work/state2.json" | grep -E "扫描|用时"
done

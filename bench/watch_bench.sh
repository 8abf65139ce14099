#!/usr/bin/env bash
# The watching session over a large library, against the local archive
# service on loopback:
#  1. idle cost: CPU time (utime + stime from /proc/<pid>/stat) used in 60
#     idle seconds and the resident memory, of `tarvimo_sync --watch` over
#     80,000 small photos in 400 folders, beside the peer `inotifywait -m -r`
#     watching the same tree in the same minute; with OpenBLAS as it starts
#     and with OPENBLAS_NUM_THREADS=1;
#  2. latency: from the last photo of a 500-photo copy to the sync's
#     progress line "500/500" (every record at the service), less the
#     settle time, beside the peer: a one-shot run started by hand right
#     after a copy of 500 more photos, to the same line.
#   bench/watch_bench.sh [build directory, default build] [idle seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
idle=${2:-60}
settle=5
scripts/setup --bench
[[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" -j4 tarvimo_sync local_archive paint_photos >/dev/null
sync="$build/tarvimo_sync/tarvimo_sync"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
ticks=$(getconf CLK_TCK)

# Copies differ by bytes appended after the JPEG's end, so each has its own id.
copies() {  # source folder first count
  python3 - "$@" <<'PY'
import os, sys
source, folder, first, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = open(source, "rb").read()
os.makedirs(folder, exist_ok=True)
for i in range(first, first + count):
    with open(os.path.join(folder, f"p{i:06d}.jpg"), "wb") as out:
        out.write(data + b"\0" * (i + 1))
PY
}

cpu_seconds() {  # pid
  awk -v t="$ticks" '{printf "%.3f", ($14 + $15) / t}' "/proc/$1/stat"
}
rss_mib() {  # pid
  awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"
}
# Waits until `piece` shows in the file, for at most `limit` seconds.
wait_for() {  # file piece limit
  for _ in $(seq $(($3 * 20))); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "watch_bench: \"$2\" never showed in $1" >&2; return 1
}

echo "== painting 80,000 photos in 400 folders"
"$build/bench/paint_photos" "$work/painted" 1 400x300 >/dev/null
source_photo=$(ls "$work"/painted/*.jpg)
for f in $(seq 0 399); do copies "$source_photo" "$work/library/f$f" $((f * 200)) 200; done

"$build/tools/local_archive/local_archive" --db "$work/archive.sqlite" --user bench:bench \
  >"$work/service.out" 2>/dev/null &
pids+=($!)
wait_for "$work/service.out" "listening on " 10
url=$(sed -n 's/^listening on //p' "$work/service.out")
common=(--api "$url/api/member-archive" --user bench --pass bench --classify folder
  --state "$work/state.json")
echo "== first sync of the library (not measured)"
"$sync" "${common[@]}" --dir "$work/library" | grep -E "扫描 .* 张"

idle_round() {  # label, then environment assignments
  local label=$1; shift
  local out="$work/watch_$label.txt"
  env "$@" "$sync" "${common[@]}" --dir "$work/library" --watch --settle "$settle" >"$out" 2>&1 &
  local watch=$!
  pids+=($watch)
  wait_for "$out" "正在监视照片目录" 120
  inotifywait -m -r -q -e close_write,moved_to,create "$work/library" >/dev/null 2>&1 &
  local peer=$!
  pids+=($peer)
  sleep 2  # both set their watches
  local w0 p0 w1 p1
  w0=$(cpu_seconds "$watch"); p0=$(cpu_seconds "$peer")
  sleep "$idle"
  w1=$(cpu_seconds "$watch"); p1=$(cpu_seconds "$peer")
  echo "-- idle $idle s, $label"
  echo "   tarvimo_sync --watch: CPU $(echo "$w1 - $w0" | bc) s, RSS $(rss_mib "$watch") MiB," \
    "threads $(ls "/proc/$watch/task" | wc -l)"
  echo "   inotifywait -m -r:    CPU $(echo "$p1 - $p0" | bc) s, RSS $(rss_mib "$peer") MiB"
  kill "$peer"
  echo "$watch" >"$work/watch.pid"
}

idle_round openblas-default
watch=$(cat "$work/watch.pid")
out="$work/watch_openblas-default.txt"

# Seconds from `since` (date +%s.%N) until the progress line of 500 photos
# shows in the file.
until_all_sent() {  # file since
  wait_for "$1" "500/500" 120
  echo "$(date +%s.%N) - $2" | bc
}

echo "== latency: 500 photos copied into a new folder"
copies "$source_photo" "$work/library/new1" 100000 500
last=$(date +%s.%N)
sent=$(until_all_sent "$out" "$last")
echo "   tarvimo_sync --watch: last photo to its record, less the $settle s settle:" \
  "$(echo "$sent - $settle" | bc) s"
wait_for "$out" "同步完成" 120
kill -INT "$watch"; wait "$watch" || true

echo "-- peer: a one-shot run started right after a copy of 500 more"
copies "$source_photo" "$work/library/new2" 200000 500
start=$(date +%s.%N)
"$sync" "${common[@]}" --dir "$work/library" >"$work/one_shot.txt" 2>&1 &
one_shot=$!
sent=$(until_all_sent "$work/one_shot.txt" "$start")
wait "$one_shot"
echo "   one-shot run: start to the last record $sent s" \
  "(it ended after $(echo "$(date +%s.%N) - $start" | bc) s)"

idle_round openblas-one-thread OPENBLAS_NUM_THREADS=1
kill -INT "$(cat "$work/watch.pid")"

#!/usr/bin/env bash
# The progress file at the scale of a life's work, this build against a peer
# build of tarvimo_sync, each on a fresh local archive service over loopback:
#  1. a first real sync of many small photos (default 80,000): the bytes the
#     run writes into the progress file's folder (the progress file, its
#     temporary files, the journals and the id cache; counted from the
#     traced write calls) against the final progress file's size, and the
#     photos per second over the first and the last 10% of the uploads;
#  2. with KILLS set (e.g. KILLS=30), the same sync killed with SIGKILL at
#     that many random moments of its upload stage (up to 3 s into it),
#     each followed by a new run, and a last run to
#     the end: the uploads beyond one per photo, and whether the progress
#     file records exactly what the service holds.
#   PEER=<older tarvimo_sync> [KILLS=30] [ORDER="peer this"] \
#     bench/progress_scale_bench.sh [photos] [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."
photos=${1:-80000}
build=${2:-build}
kills=${KILLS:-0}
[[ -n "${PEER:-}" ]] || { echo "set PEER to the tarvimo_sync to compare with" >&2; exit 2; }
[[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" tarvimo_sync local_archive paint_photos >/dev/null
ours="$build/tarvimo_sync/tarvimo_sync"
helper="python3 bench/progress_scale_bench.py"
work=$(mktemp -d)
service=""
trap 'kill $service 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/bench/paint_photos" "$work/painted" 1 400x300 >/dev/null
$helper copies "$work"/painted/*.jpg "$photos" "$work/photos"

start_service() {  # fresh archive; sets $service and $api
  kill $service 2>/dev/null || true
  rm -f "$work/archive.sqlite"*
  "$build/tools/local_archive/local_archive" --db "$work/archive.sqlite" --user bench:bench \
    >"$work/service.out" 2>/dev/null &
  service=$!
  local url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening on //p' "$work/service.out"); [[ -n "$url" ]] && break; sleep 0.1
  done
  api="$url/api/member-archive"
}

sync_args() {  # binary
  echo "$1" --api "$api" --user bench --pass bench --dir "$work/photos" --classify folder \
    --state "$work/state/state.json"
}

stamped() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

first_sync() {  # label binary
  start_service
  rm -rf "$work/state"; mkdir "$work/state"
  strace -f --seccomp-bpf -qq -s0 -y -e trace=write,pwrite64,writev -o "$work/trace" \
    $(sync_args "$2") | stamped >"$work/$1.out"
  local written final
  written=$($helper bytes "$work/trace" "$work/state")
  final=$(stat -c %s "$work/state/state.json")
  echo "-- $1: wrote $written bytes beside a final progress file of $final bytes:" \
    "$(python3 -c "print('%.2f' % ($written / $final))")x"
  echo "   photos/s first 10%, last 10%, last/first: $($helper rates "$work/$1.out")"
  echo "   records, redundant uploads: $($helper redundant "$work/archive.sqlite")"
}

killed_sync() {  # label binary
  start_service
  rm -rf "$work/state"; mkdir "$work/state"
  for _ in $(seq "$kills"); do
    : >"$work/killed.out"
    $(sync_args "$2") >"$work/killed.out" &
    local run=$!
    # Killed while it uploads: a kill during the scan or the selection
    # costs no upload, whatever the program does.
    while kill -0 $run 2>/dev/null && ! grep -q '\[4/4\]' "$work/killed.out"; do sleep 0.05; done
    sleep "$(python3 -c "import random; print(random.uniform(0, 3))")"
    kill -9 $run 2>/dev/null || true
    wait $run 2>/dev/null || true
  done
  $(sync_args "$2") >/dev/null
  echo "-- $1, $kills kills: records, redundant uploads: $($helper redundant "$work/archive.sqlite")"
  echo "   $($helper check "$work/archive.sqlite" "$work/state/state.json")"
}

# ORDER="peer this" runs the peer first, to see whether the load of the
# machine drifted between the two.
binary() { if [[ $1 == this ]]; then echo "$ours"; else echo "$PEER"; fi; }
order=${ORDER:-this peer}
echo "== 1. first sync of $photos photos"
for label in $order; do first_sync "$label" "$(binary "$label")"; done
if (( kills > 0 )); then
  echo "== 2. the same sync killed $kills times"
  for label in $order; do killed_sync "$label" "$(binary "$label")"; done
fi

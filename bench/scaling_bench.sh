#!/usr/bin/env bash
# Whole-run scaling: a dry run over 24 large painted photos (12 of 4032x3024,
# 12 of 3264x2448) with 2 upload threads against 1, this build beside a peer
# build, rounds interleaved so that both see the same machine; then the bare
# make_thumb throughput on 1 and 2 threads over the same photos. Prints the
# fastest and the median wall time of each, and the load average of each
# round: on a shared machine only the quiet rounds say anything.
#   PEER=<older tarvimo_sync> bench/scaling_bench.sh [rounds, default 5] [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
build=${2:-build}
[[ -n "${PEER:-}" ]] || { echo "set PEER to the tarvimo_sync to compare with" >&2; exit 2; }
[[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" tarvimo_sync paint_photos thumbnail_bench >/dev/null
ours="$build/tarvimo_sync/tarvimo_sync"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/paint_photos" "$work/large" 12 4032x3024 >/dev/null
"$build/bench/paint_photos" "$work/large" 12 3264x2448 6 >/dev/null

for round in $(seq "$rounds"); do
  for label in this peer; do
    binary=$ours; [[ $label == peer ]] && binary=$PEER
    for workers in 1 2; do
      rm -f "$work"/state.json*
      /usr/bin/time -f "$label $workers %e" -a -o "$work/times" "$binary" --dir "$work/large" \
        --dry-run --classify folder --workers "$workers" --state "$work/state.json" >/dev/null
    done
  done
  echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)"
done
python3 - "$work/times" <<'EOF'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    label, workers, seconds = line.split()
    times.setdefault((label, int(workers)), []).append(float(seconds))
for label in ("this", "peer"):
    one, two = times[(label, 1)], times[(label, 2)]
    print("%s: 1 worker %.2f s (median %.2f), 2 workers %.2f s (median %.2f), "
          "2 against 1: %.2fx fastest, %.2fx median" % (
              label, min(one), statistics.median(one), min(two), statistics.median(two),
              min(one) / min(two), statistics.median(one) / statistics.median(two)))
EOF
echo "-- bare make_thumb, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/thumbnail_bench" --threads 2 --throughput-only "$work"/large/*.jpg

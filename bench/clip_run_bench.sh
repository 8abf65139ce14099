#!/usr/bin/env bash
# The whole --classify clip run against the same run in folder mode, on the
# random model of the real ViT-B/32 sizes that clip_bench.sh makes:
#  1. dry runs of 24 large painted photos with 4 workers, clip and folder
#     mode taking turns: median wall time of each and their ratio;
#  2. the peak memory of a clip dry run over 100 large photos, 4 workers;
#  3. the CPU time (user + sys) of a folder-mode dry run with one upload
#     thread, as it is and with OPENBLAS_NUM_THREADS=1: OpenBLAS must cost
#     nothing when the model is not loaded.
#   bench/clip_run_bench.sh [build dir] [rounds]
# Pin it and unset the forced OpenBLAS kernel, e.g.
#   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c 8-11 bench/clip_run_bench.sh build 5
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-5}
dir=${CLIP_BENCH_DIR:-/tmp/clip_bench}
[[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" tarvimo_sync paint_photos >/dev/null
[[ -f $dir/hub/models--openai--clip-vit-base-patch32/snapshots/bench/model.safetensors ]] ||
  /usr/bin/python3 bench/clip_bench_peer.py make "$dir"
sync="$build/tarvimo_sync/tarvimo_sync"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HF_HOME=$dir HF_HUB_OFFLINE=1

# Copies differ by bytes appended after the JPEG's end, so each has its own id.
copies() {  # source count folder
  mkdir -p "$3"
  for i in $(seq "$2"); do
    { cat "$1"; head -c "$i" /dev/zero; } >"$3/$(basename "$1" .jpg)_$i.jpg"
  done
}
"$build/bench/paint_photos" "$work/painted" 1 4032x3024
"$build/bench/paint_photos" "$work/painted" 1 3264x2448 6
for photo in "$work"/painted/*.jpg; do copies "$photo" 12 "$work/large24"; done
for photo in "$work"/painted/*.jpg; do copies "$photo" 50 "$work/large100"; done

# Prints "<wall seconds> <user+sys seconds> <peak KiB>" of one dry run.
measure() {  # folder classify workers [env...]
  local folder=$1 classify=$2 workers=$3
  shift 3
  rm -f "$work"/state*
  env "$@" /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$sync" --dir "$folder" --dry-run \
    --classify "$classify" --workers "$workers" --state "$work/state.json" >/dev/null
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/runs"
for _ in $(seq "$rounds"); do
  echo "clip $(measure "$work/large24" clip 4)" >>"$work/runs"
  echo "folder $(measure "$work/large24" folder 4)" >>"$work/runs"
  echo "folder1 $(measure "$work/large24" folder 1)" >>"$work/runs"
  echo "folder1-blas1 $(measure "$work/large24" folder 1 OPENBLAS_NUM_THREADS=1)" >>"$work/runs"
done
wall() { awk -v k="$1" '$1 == k { print $2 }' "$work/runs" | median; }
cpu() { awk -v k="$1" '$1 == k { print $3 }' "$work/runs" | median; }
clip=$(wall clip)
folder=$(wall folder)
echo "== 1. dry run of 24 large photos, 4 workers (median of $rounds)"
echo "clip mode $clip s, folder mode $folder s, ratio $(awk -v a="$clip" -v b="$folder" 'BEGIN { printf "%.2f", a / b }')"
echo "== 2. clip dry run of 100 large photos, 4 workers"
read -r wall100 cpu100 peak100 < <(measure "$work/large100" clip 4)
echo "wall $wall100 s, CPU $cpu100 s, peak memory $((peak100 / 1024)) MB"
echo "== 3. folder-mode dry run with one upload thread, CPU user+sys (median of $rounds)"
echo "as it is $(cpu folder1) s, with OPENBLAS_NUM_THREADS=1 $(cpu folder1-blas1) s"

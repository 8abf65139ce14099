#!/usr/bin/env bash
# Runs the CLIP runtime's benchmark and its PyTorch peer on the same random
# model of the real ViT-B/32 sizes, and prints the speed ratio. Needs
# `scripts/setup --bench`.
#   bench/clip_bench.sh [build dir] [batches] [threads]
# The model (about 600 MB) and the painted photos are made once under
# ${CLIP_BENCH_DIR:-/tmp/clip_bench}.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[[ -f "$build/build.ninja" ]] || cmake -S "$here/.." -B "$build" -G Ninja >/dev/null
batches=${2:-10}
threads=${3:-2}
dir=${CLIP_BENCH_DIR:-/tmp/clip_bench}

ninja -C "$build" clip_bench paint_photos >/dev/null
if [[ ! -f $dir/hub/models--openai--clip-vit-base-patch32/snapshots/bench/model.safetensors ]]; then
  /usr/bin/python3 "$here/clip_bench_peer.py" make "$dir"
fi
# Two batches of painted photos: camera, phone (stored sideways) and small sizes.
if [[ ! -d $dir/photos ]]; then
  "$build/bench/paint_photos" "$dir/photos.tmp" 6 4032x3024
  "$build/bench/paint_photos" "$dir/photos.tmp" 5 3264x2448 6
  "$build/bench/paint_photos" "$dir/photos.tmp" 5 1600x1200
  mv "$dir/photos.tmp" "$dir/photos"
fi
ours=$("$build/bench/clip_bench" "$dir" "$batches" "$threads" | tee /dev/stderr)
peer=$(/usr/bin/python3 "$here/clip_bench_peer.py" run "$dir" "$batches" "$threads" | tee /dev/stderr)
a=$(sed -n 's/^OURS_IMAGES_PER_SECOND=//p' <<<"$ours")
b=$(sed -n 's/^PEER_IMAGES_PER_SECOND=//p' <<<"$peer")
echo "images/s: ours $a, PyTorch $b, ratio $(/usr/bin/python3 -c "print(round($a / $b, 2))")"

#!/usr/bin/env bash
# Runs the CLIP runtime's benchmark beside its peers, ONNX Runtime (the
# same weights exported from PyTorch) and PyTorch, on the same random model
# of the real ViT-B/32 sizes, batches of 8: rounds that take turns, each
# round every thread count, then the median images/s of each side. Needs
# `scripts/setup --bench`; ONNX Runtime comes from PyPI into a venv.
#   bench/clip_bench.sh [build dir] [rounds] [batches per run] [thread counts...]
# The model (about 600 MB), its ONNX export and the painted photos are made
# once under ${CLIP_BENCH_DIR:-/tmp/clip_bench}; the venv lives in
# ${CLIP_BENCH_VENV:-/tmp/venv-ort}. Pin the runs with taskset and unset
# OPENBLAS_CORETYPE for OpenBLAS's native kernel, e.g.
#   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c 8-11 bench/clip_bench.sh build 5 5 1 2 4
# A reference_embeds.bin copied there from an earlier build's embeds.bin
# makes clip_bench print how far today's embeddings are from it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[[ -f "$build/build.ninja" ]] || cmake -S "$here/.." -B "$build" -G Ninja >/dev/null
rounds=${2:-5}
batches=${3:-5}
shift $(($# < 3 ? $# : 3))
threads=("$@")
[[ ${#threads[@]} -gt 0 ]] || threads=(1 2 4)
dir=${CLIP_BENCH_DIR:-/tmp/clip_bench}
venv=${CLIP_BENCH_VENV:-/tmp/venv-ort}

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
# Debian's PyTorch exports the model; the venv sees it beside PyPI's
# runtime, pinned so that reruns compare like with like.
if [[ ! -x $venv/bin/python ]]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv"
  "$venv/bin/pip" install -q onnxruntime==1.20.1 onnx==1.17.0
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for round in $(seq "$rounds"); do
  for t in "${threads[@]}"; do
    ours=$("$build/bench/clip_bench" "$dir" "$batches" "$t" 2>/dev/null)
    [[ $round == 1 ]] && echo "$ours" >&2
    ort=$("$venv/bin/python" "$here/clip_bench_peer.py" onnx "$dir" "$batches" "$t")
    [[ $round == 1 ]] && echo "$ort" >&2
    # Debian's PyTorch multiplies through OpenBLAS, whose own threads would
    # otherwise take every processor whatever the thread count.
    torch=$(OPENBLAS_NUM_THREADS=$t /usr/bin/python3 "$here/clip_bench_peer.py" run "$dir" "$batches" "$t")
    echo "$t ours $(sed -n 's/^OURS_IMAGES_PER_SECOND=//p' <<<"$ours")" >>"$results"
    echo "$t bound $(sed -n 's/.*runtime \/ bound = //p' <<<"$ours")" >>"$results"
    tower=$(sed -n 's/^vision tower: \([0-9.]*\) ms.*/\1/p' <<<"$ours")
    blas=$(sed -n 's/^the same products through OpenBLAS: \([0-9.]*\) ms.*/\1/p' <<<"$ours")
    echo "$t blas $(awk -v a="$tower" -v b="$blas" 'BEGIN { print a / b }')" >>"$results"
    echo "$t ort $(sed -n 's/^ORT_IMAGES_PER_SECOND=//p' <<<"$ort")" >>"$results"
    echo "$t torch $(sed -n 's/^PEER_IMAGES_PER_SECOND=//p' <<<"$torch")" >>"$results"
  done
done
/usr/bin/python3 - "$results" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    threads, side, value = line.split()
    runs[int(threads), side].append(float(value))
print("threads | ours images/s | ONNX Runtime | PyTorch | ours / ORT | runtime / bound |",
      "runtime / the products through OpenBLAS (median of", len(next(iter(runs.values()))), "rounds)")
for t in sorted({t for t, _ in runs}):
    m = {side: statistics.median(runs[t, side]) for _, side in runs if _ == t}
    print(f"{t} | {m['ours']:.1f} | {m['ort']:.1f} | {m['torch']:.1f} | {m['ours'] / m['ort']:.2f} | "
          f"{m['bound']:.2f} | {m['blas']:.2f}")
PY

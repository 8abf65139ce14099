#!/usr/bin/env bash
# Compares our CLIP runtime with Hugging Face's CLIPModel fed OpenAI's
# pre-processing (bench/clip_reference_check.py says how), on the real
# model when the hub serves it, else on random weights of its sizes.
#   bench/clip_reference_check.sh [build dir]
# The venv (PyPI's torch with its CUDA libraries: about 5 GB) lives in
# ${CLIP_REFERENCE_VENV:-/tmp/clip_reference_venv}, the model (600 MB) and
# painted photos in ${CLIP_REFERENCE_DIR:-/tmp/clip_reference}. The hub is
# $HF_ENDPOINT (default https://huggingface.co); the HF_HUB_* variables of
# the environment pass on to huggingface_hub.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
venv=${CLIP_REFERENCE_VENV:-/tmp/clip_reference_venv}
dir=${CLIP_REFERENCE_DIR:-/tmp/clip_reference}
export HF_ENDPOINT=${HF_ENDPOINT:-https://huggingface.co}

[[ -f "$build/build.ninja" ]] || cmake -S "$here/.." -B "$build" -G Ninja >/dev/null
ninja -C "$build" clip_reference_dump >/dev/null
if [[ ! -x $venv/bin/python ]]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --progress-bar off torch==2.5.1 torchvision==0.20.1 \
    transformers==4.46.3 huggingface-hub==0.36.2 numpy==2.4.6 pillow==13.0.0
fi
mkdir -p "$dir"
"$venv/bin/python" "$here/clip_reference_check.py" "$dir" "$build/bench/clip_reference_dump"

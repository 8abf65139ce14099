#!/usr/bin/python3
"""The PyTorch and ONNX Runtime peers of bench/clip_bench.cc.

  clip_bench_peer.py make <dir>   writes a model of the real CLIP ViT-B/32
                                  sizes with random weights, in the hub's
                                  cache layout under <dir>/hub, with the real
                                  tokenizer files built from the byte-pair
                                  merges in tests/fixtures/clip
  clip_bench_peer.py run <dir> [batches] [threads]
                                  times the vision transformer in PyTorch on
                                  the same weights, batches of 8, and compares
                                  its output with the C++ runtime's
                                  (<dir>/input.bin, <dir>/embeds.bin)
  clip_bench_peer.py onnx <dir> [batches] [threads]
                                  the same with ONNX Runtime, on the same
                                  weights exported once from PyTorch with
                                  torch.onnx.export into <dir>/vision.onnx

Needs python3-numpy and python3-torch (scripts/setup --bench); onnx needs
PyPI's onnxruntime and onnx, which clip_bench.sh installs into a venv.
"""
import gzip
import json
import os
import statistics
import struct
import sys
import time

import numpy as np

# The GPT-2 byte table lives with the test fixture's generator.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from make_clip_fixture import bytes_to_unicode  # noqa: E402

MERGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "clip",
                      "bpe_simple_vocab_16e6.txt.gz")
REPO = "models--openai--clip-vit-base-patch32"
TEXT = dict(hidden_size=512, intermediate_size=2048, num_attention_heads=8, num_hidden_layers=12,
            max_position_embeddings=77, vocab_size=49408, hidden_act="quick_gelu", layer_norm_eps=1e-5)
VISION = dict(hidden_size=768, intermediate_size=3072, num_attention_heads=12, num_hidden_layers=12,
              image_size=224, patch_size=32, hidden_act="quick_gelu", layer_norm_eps=1e-5)
PROJECTION = 512
BATCH = 8


def snapshot(root):
    return os.path.join(root, "hub", REPO, "snapshots", "bench")


def tensors():
    """Names and shapes of the CLIPModel state dict."""
    shapes = {}
    for prefix, cfg in (("text_model", TEXT), ("vision_model", VISION)):
        d, i = cfg["hidden_size"], cfg["intermediate_size"]
        for n in range(cfg["num_hidden_layers"]):
            p = f"{prefix}.encoder.layers.{n}."
            for norm in ("layer_norm1", "layer_norm2"):
                shapes[p + norm + ".weight"] = (d,)
                shapes[p + norm + ".bias"] = (d,)
            for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                shapes[p + "self_attn." + proj + ".weight"] = (d, d)
                shapes[p + "self_attn." + proj + ".bias"] = (d,)
            shapes[p + "mlp.fc1.weight"] = (i, d)
            shapes[p + "mlp.fc1.bias"] = (i,)
            shapes[p + "mlp.fc2.weight"] = (d, i)
            shapes[p + "mlp.fc2.bias"] = (d,)
    dt, dv = TEXT["hidden_size"], VISION["hidden_size"]
    side = VISION["image_size"] // VISION["patch_size"]
    shapes.update({
        "text_model.embeddings.token_embedding.weight": (TEXT["vocab_size"], dt),
        "text_model.embeddings.position_embedding.weight": (TEXT["max_position_embeddings"], dt),
        "text_model.final_layer_norm.weight": (dt,), "text_model.final_layer_norm.bias": (dt,),
        "text_projection.weight": (PROJECTION, dt),
        "vision_model.embeddings.class_embedding": (dv,),
        "vision_model.embeddings.patch_embedding.weight": (dv, 3, VISION["patch_size"], VISION["patch_size"]),
        "vision_model.embeddings.position_embedding.weight": (side * side + 1, dv),
        "vision_model.pre_layrnorm.weight": (dv,), "vision_model.pre_layrnorm.bias": (dv,),
        "vision_model.post_layernorm.weight": (dv,), "vision_model.post_layernorm.bias": (dv,),
        "visual_projection.weight": (PROJECTION, dv),
        "logit_scale": (),
    })
    return shapes


def make(root):
    out = snapshot(root)
    os.makedirs(out, exist_ok=True)
    os.makedirs(os.path.join(root, "hub", REPO, "refs"), exist_ok=True)
    with open(os.path.join(root, "hub", REPO, "refs", "main"), "w") as f:
        f.write("bench")
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump({"projection_dim": PROJECTION, "text_config": TEXT, "vision_config": VISION}, f, indent=2)
    with open(os.path.join(out, "preprocessor_config.json"), "w") as f:
        json.dump({"crop_size": 224, "image_mean": [0.48145466, 0.4578275, 0.40821073],
                   "image_std": [0.26862954, 0.26130258, 0.27577711], "resample": 3, "size": 224}, f)
    with gzip.open(MERGES, "rt", encoding="utf-8") as f:
        merges = f.read().split("\n")[1:48895]
    # The byte symbols in the table's order: printable bytes first.
    symbols = list(bytes_to_unicode().values())
    vocab = symbols + [s + "</w>" for s in symbols] + ["".join(m.split(" ")) for m in merges]
    vocab += ["<|startoftext|>", "<|endoftext|>"]
    with open(os.path.join(out, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump({t: i for i, t in enumerate(vocab)}, f, ensure_ascii=False)
    with open(os.path.join(out, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "\n".join(merges) + "\n")

    rng = np.random.default_rng(7)
    shapes = tensors()
    header, offset = {}, 0
    for name in sorted(shapes):
        size = int(np.prod(shapes[name])) * 4
        header[name] = {"dtype": "F32", "shape": list(shapes[name]), "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header).encode()
    text += b" " * (-(8 + len(text)) % 8)
    with open(os.path.join(out, "model.safetensors"), "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for name in sorted(shapes):
            shape = shapes[name]
            if "norm" in name and name.endswith(".weight"):
                array = np.ones(shape, np.float32)
            elif name == "logit_scale":
                array = np.array(4.6052, np.float32)
            else:
                array = (rng.standard_normal(shape, np.float32) * 0.02).astype(np.float32)
            f.write(array.tobytes())


def load_weights(path):
    with open(path, "rb") as f:
        size = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(size))
    data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + size)
    import torch
    out = {}
    for name, item in header.items():
        if name == "__metadata__":
            continue
        begin, end = item["data_offsets"]
        out[name] = torch.from_numpy(np.frombuffer(data[begin:end], dtype=np.float32).reshape(item["shape"]).copy())
    return out


def vision_tower(root):
    """The vision transformer of the model at <root> as a function of a batch of pixels."""
    import torch.nn.functional as F
    import torch
    w = load_weights(os.path.join(snapshot(root), "model.safetensors"))
    d, heads = VISION["hidden_size"], VISION["num_attention_heads"]
    hd = d // heads
    eps = VISION["layer_norm_eps"]

    def vision(pixels):
        b = pixels.shape[0]
        x = F.conv2d(pixels, w["vision_model.embeddings.patch_embedding.weight"], stride=VISION["patch_size"])
        x = x.flatten(2).transpose(1, 2)
        cls = w["vision_model.embeddings.class_embedding"].expand(b, 1, d)
        x = torch.cat([cls, x], 1) + w["vision_model.embeddings.position_embedding.weight"]
        x = F.layer_norm(x, (d,), w["vision_model.pre_layrnorm.weight"], w["vision_model.pre_layrnorm.bias"], eps)
        s = x.shape[1]
        for n in range(VISION["num_hidden_layers"]):
            p = f"vision_model.encoder.layers.{n}."
            g = lambda name: w[p + name]
            h = F.layer_norm(x, (d,), g("layer_norm1.weight"), g("layer_norm1.bias"), eps)
            q = F.linear(h, g("self_attn.q_proj.weight"), g("self_attn.q_proj.bias")) * hd ** -0.5
            k = F.linear(h, g("self_attn.k_proj.weight"), g("self_attn.k_proj.bias"))
            v = F.linear(h, g("self_attn.v_proj.weight"), g("self_attn.v_proj.bias"))
            split = lambda t: t.view(b, s, heads, hd).transpose(1, 2)
            a = torch.softmax(split(q) @ split(k).transpose(-1, -2), -1) @ split(v)
            a = a.transpose(1, 2).reshape(b, s, d)
            x = x + F.linear(a, g("self_attn.out_proj.weight"), g("self_attn.out_proj.bias"))
            h = F.layer_norm(x, (d,), g("layer_norm2.weight"), g("layer_norm2.bias"), eps)
            h = F.linear(h, g("mlp.fc1.weight"), g("mlp.fc1.bias"))
            h = h * torch.sigmoid(1.702 * h)
            x = x + F.linear(h, g("mlp.fc2.weight"), g("mlp.fc2.bias"))
        pooled = F.layer_norm(x[:, 0], (d,), w["vision_model.post_layernorm.weight"],
                              w["vision_model.post_layernorm.bias"], eps)
        return F.linear(pooled, w["visual_projection.weight"])

    return vision


def batch_input(root):
    return np.fromfile(os.path.join(root, "input.bin"), np.float32).reshape(BATCH, 3, 224, 224)


def report(name, times, ours, theirs, key):
    ms = statistics.median(times) * 1000
    print(f"{name}: {ms:.1f} ms per batch of {BATCH}, {ms / BATCH:.1f} ms per image, "
          f"{BATCH / ms * 1000:.2f} images/s")
    print(f"largest difference of the embeddings, C++ against {name.split(',')[0]}: "
          f"{np.abs(ours - theirs).max():.2e} (values up to {np.abs(theirs).max():.2f})")
    print(f"{key}={BATCH / ms * 1000:.4f}")


def timed(batches, work):
    times = []
    for _ in range(batches):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return times


def our_embeddings(root):
    return np.fromfile(os.path.join(root, "embeds.bin"), np.float32).reshape(BATCH, PROJECTION)


def run(root, batches, threads):
    import torch
    torch.set_num_threads(threads)
    vision = vision_tower(root)
    pixels = torch.from_numpy(batch_input(root))
    with torch.inference_mode():
        theirs = vision(pixels).numpy()
        times = timed(batches, lambda: vision(pixels))
    report(f"torch {torch.__version__}, {threads} threads", times, our_embeddings(root), theirs,
           "PEER_IMAGES_PER_SECOND")


def export_onnx(root, path):
    import torch

    class Tower(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.vision = vision_tower(root)

        def forward(self, pixels):
            return self.vision(pixels)

    with torch.inference_mode():
        torch.onnx.export(Tower(), torch.from_numpy(batch_input(root)), path + ".tmp",
                          input_names=["pixels"], output_names=["embeds"], opset_version=14)
    os.replace(path + ".tmp", path)


def run_onnx(root, batches, threads):
    import onnxruntime as ort
    path = os.path.join(root, "vision.onnx")
    if not os.path.exists(path):
        export_onnx(root, path)
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    pixels = batch_input(root)
    theirs = session.run(None, {"pixels": pixels})[0]
    times = timed(batches, lambda: session.run(None, {"pixels": pixels}))
    report(f"onnxruntime {ort.__version__}, {threads} threads", times, our_embeddings(root), theirs,
           "ORT_IMAGES_PER_SECOND")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        peer = run_onnx if sys.argv[1] == "onnx" else run
        peer(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 10, int(sys.argv[4]) if len(sys.argv) > 4 else 2)

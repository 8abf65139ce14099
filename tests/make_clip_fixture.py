#!/usr/bin/python3
"""Writes tests/fixtures/clip_tiny: a tiny random CLIP model in the hub's
file layout (config.json, model.safetensors, vocab.json, merges.txt,
preprocessor_config.json), a few small test images, and expected.json with
token ids, embeddings and probabilities computed here by a plain numpy
implementation of the model, independent of the C++ runtime.

Run: /usr/bin/python3 tests/make_clip_fixture.py  (needs python3-numpy)
"""
import json
import math
import os
import re
import struct
import zlib

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "clip_tiny")
RNG = np.random.default_rng(20240611)

CATS = ["人像", "风景", "建筑", "纪实", "生态", "航拍", "夜景", "植物"]
PROMPTS = [
    ["a photo of a person", "a portrait of a human being", "a photo of people smiling",
     "a close-up of a human face"],
    ["a photo of natural landscape scenery", "a mountain and river landscape with no people",
     "a beautiful nature view of forests and lakes", "a scenic outdoors photo"],
    ["a photo of buildings and architecture", "a city skyline of tall buildings",
     "an old temple or historical structure", "modern architecture facade"],
    ["a candid street photograph of daily life", "a documentary photo of people in the city",
     "a photo of a market or crowd", "a photojournalism style image"],
    ["a photo of a wild animal", "a bird in its natural habitat", "a wild creature in nature",
     "wildlife photography"],
    ["an aerial photograph from high above", "a bird's eye view of the earth", "a drone shot looking down",
     "an overhead view of landscape"],
    ["a night scene with city lights", "a photo of a dark sky with glowing lights", "a city at night with neon",
     "a long exposure night photograph"],
    ["a close-up of flowers", "a photo of green plants and leaves", "a blossoming tree",
     "botanical photography of a plant"],
]

TEXT = dict(hidden_size=32, intermediate_size=64, num_attention_heads=2, num_hidden_layers=2,
            max_position_embeddings=24, hidden_act="quick_gelu", layer_norm_eps=1e-5)
VISION = dict(hidden_size=32, intermediate_size=64, num_attention_heads=4, num_hidden_layers=2,
              image_size=32, patch_size=8, hidden_act="quick_gelu", layer_norm_eps=1e-5)
PROJECTION = 24
MEAN = [0.48145466, 0.4578275, 0.40821073]
STD = [0.26862954, 0.26130258, 0.27577711]
MERGES = 120


# ---- tokenizer: CLIP's byte-level BPE, restricted to ASCII text ----

def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, map(chr, cs)))


BYTE_SYMBOL = bytes_to_unicode()
PATTERN = re.compile(r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[a-z]+|[0-9]|[^\sa-z0-9]+")


def words_of(text):
    assert text.isascii()
    text = re.sub(r"\s+", " ", text).strip().lower()
    return PATTERN.findall(text)


def symbols_of(word):
    chars = [BYTE_SYMBOL[b] for b in word.encode("utf-8")]
    chars[-1] += "</w>"
    return chars


def train_merges(corpus, count):
    words = {}
    for text in corpus:
        for w in words_of(text):
            key = tuple(symbols_of(w))
            words[key] = words.get(key, 0) + 1
    merges = []
    for _ in range(count):
        pairs = {}
        for word, freq in words.items():
            for pair in zip(word, word[1:]):
                pairs[pair] = pairs.get(pair, 0) + freq
        if not pairs:
            break
        best = max(sorted(pairs), key=lambda p: pairs[p])
        merges.append(best)
        merged = {}
        for word, freq in words.items():
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + freq
        words = merged
    return merges


def bpe(word, ranks):
    parts = symbols_of(word)
    while len(parts) > 1:
        pairs = [(ranks.get((a, b), math.inf), a, b) for a, b in zip(parts, parts[1:])]
        rank, a, b = min(pairs)
        if rank == math.inf:
            break
        out, i = [], 0
        while i < len(parts):
            if i + 1 < len(parts) and parts[i] == a and parts[i + 1] == b:
                out.append(a + b)
                i += 2
            else:
                out.append(parts[i])
                i += 1
        parts = out
    return parts


def encode(text, vocab, ranks, limit):
    ids = [vocab["<|startoftext|>"]]
    for w in words_of(text):
        ids += [vocab[p] for p in bpe(w, ranks)]
    ids = ids[:limit - 1] + [vocab["<|endoftext|>"]]
    return ids


# ---- model: a plain numpy CLIP in float64 ----

def normal(*shape, scale=0.2):
    return RNG.normal(0.0, scale, size=shape).astype(np.float32)


def tower_weights(prefix, cfg):
    d, i = cfg["hidden_size"], cfg["intermediate_size"]
    w = {}
    for n in range(cfg["num_hidden_layers"]):
        p = f"{prefix}.encoder.layers.{n}."
        for norm in ("layer_norm1", "layer_norm2"):
            w[p + norm + ".weight"] = 1.0 + normal(d, scale=0.1)
            w[p + norm + ".bias"] = normal(d, scale=0.1)
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[p + "self_attn." + proj + ".weight"] = normal(d, d)
            w[p + "self_attn." + proj + ".bias"] = normal(d, scale=0.1)
        w[p + "mlp.fc1.weight"] = normal(i, d)
        w[p + "mlp.fc1.bias"] = normal(i, scale=0.1)
        w[p + "mlp.fc2.weight"] = normal(d, i, scale=0.15)
        w[p + "mlp.fc2.bias"] = normal(d, scale=0.1)
    return w


def layer_norm(x, w, b, eps):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def lin(x, w, b=None):
    y = x @ w.astype(np.float64).T
    return y if b is None else y + b


def encoder(x, w, prefix, cfg, causal, mask):
    batch, seq, d = x.shape
    heads = cfg["num_attention_heads"]
    hd = d // heads
    eps = cfg["layer_norm_eps"]
    for n in range(cfg["num_hidden_layers"]):
        p = f"{prefix}.encoder.layers.{n}."
        g = lambda name: w[p + name].astype(np.float64)
        h = layer_norm(x, g("layer_norm1.weight"), g("layer_norm1.bias"), eps)
        q = lin(h, g("self_attn.q_proj.weight"), g("self_attn.q_proj.bias")) * hd ** -0.5
        k = lin(h, g("self_attn.k_proj.weight"), g("self_attn.k_proj.bias"))
        v = lin(h, g("self_attn.v_proj.weight"), g("self_attn.v_proj.bias"))
        split = lambda t: t.reshape(batch, seq, heads, hd).transpose(0, 2, 1, 3)
        scores = split(q) @ split(k).transpose(0, 1, 3, 2)
        if causal:
            scores = scores + np.triu(np.full((seq, seq), -np.inf), 1)
        if mask is not None:
            scores = scores + np.where(mask[:, None, None, :] == 0, -np.inf, 0.0)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        scores = scores / scores.sum(-1, keepdims=True)
        mixed = (scores @ split(v)).transpose(0, 2, 1, 3).reshape(batch, seq, d)
        x = x + lin(mixed, g("self_attn.out_proj.weight"), g("self_attn.out_proj.bias"))
        h = layer_norm(x, g("layer_norm2.weight"), g("layer_norm2.bias"), eps)
        h = lin(h, g("mlp.fc1.weight"), g("mlp.fc1.bias"))
        h = h / (1.0 + np.exp(-1.702 * h))
        x = x + lin(h, g("mlp.fc2.weight"), g("mlp.fc2.bias"))
    return x


def embed_texts(w, rows, end_id):
    length = max(len(r) for r in rows)
    ids = np.array([r + [end_id] * (length - len(r)) for r in rows])
    mask = np.array([[1] * len(r) + [0] * (length - len(r)) for r in rows])
    x = w["text_model.embeddings.token_embedding.weight"].astype(np.float64)[ids]
    x = x + w["text_model.embeddings.position_embedding.weight"].astype(np.float64)[:length]
    x = encoder(x, w, "text_model", TEXT, True, mask)
    pooled = x[np.arange(len(rows)), ids.argmax(-1)]
    pooled = layer_norm(pooled, w["text_model.final_layer_norm.weight"], w["text_model.final_layer_norm.bias"],
                        TEXT["layer_norm_eps"])
    return lin(pooled, w["text_projection.weight"])


def embed_images(w, pixels):
    size, patch = VISION["image_size"], VISION["patch_size"]
    side = size // patch
    kernel = w["vision_model.embeddings.patch_embedding.weight"].astype(np.float64)
    tokens = []
    for image in pixels:
        rows = [w["vision_model.embeddings.class_embedding"].astype(np.float64)]
        for py in range(side):
            for px in range(side):
                block = image[:, py * patch:(py + 1) * patch, px * patch:(px + 1) * patch]
                rows.append(np.einsum("dcij,cij->d", kernel, block))
        tokens.append(rows)
    x = np.array(tokens) + w["vision_model.embeddings.position_embedding.weight"].astype(np.float64)
    eps = VISION["layer_norm_eps"]
    x = layer_norm(x, w["vision_model.pre_layrnorm.weight"], w["vision_model.pre_layrnorm.bias"], eps)
    x = encoder(x, w, "vision_model", VISION, False, None)
    pooled = layer_norm(x[:, 0], w["vision_model.post_layernorm.weight"], w["vision_model.post_layernorm.bias"],
                        eps)
    return lin(pooled, w["visual_projection.weight"])


# ---- images: PNG writer and PIL's bicubic resampling in integers ----

def write_png(path, pixels):
    height, width = pixels.shape[:2]
    colour = 0 if pixels.ndim == 2 else 2
    raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(height))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + \
        struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def bicubic(x):
    a = -0.5
    x = abs(x)
    if x < 1:
        return ((a + 2) * x - (a + 3)) * x * x + 1
    if x < 2:
        return (((x - 5) * x + 8) * x - 4) * a
    return 0.0


def resample_axis(image, out_size, axis):
    """One pass of PIL's ImagingResample on uint8 data (22-bit fixed point)."""
    in_size = image.shape[axis]
    scale = in_size / out_size
    filterscale = max(scale, 1.0)
    support = 2.0 * filterscale
    bits = 22
    moved = np.moveaxis(image.astype(np.int64), axis, 0)
    out = np.empty((out_size,) + moved.shape[1:], dtype=np.int64)
    for o in range(out_size):
        center = (o + 0.5) * scale
        lo = max(int(center - support + 0.5), 0)
        hi = min(int(center + support + 0.5), in_size)
        weights = [bicubic((x - center + 0.5) / filterscale) for x in range(lo, hi)]
        total = sum(weights)
        fixed = [int(w / total * (1 << bits) + (0.5 if w >= 0 else -0.5)) for w in weights]
        acc = np.full(moved.shape[1:], 1 << (bits - 1), dtype=np.int64)
        for x, k in zip(range(lo, hi), fixed):
            acc += moved[x] * k
        out[o] = np.clip(acc >> bits, 0, 255)
    return np.moveaxis(out, 0, axis).astype(np.uint8)


def preprocess(rgb, edge, crop):
    height, width = rgb.shape[:2]
    short, long = min(width, height), max(width, height)
    new_long = int(edge * long / short)
    new_w, new_h = (edge, new_long) if width <= height else (new_long, edge)
    if (new_w, new_h) != (width, height):
        rgb = resample_axis(rgb, new_w, 1)
        rgb = resample_axis(rgb, new_h, 0)
    top, left = (new_h - crop) // 2, (new_w - crop) // 2
    rgb = rgb[top:top + crop, left:left + crop].astype(np.float32)
    out = (rgb * np.float32(1 / 255) - np.array(MEAN, np.float32)) / np.array(STD, np.float32)
    return out.transpose(2, 0, 1)


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        array = tensors[name]
        data = array.tobytes()
        dtype = {np.float32: "F32", np.int64: "I64"}[array.dtype.type]
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-(8 + len(text)) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def main():
    os.makedirs(OUT, exist_ok=True)
    corpus = [p for ps in PROMPTS for p in ps]
    merges = train_merges(corpus, MERGES)
    symbols = list(BYTE_SYMBOL.values())
    vocab_list = symbols + [s + "</w>" for s in symbols] + [a + b for a, b in merges]
    vocab_list += ["<|startoftext|>", "<|endoftext|>"]
    vocab = {token: i for i, token in enumerate(vocab_list)}
    ranks = {pair: i for i, pair in enumerate(merges)}
    with open(os.path.join(OUT, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(OUT, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "".join(f"{a} {b}\n" for a, b in merges))

    TEXT["vocab_size"] = len(vocab_list)
    config = {"architectures": ["CLIPModel"], "model_type": "clip", "projection_dim": PROJECTION,
              "text_config": TEXT, "vision_config": VISION}
    with open(os.path.join(OUT, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(OUT, "preprocessor_config.json"), "w") as f:
        json.dump({"crop_size": VISION["image_size"], "do_center_crop": True, "do_normalize": True,
                   "do_resize": True, "feature_extractor_type": "CLIPFeatureExtractor", "image_mean": MEAN,
                   "image_std": STD, "resample": 3, "size": VISION["image_size"]}, f, indent=2)

    dt, dv, patch = TEXT["hidden_size"], VISION["hidden_size"], VISION["patch_size"]
    tokens = (VISION["image_size"] // patch) ** 2 + 1
    w = {}
    w.update(tower_weights("text_model", TEXT))
    w.update(tower_weights("vision_model", VISION))
    w["text_model.embeddings.token_embedding.weight"] = normal(len(vocab_list), dt, scale=0.5)
    w["text_model.embeddings.position_embedding.weight"] = normal(TEXT["max_position_embeddings"], dt, scale=0.3)
    w["text_model.embeddings.position_ids"] = np.arange(TEXT["max_position_embeddings"], dtype=np.int64)[None]
    w["text_model.final_layer_norm.weight"] = 1.0 + normal(dt, scale=0.1)
    w["text_model.final_layer_norm.bias"] = normal(dt, scale=0.1)
    w["text_projection.weight"] = normal(PROJECTION, dt)
    w["vision_model.embeddings.class_embedding"] = normal(dv, scale=0.5)
    w["vision_model.embeddings.patch_embedding.weight"] = normal(dv, 3, patch, patch, scale=0.05)
    w["vision_model.embeddings.position_embedding.weight"] = normal(tokens, dv, scale=0.3)
    w["vision_model.embeddings.position_ids"] = np.arange(tokens, dtype=np.int64)[None]
    for norm in ("pre_layrnorm", "post_layernorm"):
        w[f"vision_model.{norm}.weight"] = 1.0 + normal(dv, scale=0.1)
        w[f"vision_model.{norm}.bias"] = normal(dv, scale=0.1)
    w["visual_projection.weight"] = normal(PROJECTION, dv)
    w["logit_scale"] = np.array(4.6052, dtype=np.float32)
    write_safetensors(os.path.join(OUT, "model.safetensors"), w)

    limit = TEXT["max_position_embeddings"]
    end_id = vocab["<|endoftext|>"]
    category_vectors = []
    for prompts in PROMPTS:
        vectors = embed_texts(w, [encode(p, vocab, ranks, limit) for p in prompts], end_id)
        vectors = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
        category_vectors.append(vectors.mean(0))
    category_vectors = np.array(category_vectors)

    # Images the pre-processing does not resample (only crops, or spreads
    # grey), so the whole chain must match the reference to float precision.
    ys, xs = np.mgrid[0:48, 0:32]
    tall = np.stack([(xs * 7 + ys * 3) % 256, (ys * 5) % 256, (xs * ys) % 256], -1).astype(np.uint8)
    wide = np.ascontiguousarray(np.stack([255 - tall[..., 1], tall[..., 2], tall[..., 0]], -1).transpose(1, 0, 2))
    grey = ((np.mgrid[0:32, 0:32][0] * 8 + np.mgrid[0:32, 0:32][1] * 3) % 256).astype(np.uint8)
    images = {"tall.png": tall, "wide.png": wide, "grey.png": grey}
    # An image the pre-processing must resample: 40 rows by 64 columns.
    ys, xs = np.mgrid[0:40, 0:64]
    resized = np.stack([(xs * 4) % 256, (ys * 6) % 256, ((xs + ys) * 9) % 256], -1).astype(np.uint8)
    # And one it must enlarge: 24 rows by 20 columns.
    ys, xs = np.mgrid[0:24, 0:20]
    enlarged = np.stack([(xs * 13) % 256, (ys * 11) % 256, (xs * ys * 5) % 256], -1).astype(np.uint8)
    expected = {"tokens": {}, "text_embeds": {}, "images": {}, "pixels": {}}
    for name, pixels in list(images.items()) + [("resized.png", resized), ("enlarged.png", enlarged)]:
        write_png(os.path.join(OUT, name), pixels)
    for name, pixels in (("resized.png", resized), ("enlarged.png", enlarged)):
        expected["pixels"][name] = [round(float(v), 6) for v in preprocess(pixels, 32, 32).ravel()]

    for text in corpus + ["Wildlife   PHOTOGRAPHY of the earth's birds!!", "a bird's-eye view, 2023"]:
        expected["tokens"][text] = encode(text, vocab, ranks, limit)
    sample = PROMPTS[5]
    expected["text_embeds"] = {"texts": sample,
                               "vectors": embed_texts(w, [encode(p, vocab, ranks, limit) for p in sample],
                                                      end_id).tolist()}
    expected["category_vectors"] = category_vectors.tolist()
    for name, pixels in images.items():
        rgb = np.stack([pixels] * 3, -1) if pixels.ndim == 2 else pixels
        vector = embed_images(w, [preprocess(rgb, 32, 32).astype(np.float64)])[0]
        unit = vector / np.linalg.norm(vector)
        logits = 100.0 * category_vectors @ unit
        probs = np.exp(logits - logits.max())
        probs = probs / probs.sum()
        expected["images"][name] = {"embed": vector.tolist(), "probs": probs.tolist()}
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()

"""Checks our CLIP runtime against Hugging Face's CLIPModel fed OpenAI's
pre-processing, on every photo in tests/fixtures/photos and a few painted
ones that reach the pre-processing's corners (grey, palette, alpha, CMYK,
upscaled, an odd crop margin).

  clip_reference_check.py <work dir> <clip_reference_dump binary>

bench/clip_reference_check.sh runs it in a venv with the pinned torch,
torchvision and transformers. The model is openai/clip-vit-base-patch32
fetched by huggingface_hub into <work dir>/hf/hub (HF_ENDPOINT and the
HF_HUB_* variables as the environment sets them); when the hub refuses it,
a CLIPModel(CLIPConfig()) with random weights of the real ViT-B/32 sizes
is saved in the same layout under <work dir>/random/hub, with the tokenizer
built from the byte-pair merges in tests/fixtures/clip. Both sides then
read the same files.

The reference: each photo opened by Pillow and converted to RGB, as the run
decodes it (EXIF orientation not applied), then pre-processed twice: by the
CLIPImageProcessor of the model's preprocessor_config.json (the
pre-processing published with the model, which the run follows) and by
OpenAI's transform (Resize(224, bicubic), CenterCrop(224), ToTensor,
Normalize). The two differ where the crop margin is odd: CenterCrop rounds
the offset half to even, the published processor floors it. The image
vector of CLIPModel.get_image_features is made unit length; the category
vectors come from the four prompts of each category, tokenised together,
each made unit length and averaged; the scores are the softmax of 100
times the dot products. Prints a table per photo and the worst figures of
each side; exits 1 when a photo misses a bound (cosine >= 0.9999, score
difference <= 1e-3, the same category) against the published processor.
"""
import gzip
import json
import os
import subprocess
import sys

import numpy as np
import torch
from PIL import Image
from torchvision.transforms import CenterCrop, Compose, InterpolationMode, Normalize, Resize, ToTensor
from transformers import CLIPConfig, CLIPImageProcessor, CLIPModel, CLIPTokenizer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests"))
from make_clip_fixture import CATS, PROMPTS, bytes_to_unicode  # noqa: E402

MODEL_ID = "openai/clip-vit-base-patch32"
REPO = "models--openai--clip-vit-base-patch32"
FILES = ["config.json", "preprocessor_config.json", "vocab.json", "merges.txt", "model.safetensors"]
MEAN = [0.48145466, 0.4578275, 0.40821073]
STD = [0.26862954, 0.26130258, 0.27577711]
MERGES = os.path.join(ROOT, "tests", "fixtures", "clip", "bpe_simple_vocab_16e6.txt.gz")

MIN_COSINE = 0.9999
MAX_SCORE_DIFF = 1e-3


def fetch_real(hub):
    """The real model's snapshot, or None when the hub refuses it."""
    from huggingface_hub import snapshot_download
    try:
        return snapshot_download(MODEL_ID, allow_patterns=FILES, cache_dir=hub)
    except Exception as error:  # a refusal (403/404) or no hub at all: the random model serves
        cause = error.__cause__ or error  # huggingface_hub wraps the HTTP error
        print(f"the hub did not serve {MODEL_ID}: {str(cause).splitlines()[0]}")
        return None


def write_tokenizer(folder):
    """vocab.json and merges.txt of CLIP's tokenizer, from its byte-pair merges."""
    with gzip.open(MERGES, "rt", encoding="utf-8") as f:
        merges = f.read().split("\n")[1:48895]
    symbols = list(bytes_to_unicode().values())
    vocab = symbols + [s + "</w>" for s in symbols] + ["".join(m.split(" ")) for m in merges]
    vocab += ["<|startoftext|>", "<|endoftext|>"]
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump({t: i for i, t in enumerate(vocab)}, f, ensure_ascii=False)
    with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "\n".join(merges) + "\n")


def make_random(hub):
    """A random model of the real sizes in the hub layout, made once, in a
    cache of its own: huggingface_hub would take it for the real one."""
    snapshot = os.path.join(hub, REPO, "snapshots", "random")
    if not os.path.exists(os.path.join(snapshot, "model.safetensors")):
        torch.manual_seed(0)
        CLIPModel(CLIPConfig()).save_pretrained(snapshot, safe_serialization=True)
        write_tokenizer(snapshot)
        # The published file of the real model.
        with open(os.path.join(snapshot, "preprocessor_config.json"), "w") as f:
            json.dump({"crop_size": 224, "do_center_crop": True, "do_normalize": True, "do_resize": True,
                       "feature_extractor_type": "CLIPFeatureExtractor", "image_mean": MEAN,
                       "image_std": STD, "resample": 3, "size": 224}, f, indent=2)
        os.makedirs(os.path.join(hub, REPO, "refs"), exist_ok=True)
        with open(os.path.join(hub, REPO, "refs", "main"), "w") as f:
            f.write("random")
    return snapshot


def paint(folder):
    """Painted photos: smooth scenes with fine detail, so that resampling shows."""
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(3)

    def scene(width, height):
        y, x = np.mgrid[0:height, 0:width].astype(np.float32)
        bands = [np.sin(x / (17 + 9 * c) + c) * np.cos(y / (23 + 5 * c)) for c in range(3)]
        rgb = np.stack(bands, -1) * 90 + 128 + rng.normal(0, 25, (height, width, 3))
        return np.clip(rgb, 0, 255).astype(np.uint8)

    made = {
        "landscape.jpg": Image.fromarray(scene(1600, 1000)),
        "tall.png": Image.fromarray(scene(600, 1400)),
        "small_upscaled.jpg": Image.fromarray(scene(120, 90)),
        # 301×225 resizes to 299×224: the crop margin of 75 is odd.
        "odd_margin.jpg": Image.fromarray(scene(301, 225)),
        "grey.png": Image.fromarray(scene(800, 600)).convert("L"),
        "palette.png": Image.fromarray(scene(500, 500)).convert("P", palette=Image.Palette.ADAPTIVE),
        "alpha.png": Image.fromarray(np.dstack([scene(640, 480), scene(640, 480)[..., :1]]), "RGBA"),
        "cmyk.jpg": Image.fromarray(scene(640, 480)).convert("CMYK"),
    }
    paths = []
    for name, image in made.items():
        path = os.path.join(folder, name)
        image.save(path, quality=92) if name.endswith(".jpg") else image.save(path)
        paths.append(path)
    return paths


def fixture_photos():
    folder = os.path.join(ROOT, "tests", "fixtures", "photos")
    paths = []
    for base, _, names in os.walk(folder):
        paths += [os.path.join(base, n) for n in names if n.lower().endswith((".jpg", ".jpeg", ".png", ".tif", ".tiff"))]
    return sorted(paths)


def reference(snapshot, paths):
    """Per photo, for each pre-processing, the unit image vector, the scores
    and the category; None where Pillow cannot decode the photo."""
    # On a machine shared with builds, PyTorch's threads on every processor
    # mostly wait for each other.
    torch.set_num_threads(int(os.environ.get("CLIP_REFERENCE_THREADS", "4")))
    model = CLIPModel.from_pretrained(snapshot).eval()
    tokenizer = CLIPTokenizer.from_pretrained(snapshot)
    published = CLIPImageProcessor.from_pretrained(snapshot)
    side = model.config.vision_config.image_size
    openai = Compose([Resize(side, interpolation=InterpolationMode.BICUBIC), CenterCrop(side), ToTensor(),
                      Normalize(MEAN, STD)])
    inputs = {
        "openai": lambda image: openai(image).unsqueeze(0),
        "published": lambda image: published(images=image, return_tensors="pt")["pixel_values"],
    }
    results = []
    with torch.inference_mode():
        rows = []
        for prompts in PROMPTS:
            tokens = tokenizer(prompts, padding=True, return_tensors="pt")
            vectors = model.get_text_features(**tokens).double()
            rows.append((vectors / vectors.norm(dim=-1, keepdim=True)).mean(0))
        categories = torch.stack(rows)
        for path in paths:
            try:
                image = Image.open(path).convert("RGB")
            except Exception:  # not a photo Pillow decodes: compared as "no result"
                results.append(None)
                continue
            result = {}
            for name, pixels in inputs.items():
                vector = model.get_image_features(pixel_values=pixels(image))[0].double()
                vector = vector / vector.norm()
                scores = torch.softmax(100.0 * categories @ vector, 0)
                result[name] = {"embedding": vector.numpy(), "scores": scores.numpy(),
                                "category": CATS[int(torch.argmax(scores))]}
            results.append(result)
    return results


def compare(our, their):
    """Cosine, largest score difference, whether the category is the same,
    and whether all three are within the bounds."""
    cosine = float(np.dot(np.array(our["embedding"]), their["embedding"]))
    diff = float(np.abs(np.array(our["scores"]) - their["scores"]).max())
    same = our["category"] == their["category"]
    return cosine, diff, same, cosine >= MIN_COSINE and diff <= MAX_SCORE_DIFF and same


def main():
    work, dump = sys.argv[1], sys.argv[2]
    hf_home = os.path.join(work, "hf")
    snapshot = fetch_real(os.path.join(hf_home, "hub"))
    weights = "real weights"
    if snapshot is None:
        hf_home = os.path.join(work, "random")
        snapshot = make_random(os.path.join(hf_home, "hub"))
        weights = "RANDOM weights of the real ViT-B/32 sizes (the hub refused the real ones)"
    paths = fixture_photos() + paint(os.path.join(work, "painted"))

    ours = json.loads(subprocess.run([dump, hf_home] + paths, check=True,
                                     capture_output=True, text=True).stdout)["photos"]
    theirs = reference(snapshot, paths)

    print(f"model: {MODEL_ID}, {weights}; torch {torch.__version__}")
    print("Against the pre-processing published with the model (CLIPImageProcessor) and against\n"
          "OpenAI's transform, which rounds the crop offset where the former floors it.")
    print("| photo | cosine published / OpenAI | max score diff published / OpenAI "
          "| category ours / published / OpenAI |")
    print("|---|---|---|---|")
    worst = {name: {"cosine": 1.0, "diff": 0.0, "same": 0, "missed": 0} for name in ("published", "openai")}
    compared = 0
    for path, our, their in zip(paths, ours, theirs):
        name = os.path.relpath(path, os.path.join(ROOT, "tests", "fixtures")) if path.startswith(ROOT) else \
            "painted/" + os.path.basename(path)
        if their is None or our["embedding"] is None:
            ok = their is None and our["embedding"] is None
            for figures in worst.values():
                figures["missed"] += not ok
            print(f"| {name} | – | – | {'no result on both sides' if ok else 'decoded on one side only'} |")
            continue
        compared += 1
        row = {}
        for side, figures in worst.items():
            cosine, diff, same, ok = compare(our, their[side])
            figures["cosine"] = min(figures["cosine"], cosine)
            figures["diff"] = max(figures["diff"], diff)
            figures["same"] += same
            figures["missed"] += not ok
            row[side] = (cosine, diff, ok)
        p, o = row["published"], row["openai"]
        print(f"| {name} | {p[0]:.6f}{'' if p[2] else ' ✗'} / {o[0]:.6f}{'' if o[2] else ' ✗'} "
              f"| {p[1]:.1e} / {o[1]:.1e} "
              f"| {our['category']} / {their['published']['category']} / {their['openai']['category']} |")
    print()
    for side, label in (("published", "published pre-processing"), ("openai", "OpenAI's transform")):
        figures = worst[side]
        print(f"{label}: {compared} photos, lowest cosine {figures['cosine']:.6f} (bound {MIN_COSINE}), "
              f"largest score difference {figures['diff']:.1e} (bound {MAX_SCORE_DIFF}), "
              f"same category {figures['same']}/{compared}; {figures['missed']} outside the bounds")
    return 1 if worst["published"]["missed"] else 0


if __name__ == "__main__":
    sys.exit(main())

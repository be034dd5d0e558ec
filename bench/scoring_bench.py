"""Scoring throughput on the qwen3-0.6b shape (bfloat16 and 4-bit): 16 chats of
about 256 prompt tokens each, without an adapter and with a rank-16 LoRA adapter on
every linear layer of every block, through our server and through mlx-lm in the
same run; plus the per-request cost of reading, applying and removing the adapter.

Prints one JSON object. Not a test: nothing is asserted. On a CPU-only machine
MLX's bfloat16 and quantized products are slow (minutes per 256-token chat); the
options scale the workload down (--chats, --tokens, --repeats, --variants).
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VELTO_BUILD_DIR", ROOT / "build"))
MAKE_MODEL = ROOT / "scripts" / "make-model"
CACHE = BUILD / "bench-models"
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

CHATS = 16
PROMPT_TOKENS = 256
REPEATS = 3
REFERENCE_CHATS = None
VARIANTS = {"bfloat16": ["--dtype", "bfloat16"], "q4": ["--quantize", "4"],
            "float32": ["--dtype", "float32"]}
WARM_UP = [{"role": "user", "content": "Warm up: yes?"}]
ADAPTER_ARGS = ["--fine-tune-type", "lora", "--rank", "16", "--scale", "20.0",
                "--num-layers", "28"]


def made(*args):
    """A directory made by make-model with `args`, cached across runs."""
    scripts = sorted((ROOT / "scripts").glob("make_*.py"))
    digest = hashlib.sha256(b"".join(p.read_bytes() for p in scripts)).hexdigest()
    key = hashlib.sha256("\0".join([digest, *args]).encode()).hexdigest()[:16]
    out = CACHE / key
    if not (out / ".complete").exists():
        subprocess.run(["rm", "-rf", str(out)], check=True)
        CACHE.mkdir(parents=True, exist_ok=True)
        subprocess.run([str(MAKE_MODEL), str(out), *args], check=True)
        (out / ".complete").write_text(" ".join(args))
    return out


def make_chats(tokenizer):
    """CHATS distinct chats whose prompts are about PROMPT_TOKENS tokens long."""
    chats = []
    for i in range(CHATS):
        words, n = [], 0
        while True:
            words.append(f"item{(i * 31 + n) % 503} is a fact worth checking")
            n += 1
            chat = [{"role": "system", "content": "Answer yes or no."},
                    {"role": "user", "content": " ".join(words) + f" Question {i}?"}]
            text = tokenizer.apply_chat_template(chat, tokenize=False,
                                                 add_generation_prompt=True,
                                                 enable_thinking=False)
            length = len(tokenizer.encode(text, add_special_tokens=False))
            if length >= PROMPT_TOKENS:
                chats.append((chat, length))
                break
    return chats


def best(samples):
    return {"median_s": statistics.median(samples), "best_s": min(samples)}


def ours(model_dir, adapter, chats):
    from scoring_support import Server
    plain = [c for c, _ in chats]
    tokens = sum(n for _, n in chats)
    result = {}
    with Server(model_dir, adapter) as server:
        server.score([WARM_UP])
        server.score([WARM_UP], adapter=True)
        for label, with_adapter in (("base", False), ("adapter", True)):
            samples = []
            for _ in range(REPEATS):
                start = time.perf_counter()
                server.score(plain, adapter=with_adapter)
                samples.append(time.perf_counter() - start)
            t = statistics.median(samples)
            result[label] = {"chats_per_s": len(plain) / t, "prompt_tokens_per_s": tokens / t,
                             **best(samples)}
        # An empty request still reads, applies and removes the adapter; the
        # difference to an empty request without it is the adapter's cost.
        empty = {}
        for with_adapter in (False, True):
            samples = []
            for _ in range(REPEATS * 3):
                start = time.perf_counter()
                server.score([], adapter=with_adapter)
                samples.append(time.perf_counter() - start)
            empty[with_adapter] = statistics.median(samples)
        result["adapter_read_apply_remove_s"] = empty[True] - empty[False]
    return result


def reference(model_dir, adapter, chats):
    """mlx-lm on the same chats (the first REFERENCE_CHATS of them when set)."""
    import mlx.core as mx
    chats = chats[:REFERENCE_CHATS] if REFERENCE_CHATS else chats
    from mlx_lm import load
    from mlx_lm.tuner.utils import load_adapters
    tokens = sum(n for _, n in chats)
    result = {}
    for label, path in (("base", None), ("adapter", adapter)):
        model, tokenizer = load(str(model_dir), adapter_path=str(path) if path else None)
        yes = tokenizer.encode("yes", add_special_tokens=False)[0]
        no = tokenizer.encode("no", add_special_tokens=False)[0]
        prompts = [tokenizer.encode(tokenizer.apply_chat_template(
            c, tokenize=False, add_generation_prompt=True, enable_thinking=False),
            add_special_tokens=False) for c, _ in chats]

        def run(batch):
            for ids in batch:
                last = model(mx.array([ids]))[0, -1].astype(mx.float32)
                mx.softmax(mx.array([last[yes].item(), last[no].item()]), precise=False)[0].item()
                mx.clear_cache()

        run([tokenizer.encode(tokenizer.apply_chat_template(
            WARM_UP, tokenize=False, add_generation_prompt=True, enable_thinking=False),
            add_special_tokens=False)])
        samples = []
        for _ in range(REPEATS):
            start = time.perf_counter()
            run(prompts)
            samples.append(time.perf_counter() - start)
        t = statistics.median(samples)
        result[label] = {"chats_per_s": len(prompts) / t, "prompt_tokens_per_s": tokens / t,
                         **best(samples)}
        if path:
            # mlx-lm has no removal; its application alone, on a fresh model.
            fresh, _ = load(str(model_dir))
            start = time.perf_counter()
            load_adapters(fresh, str(path))
            mx.eval(fresh.parameters())
            result["adapter_apply_s"] = time.perf_counter() - start
            del fresh
        del model
        mx.clear_cache()
    return result


def main():
    global CHATS, PROMPT_TOKENS, REPEATS, REFERENCE_CHATS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chats", type=int, default=CHATS)
    parser.add_argument("--tokens", type=int, default=PROMPT_TOKENS,
                        help="prompt tokens per chat (about)")
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--reference-chats", type=int,
                        help="score only this many of the chats through mlx-lm (its rates "
                        "are per chat and per token, so they stay comparable)")
    parser.add_argument("--variants", default="bfloat16,q4",
                        help=f"comma-separated, of {', '.join(VARIANTS)}")
    a = parser.parse_args()
    CHATS, PROMPT_TOKENS, REPEATS = a.chats, a.tokens, a.repeats
    REFERENCE_CHATS = a.reference_chats
    from transformers import AutoTokenizer
    report = {"benchmark": "scoring", "chats": CHATS, "prompt_tokens_target": PROMPT_TOKENS,
              "repeats": REPEATS, "reference_chats": REFERENCE_CHATS or CHATS,
              "adapter": "lora rank 16, every linear layer of all 28 blocks", "variants": {}}
    for name in a.variants.split(","):
        args = VARIANTS[name]
        model_dir = made("--arch", "qwen3", "--shape", "qwen3-0.6b", *args)
        adapter = made("--adapter-for", str(model_dir), *ADAPTER_ARGS)
        chats = make_chats(AutoTokenizer.from_pretrained(str(model_dir)))
        report["variants"][name] = {
            "prompt_tokens_mean": statistics.mean(n for _, n in chats),
            "ours": ours(model_dir, adapter, chats),
            "mlx_lm": reference(model_dir, adapter, chats),
        }
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()

"""Families benchmark: a mixture of experts, Gemma 3, Gemma 4 and Qwen3.5 through our
server, beside mlx-lm in the same run, at each core count.

Models (scripts/make-model --shape bench-1024, builtin tokenizer; made once under
build/bench-models):
  qwen3_moe    12 layers, hidden 1024, 8 experts of 768, 2 per token
  gemma3_text  12 layers, hidden 1024, MLP 1536 (as wide as the two experts),
               sliding window 16 with every 6th layer global
  gemma4_text  12 layers, hidden 1024, the same MLP (doubled on the last 4, which
               share the keys of earlier layers), global heads of 256, per-layer
               inputs of 256, sliding window 16 with every 6th layer global
  qwen3_5      12 layers, hidden 1024, MLP 1536: 9 gated delta rule layers (8 value
               and 4 key heads of 128) and 3 gated attention layers
in bfloat16; the mixture in float32 too, as mlx-lm's expert products (gather_mm)
take only float32 on the CPU: its bfloat16 figures are null there, with the error.
Measured, for both sides pinned to CPUs 0..N-1:
  scoring  prompt tokens/s over CHATS chats of about CHAT_TOKENS tokens. Ours: one
           POST /v1/score with all of them (bench/cpu_bench.py's ours()); mlx-lm:
           one forward pass per chat up to its first token (generate_step with
           max_tokens 1, bench/runtime_bench.py's reference), the tokens of all
           chats over the sum of the times
  decode   tokens/s after the first token over DECODE tokens, on a prompt picked by
           a velto-inspect run so that no end-of-sequence token cuts ours short
           (cpu_bench's workload()); mlx-lm: greedy generate_step over as many tokens
Token counts come from the model directory's tokenizer (HF tokenizers, chat
template). Ours is the real server binary over HTTP, best of RUNS; mlx-lm runs in
a Python process of its own under taskset, RUNS times, best of each figure.
Ratios are ours / mlx-lm (> 1: we are faster).

Prints one JSON object per configuration (family x dtype x cores); progress goes to
stderr. Not a test: nothing is asserted.
Environment: CORES="2 <nproc>"  RUNS=2  CHATS=8  CHAT_TOKENS=256  DECODE=64
  CONFIGS="qwen3_moe:bfloat16 qwen3_moe:float32 gemma3_text:bfloat16 gemma4_text:bfloat16
           qwen3_5:bfloat16"
  (family:dtype)
e.g. CORES=15 CONFIGS=qwen3_moe:float32 RUNS=1 .venv/bin/python bench/families_bench.py
"""
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
os.environ.setdefault("CHATS", "8")
os.environ.setdefault("DECODE", "64")

import cpu_bench  # noqa: E402  (reads RUNS, CHATS, CHAT_TOKENS and DECODE)
import runtime_bench  # noqa: E402
import scoring_bench  # noqa: E402

NPROC = os.cpu_count() or 1
CORES = [int(n) for n in os.environ.get("CORES", f"2 {NPROC}").split() if int(n) <= NPROC]
CONFIGS = [c.split(":") for c in os.environ.get(
    "CONFIGS", "qwen3_moe:bfloat16 qwen3_moe:float32 gemma3_text:bfloat16 "
               "gemma4_text:bfloat16 qwen3_5:bfloat16").split()]
SHAPE = ("--shape", "bench-1024")
log = cpu_bench.log


def workload(model_dir):
    """cpu_bench's scoring chats and decode prompt (no prefill prompts), with the
    token ids mlx-lm is given for them."""
    from transformers import AutoTokenizer
    cpu_bench.PREFILL = []
    work = cpu_bench.workload(model_dir)
    counter = scoring_bench.Counter(AutoTokenizer.from_pretrained(str(model_dir)))
    messages, _ = work["decode"]
    spec = {"forward_ids": counter.ids(scoring_bench.WARM_UP),
            "prompts": {str(i): counter.ids(chat) for i, (chat, _) in enumerate(work["scoring"])},
            "decode_prompt": counter.ids(messages),
            "decode": len(work["decode"][1]["ids"]) - 1}
    return work, spec


def mlx_lm(model_dir, n, spec):
    """runtime_bench's mlx-lm reference pinned to n cores, best of RUNS: scoring
    prompt tokens/s (all chats' tokens over the sum of their times) and decode
    tokens/s; {"error": ...} when mlx-lm cannot run the model."""
    scoring, decode = [], []
    tokens = sum(len(ids) for ids in spec["prompts"].values())
    for _ in range(cpu_bench.RUNS):
        out = subprocess.run([*cpu_bench.pinned(n), runtime_bench.PY, "-c",
                              runtime_bench.REFERENCE, str(model_dir), json.dumps(spec)],
                             capture_output=True, text=True)
        if out.returncode:
            log(out.stderr.rstrip())
            return {"error": out.stderr.strip().splitlines()[-1]}
        r = runtime_bench.last_json(out.stdout)
        seconds = sum(len(ids) / r[f"prefill_{k}_tps"] for k, ids in spec["prompts"].items())
        scoring.append(tokens / seconds)
        decode.append(r["decode_tps"])
    return {"scoring_tps": max(scoring), "decode_tps": max(decode), "load_s": r["load_s"],
            "peak_rss_mb": r["peak_rss_mb"]}


def rounded(x, digits):
    return round(x, digits) if x is not None else None


def main():
    log(f"families bench: cores {CORES}, configurations {CONFIGS}, runs {cpu_bench.RUNS}, "
        f"{cpu_bench.CHATS} chats of ~{cpu_bench.CHAT_TOKENS} tokens, decode {cpu_bench.DECODE}")
    for family, dtype in CONFIGS:
        args = ("--arch", family, *SHAPE, "--dtype", dtype)
        model_dir = scoring_bench.made(*args)
        work, spec = workload(model_dir)
        for n in CORES:
            log(f"== {family} {dtype} on {n} cores ({cpu_bench.background()} before run)")
            mine = cpu_bench.ours(model_dir, n, work)
            log(f"   mlx-lm on {n} cores")
            theirs = mlx_lm(model_dir, n, spec)
            s, d = mine["scoring"], mine["decode"]
            ours_scoring = s["prompt_tokens"] / s["seconds"]
            ours_decode = d["tokens"] / d["seconds"] if d["seconds"] > 0 else None
            ref = {k: theirs.get(k) for k in ("scoring_tps", "decode_tps", "load_s",
                                              "peak_rss_mb")}
            print(json.dumps({
                "benchmark": "families", "family": family, "dtype": dtype, "make_model": " ".join(args),
                "cores": n, "runs": cpu_bench.RUNS,
                "scoring": {"chats": s["chats"], "prompt_tokens": s["prompt_tokens"],
                            "ours_tps": round(ours_scoring, 1),
                            "mlx_lm_tps": rounded(ref["scoring_tps"], 1),
                            "ratio": cpu_bench.ratio(ours_scoring, ref["scoring_tps"])},
                "decode": {"tokens": d["tokens"], "short": d["tokens"] < cpu_bench.DECODE,
                           "server_text_as_checked": d["text_as_checked"],
                           "ours_tps": round(ours_decode, 2) if ours_decode else None,
                           "mlx_lm_tps": rounded(ref["decode_tps"], 2),
                           "ratio": cpu_bench.ratio(ours_decode, ref["decode_tps"])},
                "load_s": {"ours": round(mine["load_s"], 3),
                           "mlx_lm": rounded(ref["load_s"], 3)},
                "peak_rss_mb": {"ours": round(mine["peak_rss_mb"], 1),
                                "mlx_lm": rounded(ref["peak_rss_mb"], 1)},
                "mlx_lm_error": theirs.get("error"),
            }), flush=True)


if __name__ == "__main__":
    main()

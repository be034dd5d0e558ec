#!/usr/bin/env python3
"""Runtime benchmark: velto-inspect against mlx-lm on the same model directory.

For each model (scripts/make-model --shape qwen3-0.6b in bfloat16 and 4-bit,
made once under build dir/bench-models) it measures, for both sides:
  load_s            loading model and tokenizer
  prefill_<N>_tps   prompt tokens per second up to the first generated token
  decode_tps        greedy tokens per second over --decode tokens
  forward_256_s     one forward pass over a 256-token prompt, no cache
  peak_rss_mb       peak resident memory of the process
and prints one JSON object with each figure and its ratio to the reference
(ratio > 1 is better for us: reference time / our time, our rate / reference
rate, reference memory / our memory).

Our figures come from whole velto-inspect runs, with the cost that is common to
two runs taken out by difference (process start, loading, prompt preparation);
the reference runs in a Python process of its own, timed inside.
Usage: bench/runtime_bench.py [--quick] [--variants bf16,q4] [--build DIR]
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PY = str(ROOT / ".venv" / "bin" / "python")

REFERENCE = r"""
import json, resource, sys, time
from pathlib import Path
import mlx.core as mx
from mlx_lm import load
from mlx_lm.generate import generate_step
d, spec = Path(sys.argv[1]), json.loads(sys.argv[2])
greedy = lambda x: mx.argmax(x, axis=-1)
t = time.perf_counter(); model, tokenizer = load(str(d)); out = {"load_s": time.perf_counter() - t}
ids = spec["forward_ids"]
t = time.perf_counter(); mx.eval(model(mx.array([ids]))); out["forward_256_s"] = time.perf_counter() - t
for n, prompt in spec["prompts"].items():
    t = time.perf_counter()
    for token, _ in generate_step(mx.array(prompt), model, max_tokens=1, sampler=greedy):
        pass
    out[f"prefill_{n}_tps"] = len(prompt) / (time.perf_counter() - t)
count = 0
for token, _ in generate_step(mx.array(spec["decode_prompt"]), model,
                              max_tokens=spec["decode"] + 1, sampler=greedy):
    if count == 0:
        t = time.perf_counter()
    count += 1
out["decode_tps"] = (count - 1) / (time.perf_counter() - t)
mx.synchronize()
out["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""


def run(args, stdin, rss):
    """Runs a command, returning (seconds, stdout); records its peak RSS (MB)."""
    t = time.perf_counter()
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdin.write(stdin.encode())
    p.stdin.close()
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - t
    if p.returncode:
        sys.exit(f"{' '.join(map(str, args))} failed: {err.decode()}")
    rss.append(usage.ru_maxrss / 1024)
    return seconds, out.decode()


def last_json(text):
    return json.loads(text.strip().splitlines()[-1])


def chat_for(inspect, d, tokens, rss):
    """A one-message chat whose prompt has about `tokens` tokens, and its ids."""
    words = max(1, tokens // 2)
    for _ in range(6):
        text = " ".join(f"w{i % 50}" for i in range(words))
        body = json.dumps({"messages": [{"role": "user", "content": text}]})
        _, out = run([inspect, "prompt", d], body, rss)
        ids = last_json(out)["ids"]
        if abs(len(ids) - tokens) <= max(4, tokens // 100):
            break
        words = max(1, int(words * tokens / len(ids)))
    return body, ids


def best(times):
    return min(times)


def ours(inspect, d, spec, bodies, repeat, rss):
    out = {}
    one = json.dumps(spec["forward_ids"][:1])
    many = json.dumps(spec["forward_ids"])
    base = best([run([inspect, "logits", d], one, rss)[0] for _ in range(repeat)])
    out["load_s"] = base  # includes start-up and a one-token pass: an upper bound
    full = best([run([inspect, "logits", d], many, rss)[0] for _ in range(repeat)])
    out["forward_256_s"] = max(full - base, 1e-9)
    small = bodies["decode"]
    start = best([run([inspect, "generate", d, "--max-tokens", "0"], small, rss)[0]
                  for _ in range(repeat)])
    for n, body in bodies["prompts"].items():
        t = best([run([inspect, "generate", d, "--max-tokens", "1"], body, rss)[0]
                  for _ in range(repeat)])
        out[f"prefill_{n}_tps"] = len(spec["prompts"][n]) / max(t - start, 1e-9)
    t, text = run([inspect, "generate", d, "--max-tokens", str(spec["decode"] + 1)], small, rss)
    generated = len(last_json(text)["ids"])
    first = best([run([inspect, "generate", d, "--max-tokens", "1"], small, rss)[0]
                  for _ in range(repeat)])
    out["decode_tps"] = (generated - 1) / max(t - first, 1e-9)
    out["decode_tokens"] = generated - 1
    out["peak_rss_mb"] = max(rss)
    return out


def make(build, variant):
    out = build / "bench-models" / f"qwen3-0.6b-{variant}"
    if not (out / ".complete").exists():
        args = ["--dtype", "bfloat16"] if variant == "bf16" else ["--quantize", "4"]
        subprocess.run(["rm", "-rf", str(out)], check=True)
        subprocess.run([str(ROOT / "scripts" / "make-model"), str(out), "--arch", "qwen3",
                        "--shape", "qwen3-0.6b", *args], check=True, stdout=subprocess.DEVNULL)
        (out / ".complete").write_text(variant)
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", type=Path, default=Path(os.environ.get("VELTO_BUILD_DIR",
                                                                   ROOT / "build")))
    p.add_argument("--variants", default="bf16,q4")
    p.add_argument("--quick", action="store_true",
                   help="prompts of 128 and 512 tokens and 32 decoded tokens (CPU-friendly)")
    p.add_argument("--repeat", type=int, default=2)
    a = p.parse_args()
    inspect = str(a.build / "velto-inspect")
    sizes = (128, 512) if a.quick else (512, 2048)
    decode = 32 if a.quick else 128
    report = {"prompt_sizes": list(sizes), "decode_tokens": decode}
    for variant in a.variants.split(","):
        d = str(make(a.build, variant))
        rss = []
        bodies, prompts = {"prompts": {}}, {}
        for n in sizes:
            bodies["prompts"][n], prompts[n] = chat_for(inspect, d, n, rss)
        bodies["decode"], decode_prompt = chat_for(inspect, d, 16, rss)
        spec = {"forward_ids": [1000 + i for i in range(256)], "prompts": prompts,
                "decode_prompt": decode_prompt, "decode": decode}
        mine = ours(inspect, d, spec, bodies, a.repeat, [])
        ref = json.loads(subprocess.run([PY, "-c", REFERENCE, d, json.dumps(spec)],
                                        capture_output=True, check=True, text=True)
                         .stdout.strip().splitlines()[-1])
        figures = {}
        for key, value in ref.items():
            ratio = value / mine[key] if key.endswith("_s") or key.endswith("_mb") \
                else mine[key] / value
            figures[key] = {"ours": round(mine[key], 4), "reference": round(value, 4),
                            "ratio": round(ratio, 3)}
        figures["decode_tokens"] = mine["decode_tokens"]
        figures["prompt_tokens"] = {n: len(ids) for n, ids in prompts.items()}
        report[variant] = figures
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()

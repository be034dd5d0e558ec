"""CPU benchmark: the server against llama.cpp and against the machine's limits,
on the qwen3-0.6b shape (scripts/make-model --shape qwen3-0.6b --tokenizer qwen3)
in bfloat16 and 4-bit, at 2, 4, 8 and all cores, all in one run.

What is measured, and how (ours: the real server binary over HTTP, started
pinned to CPUs 0..N-1, so every figure is what a client of the server gets):
  load_s         process start until the "ready on" line on standard error
  scoring        one POST /v1/score with CHATS chats of about CHAT_TOKENS prompt
                 tokens each; prompt tokens counted with the model directory's
                 tokenizer (HF tokenizers, chat template, no thinking)
  prefill_<N>    time to first token: a chat completion with max_tokens 1 and a
                 prompt of about N tokens (its one forward pass and argmax)
  decode         (t(max_tokens DECODE+1) - t(max_tokens 1)) / DECODE on the same
                 short prompt. The prompt is picked by a velto-inspect generate run
                 (the same greedy path) so that no end-of-sequence token cuts the
                 run short; the server's text is checked against that run, and
                 the token count actually used is printed ("tokens", "short").
  peak_rss_mb    VmHWM of the server process after all of the above
Each timing is the best of RUNS.

llama.cpp (node-llama-cpp's CPU build, through ../shared/peers/run-llamacpp.sh,
pinned with taskset like ours, threads = cores) runs the same shape and vocabulary
from bf16 and q4_0 GGUF files (q4_0 is llama.cpp's nearest 4-bit format, not the
same as MLX's affine 4-bit). Ratios are ours / llama.cpp: scoring against pp512,
prefill_<N> against pp<N>, decode against tg128.

Bounds, from ../shared/peers/machine-limits.sh run at the start (thread counts it
does not cover are measured with the binaries it built, pinned like ours):
  prefill and scoring  achieved GFLOP/s of the linear layers: 2 x the decoder
                       blocks' matmul parameters per prompt token, plus 2 x the
                       output head's once per forward pass (only the last position
                       is projected), over the time (attention scores not
                       counted), against the bf16 dot-product peak at that core
                       count (for 4-bit too)
  decode               bytes of weights read per token (every tensor of the
                       safetensors files; the tied embedding is read as the output
                       head) x tokens/s, over the read bandwidth at that core count
  peak RSS             against weights + KV cache for the longest context of the
                       run (the longest prefill prompt + 1), + 20%
Goals are printed beside the figures; nothing is asserted.

Prints one JSON object per configuration (dtype x cores); progress goes to stderr.
Environment (defaults give the full run):
  CORES="2 4 8 <nproc>"  DTYPES="bf16 q4"  RUNS=2  CHATS=16  CHAT_TOKENS=256
  PREFILL="512 2048"  DECODE=128  SKIP_PEER=1 (no llama.cpp)  SKIP_LIMITS=1 (no
  machine limits)  PEERS_DIR (run-llamacpp.sh's folder, ~/.cache/velto-peers)
e.g. CORES="2 15" DTYPES=bf16 CHATS=2 CHAT_TOKENS=64 PREFILL=64 DECODE=8 \
     SKIP_PEER=1 .venv/bin/python bench/cpu_bench.py
"""
import json
import os
import re
import struct
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

import scoring_bench  # noqa: E402
from conftest import SHARED, make_model, run_inspect  # noqa: E402
from server_client import exchange, http_request, parse, start  # noqa: E402

PEERS = SHARED / "peers"
PEERS_DIR = Path(os.environ.get("PEERS_DIR", Path.home() / ".cache" / "velto-peers"))
NPROC = os.cpu_count() or 1
CORES = [int(n) for n in os.environ.get("CORES", f"2 4 8 {NPROC}").split() if int(n) <= NPROC]
DTYPES = os.environ.get("DTYPES", "bf16 q4").split()
RUNS = int(os.environ.get("RUNS", "2"))
CHATS = int(os.environ.get("CHATS", "16"))
CHAT_TOKENS = int(os.environ.get("CHAT_TOKENS", "256"))
PREFILL = [int(n) for n in os.environ.get("PREFILL", "512 2048").split()]
DECODE = int(os.environ.get("DECODE", "128"))
SKIP_PEER = os.environ.get("SKIP_PEER") == "1"
SKIP_LIMITS = os.environ.get("SKIP_LIMITS") == "1"

SHAPE = ("--arch", "qwen3", "--shape", "qwen3-0.6b", "--tokenizer", "qwen3")
VARIANTS = {"bf16": (("--dtype", "bfloat16"), "0.6b:bf16"),
            "q4": (("--dtype", "bfloat16", "--quantize", "4"), "0.6b:q4_0")}
DECODE_PROMPTS = ["Tell me a long story about a lighthouse keeper.",
                  "Write a detailed essay on the history of bridges.",
                  "Explain, step by step, how bread is made.",
                  "List a hundred names for a cat."]
TIMEOUT = 3600


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def background():
    """How busy other processes kept the machine over one second (bgload.sh)."""
    return subprocess.run(["bash", str(PEERS / "bgload.sh"), "1"], capture_output=True,
                          text=True).stdout.strip()


def pinned(n):
    return ["taskset", "-c", f"0-{n - 1}"]


# ---- the machine's limits

def limits():
    """{cores: {"read_GBps", "bf16_GFLOPs", "fp32_GFLOPs"}} for every core count."""
    if SKIP_LIMITS:
        return {}
    text = subprocess.run(["bash", str(PEERS / "machine-limits.sh")], check=True,
                          env={**os.environ, "PEERS_DIR": str(PEERS_DIR)},
                          capture_output=True, text=True).stdout
    log(text.rstrip())
    bandwidth, peaks = {}, {}

    def read(line):
        threads = int(re.search(r"threads=(\d+)", line).group(1))
        if m := re.search(r"read_GBps=([\d.]+)", line):
            bandwidth[threads] = float(m.group(1))
        fp32 = re.search(r"fp32_zmm_fma_flop_G/s\(best/median\)=(\d+)", line)
        bf16 = re.search(r"bf16_vdpbf16ps_flop_G/s\(best/median\)=(\d+)", line)
        if fp32:
            peaks[threads] = (float(fp32.group(1)), float(bf16.group(1)) if bf16 else None)

    for line in text.splitlines():
        if "threads=" in line:
            read(line)
    bin_dir = PEERS_DIR / "bin"
    for n in CORES:
        env = {**os.environ, "OMP_NUM_THREADS": str(n), "OMP_PROC_BIND": "spread"}
        if n not in bandwidth:
            read(subprocess.run([*pinned(n), str(bin_dir / "membw"), "1024", "8"], env=env,
                                check=True, capture_output=True, text=True).stdout)
        if n not in peaks:
            read(subprocess.run([*pinned(n), str(bin_dir / "fmapeak")], env=env,
                                check=True, capture_output=True, text=True).stdout)
    return {n: {"read_GBps": bandwidth[n], "bf16_GFLOPs": peaks[n][1],
                "fp32_GFLOPs": peaks[n][0]} for n in CORES}


# ---- llama.cpp

def peer(models, n):
    """{gguf file name: result line} of run-llamacpp.sh at n threads pinned to n cores."""
    results = PEERS_DIR / "results.jsonl"
    offset = results.stat().st_size if results.exists() else 0
    env = {**os.environ, "PEERS_DIR": str(PEERS_DIR), "MODELS": " ".join(models),
           "THREADS": str(n), "RUNS": str(RUNS),
           "PP_SIZES": ",".join(map(str, sorted(set(PREFILL) | {512})))}
    out = subprocess.run([*pinned(n), "bash", str(PEERS / "run-llamacpp.sh")], env=env,
                         stdout=subprocess.PIPE, text=True)
    log(out.stdout.rstrip())
    found = {}
    if results.exists():
        with open(results) as f:
            f.seek(offset)
            for line in f:
                if line.startswith("{"):
                    r = json.loads(line)
                    if r["threads"] == n:
                        found[r["model"]] = r
    return found


# ---- our model directories and workloads

def weight_bytes(model_dir):
    """Bytes of every tensor in the safetensors files (from their headers)."""
    total = 0
    for path in sorted(Path(model_dir).glob("*.safetensors")):
        with open(path, "rb") as f:
            (size,) = struct.unpack("<Q", f.read(8))
            header = json.loads(f.read(size))
        total += sum(t["data_offsets"][1] - t["data_offsets"][0]
                     for k, t in header.items() if k != "__metadata__")
    return total


def shape_of(model_dir):
    """Matmul parameters per token of the decoder blocks, of the output head, and
    KV-cache bytes per position."""
    c = json.loads((Path(model_dir) / "config.json").read_text())
    hidden, layers = c["hidden_size"], c["num_hidden_layers"]
    head_dim = c.get("head_dim") or hidden // c["num_attention_heads"]
    q, kv = c["num_attention_heads"] * head_dim, c["num_key_value_heads"] * head_dim
    per_layer = hidden * q + 2 * hidden * kv + q * hidden + 3 * hidden * c["intermediate_size"]
    kv_bytes = 2 * layers * kv * 2  # keys and values, bfloat16
    return layers * per_layer, c["vocab_size"] * hidden, kv_bytes


def workload(model_dir):
    """The scoring chats, one prefill chat per size, and the decode prompt, with
    their token counts."""
    from transformers import AutoTokenizer
    tokenizer = AutoTokenizer.from_pretrained(str(model_dir))

    def chats(count, tokens):
        scoring_bench.CHATS, scoring_bench.PROMPT_TOKENS = count, tokens
        return scoring_bench.make_chats(tokenizer)

    scoring = chats(CHATS, CHAT_TOKENS)
    prefill = {n: chats(1, n)[0] for n in PREFILL}
    best = None
    for text in DECODE_PROMPTS:
        messages = [{"role": "user", "content": text}]
        out = run_inspect("generate", model_dir, "--max-tokens", DECODE + 1,
                          input=json.dumps({"messages": messages}))
        result = json.loads(out.stdout.decode().strip().splitlines()[-1])
        if best is None or len(result["ids"]) > len(best[1]["ids"]):
            best = (messages, result)
        if len(result["ids"]) == DECODE + 1:
            break
    return {"scoring": scoring, "prefill": prefill, "decode": best}


# ---- ours

def post(port, path, body):
    """(seconds, decoded JSON body) of one request; a non-200 answer stops the bench."""
    t = time.perf_counter()
    status, raw = parse(exchange(port, http_request("POST", path, json.dumps(body)),
                                 timeout=TIMEOUT))
    seconds = time.perf_counter() - t
    if status != 200:
        sys.exit(f"{path} answered {status}: {raw!r}")
    return seconds, json.loads(raw)


def completion(port, messages, max_tokens):
    seconds, body = post(port, "/v1/chat/completions",
                         {"messages": messages, "max_tokens": max_tokens})
    return seconds, body["choices"][0]["message"]["content"]


def ours(model_dir, n, work):
    every = os.sched_getaffinity(0)
    os.sched_setaffinity(0, range(n))  # the server inherits it
    try:
        t = time.perf_counter()
        server = start(model_dir)
        out = {"load_s": time.perf_counter() - t}
    finally:
        os.sched_setaffinity(0, every)
    try:
        port = server.port
        warm = [{"role": "user", "content": "Warm up."}]
        completion(port, warm, 2)
        post(port, "/v1/score", {"chats": [warm]})

        chats = [c for c, _ in work["scoring"]]
        t = min(post(port, "/v1/score", {"chats": chats})[0] for _ in range(RUNS))
        out["scoring"] = {"chats": len(chats), "prompt_tokens": sum(k for _, k in work["scoring"]),
                          "seconds": t}
        for size, (chat, tokens) in work["prefill"].items():
            t = min(completion(port, chat, 1)[0] for _ in range(RUNS))
            out[f"prefill_{size}"] = {"prompt_tokens": tokens, "seconds": t}

        messages, expected = work["decode"]
        first = min(completion(port, messages, 1)[0] for _ in range(RUNS))
        runs = [completion(port, messages, DECODE + 1) for _ in range(RUNS)]
        produced = len(expected["ids"])
        out["decode"] = {"tokens": produced - 1, "seconds": min(s for s, _ in runs) - first,
                         "text_as_checked": all(text == expected["text"] for _, text in runs)}
        status = Path(f"/proc/{server.proc.pid}/status").read_text()
        out["peak_rss_mb"] = int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)) / 1024
    finally:
        server.stop()
    return out


# ---- one configuration's report

def ratio(a, b):
    return round(a / b, 3) if a is not None and b else None


def met(*checks):
    """Whether every goal that has its figures is met (None when none has)."""
    known = [c for c in checks if c is not None]
    return all(known) if known else None


def report(name, n, model_dir, work, mine, theirs, bounds):
    params, head, kv_per_position = shape_of(model_dir)
    weights = weight_bytes(model_dir)
    peak = bounds.get("bf16_GFLOPs")
    all_cores = n == NPROC
    row = {"dtype": name, "cores": n, "load_s": round(mine["load_s"], 3),
           "llamacpp_model": theirs.get("model"),
           "flop_count": f"2 x {params} matmul parameters per prompt token, "
                         f"+ 2 x {head} (output head) per forward pass",
           "limits": bounds or None}

    def prefill_like(tokens, seconds, peer_key, passes=1):
        tps = tokens / seconds
        gflops = 2 * (params * tokens + head * passes) / seconds / 1e9
        vs = ratio(tps, theirs.get(peer_key))
        of_peak = ratio(gflops, peak)
        return {"prompt_tokens": tokens, "tokens_per_s": round(tps, 2),
                f"vs_llamacpp_{peer_key}": vs, "gflops": round(gflops, 1),
                "of_bf16_peak": of_peak,
                "goal": ">=3x llama.cpp" + (", >=50% of bf16 peak" if all_cores else ""),
                "met": met(vs and vs >= 3, of_peak and of_peak >= 0.5 if all_cores else None)}

    s = mine["scoring"]
    row["scoring"] = {"chats": s["chats"], **prefill_like(s["prompt_tokens"], s["seconds"],
                                                          "pp512", passes=s["chats"])}
    for size in PREFILL:
        p = mine[f"prefill_{size}"]
        row[f"prefill_{size}"] = prefill_like(p["prompt_tokens"], p["seconds"], f"pp{size}")

    d = mine["decode"]
    tps = d["tokens"] / d["seconds"] if d["seconds"] > 0 else None
    bandwidth = bounds.get("read_GBps")
    of_bound = ratio(weights * tps / 1e9, bandwidth) if tps else None
    vs = ratio(tps, theirs.get("tg128"))
    row["decode"] = {
        "tokens": d["tokens"], "short": d["tokens"] < DECODE,
        "server_text_as_checked": d["text_as_checked"],
        "tokens_per_s": round(tps, 2) if tps else None, "vs_llamacpp_tg128": vs,
        "weight_bytes_per_token": weights, "of_bandwidth_bound": of_bound,
        "goal": ">=80% of the bandwidth bound, ahead of llama.cpp",
        "met": met(of_bound and of_bound >= 0.8, vs and vs > 1)}

    context = max([tokens for _, tokens in work["prefill"].values()]
                  + [k for _, k in work["scoring"]]) + 1
    budget = (weights + kv_per_position * context) * 1.2 / 2**20
    row["peak_rss_mb"] = {"value": round(mine["peak_rss_mb"], 1),
                          "budget_mb": round(budget, 1), "weights_mb": round(weights / 2**20, 1),
                          "kv_cache_mb": round(kv_per_position * context / 2**20, 1),
                          "context_tokens": context,
                          "goal": "<= weights + KV cache + 20%",
                          "met": mine["peak_rss_mb"] <= budget}
    if theirs:
        row["llamacpp"] = {k: theirs.get(k) for k in
                           ["pp512", "pp2048", *(f"pp{n}" for n in PREFILL), "tg128",
                            "loadMs", "maxRssMiB"] if k in theirs}
    return row


def main():
    log(f"cpu bench: cores {CORES}, dtypes {DTYPES}, runs {RUNS}, {CHATS} chats of "
        f"~{CHAT_TOKENS} tokens, prefill {PREFILL}, decode {DECODE}")
    bounds = limits()
    models, work = {}, {}
    for name in DTYPES:
        models[name] = make_model(*SHAPE, *VARIANTS[name][0])
        work[name] = workload(models[name])
    peer_models = [VARIANTS[name][1] for name in DTYPES]
    if not SKIP_PEER:
        # Installing, and writing the GGUF files, outside of any timing (its
        # summary fails while there are no results yet: the status is not used).
        subprocess.run(["bash", str(PEERS / "run-llamacpp.sh")],
                       stdout=subprocess.DEVNULL,
                       env={**os.environ, "PEERS_DIR": str(PEERS_DIR),
                            "MODELS": " ".join(peer_models), "THREADS": ""})
    for n in CORES:
        theirs = {} if SKIP_PEER else peer(peer_models, n)
        for name in DTYPES:
            gguf = "qwen3-{}-{}.gguf".format(*VARIANTS[name][1].split(":"))
            log(f"== ours: {name} on {n} cores ({background()} before run)")
            mine = ours(models[name], n, work[name])
            print(json.dumps(report(name, n, models[name], work[name], mine,
                                    theirs.get(gguf, {}), bounds.get(n, {}))), flush=True)


if __name__ == "__main__":
    main()

"""CPU benchmark: the server against llama.cpp and against the machine's limits,
on the Qwen3 dense shapes (scripts/make-model --shape qwen3-0.6b, qwen3-1.7b or
qwen3-4b, --tokenizer qwen3) in bfloat16, 4-bit and 8-bit, at 2, 4, 8 and all
cores, all in one run.

Every figure names the machine that made it: each JSON object carries "isa" (the
CPU kernels' instruction-set variant, portable / avx2 / avx512 / avx512bf16, as
the server's own code chooses it at run time: velto-inspect cpu, pinned like the
server), "processor" (the model name of /proc/cpuinfo) and "processor_id"
(vendor, family, model, stepping: a hypervisor may give a generic name), and the
final table starts with that line.

What is measured, and how (ours: the real server binary over HTTP, started
pinned to the first N CPUs of CPUS, so every figure is what a client of the
server gets):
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
  peak_rss_mb    VmHWM of the server process after all of the above (and VmRSS
                 right after the load, "after_load_mb")
Each timing is the best of RUNS.

llama.cpp (node-llama-cpp's CPU build, through ../shared/peers/run-llamacpp.sh,
pinned with taskset like ours, threads = cores) runs the same shape and vocabulary
from bf16, q4_0 and q8_0 GGUF files (llama.cpp's nearest formats: its blocks of
32 weights with one scale are not MLX's affine groups of 64 with a scale and a
bias, so 4-bit is compared against q4_0 and 8-bit against q8_0, and named so).
Its figures are read from the script's own output (the results file in PEERS_DIR
may be shared with other runs). Ratios are ours / llama.cpp: scoring against
pp512, prefill_<N> against pp<N>, decode against tg128 (llama.cpp's are medians
of its runs undisturbed by other processes, where it had any).

Bounds, from ../shared/peers/machine-limits.sh run at the start (thread counts it
does not cover are measured with the binaries it built, pinned like ours):
  prefill and scoring  achieved GFLOP/s of the linear layers: 2 x the decoder
                       blocks' matmul parameters per prompt token, plus 2 x the
                       output head's once per forward pass (only the last position
                       is projected), over the time (attention scores not
                       counted), against the compute peak at that core count
                       ("of_peak"; "compute_peak" names it): the bf16 dot product
                       where the processor has it (for 4-bit and 8-bit too), else
                       fp32 FMA (what bfloat16 products widen to under AVX2)
  decode               bytes read per token x tokens/s, over the read bandwidth at
                       that core count: every tensor of the safetensors files (the
                       tied embedding is read as the output head) and the keys and
                       values a step reads, at the run's mean context (the prompt
                       and half the tokens decoded)
  peak RSS             against weights + KV cache for the longest context of the
                       run (the longest prefill prompt + 1), + 20%
Goals are printed beside the figures; nothing is asserted.

Prints one JSON object per configuration (shape x dtype x cores), then a table of
the ratios (ours / llama.cpp, ours / bound) of every configuration under the
machine's line; progress goes to stderr. A shape's model directories are made on
first use and kept in build/test-models (qwen3-4b in bfloat16 is about 8 GB on
disk and in the server's memory; make-model writes tensors one at a time).
Environment (defaults give the full run on the 0.6b shape):
  SHAPES="0.6b" (of 0.6b 1.7b 4b)  CPUS="13 14" (a run on N cores is pinned to
  the first N of them; by default the CPUs the bench may run on)
  CORES="2 4 8 <number of CPUS>"  DTYPES="bf16 q4" (of bf16
  q4 q8)  RUNS=2  CHATS=16  CHAT_TOKENS=256  PREFILL="512 2048"  DECODE=128
  SKIP_PEER=1 (no llama.cpp)  SKIP_LIMITS=1 (no machine limits)  PEERS_DIR
  (run-llamacpp.sh's folder, ~/.cache/velto-peers)
e.g. CORES="2 15" DTYPES="q4 q8" CHATS=2 CHAT_TOKENS=64 PREFILL=64 DECODE=8 \
     SKIP_PEER=1 .venv/bin/python bench/cpu_bench.py
     SHAPES="0.6b 1.7b 4b" CORES=2 scripts/bench cpu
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
from conftest import INSPECT_BIN, SHARED, make_model, run_inspect  # noqa: E402
from server_client import exchange, http_request, parse, start  # noqa: E402

PEERS = SHARED / "peers"
PEERS_DIR = Path(os.environ.get("PEERS_DIR", Path.home() / ".cache" / "velto-peers"))
# A run on N cores is pinned to the first N CPUs of CPUS (by default the CPUs
# the bench itself may run on, so `taskset -c 13-14 scripts/bench cpu` keeps
# every process of the run on those two).
CPUS = [int(c) for c in os.environ.get("CPUS", "").split()] or sorted(os.sched_getaffinity(0))
NPROC = len(CPUS)
CORES = [int(n) for n in os.environ.get("CORES", f"2 4 8 {NPROC}").split() if int(n) <= NPROC]
DTYPES = os.environ.get("DTYPES", "bf16 q4").split()
SHAPES = os.environ.get("SHAPES", "0.6b").split()
RUNS = int(os.environ.get("RUNS", "2"))
CHATS = int(os.environ.get("CHATS", "16"))
CHAT_TOKENS = int(os.environ.get("CHAT_TOKENS", "256"))
PREFILL = [int(n) for n in os.environ.get("PREFILL", "512 2048").split()]
DECODE = int(os.environ.get("DECODE", "128"))
SKIP_PEER = os.environ.get("SKIP_PEER") == "1"
SKIP_LIMITS = os.environ.get("SKIP_LIMITS") == "1"

# Our make-model arguments and llama.cpp's GGUF type of each dtype (MLX's affine
# quantization, groups of 64, against llama.cpp's blocks of 32 with one scale).
VARIANTS = {"bf16": (("--dtype", "bfloat16"), "bf16"),
            "q4": (("--dtype", "bfloat16", "--quantize", "4"), "q4_0"),
            "q8": (("--dtype", "bfloat16", "--quantize", "8"), "q8_0")}
KNOWN_SHAPES = ("0.6b", "1.7b", "4b")  # make-model's qwen3-<shape>, make_gguf.py's <shape>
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


def cpus(n):
    """The first n CPUs of CPUS."""
    return CPUS[:n]


def pinned(n):
    return ["taskset", "-c", ",".join(map(str, cpus(n)))]


def machine(n):
    """The kernels' instruction-set variant and the processor, as velto-inspect
    (the server's own code) reports them pinned to n cores."""
    out = json.loads(subprocess.run([*pinned(n), str(INSPECT_BIN), "cpu"], check=True,
                                    capture_output=True, text=True).stdout)
    if out["cpus"] != n:
        sys.exit(f"pinned to {n} cores, the kernels' team would have {out['cpus']} threads")
    return out


def machine_line(m):
    ident = f" [{m['processor_id']}]" if m.get("processor_id") else ""
    return (f"{m['isa']} kernels (this processor runs {', '.join(m['supported'])}) on "
            f"{m['processor'] or 'an unnamed processor'}{ident}")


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
        # 512-bit FMA where the processor has AVX-512, else 256-bit (AVX2).
        fp32 = (re.search(r"fp32_zmm_fma_flop_G/s\(best/median\)=(\d+)", line)
                or re.search(r"fp32_ymm_fma_flop_G/s\(best/median\)=(\d+)", line))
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
    """{gguf file name: result line} of run-llamacpp.sh at n threads pinned to n cores.
    The lines are read from its own output: the results file in PEERS_DIR may be
    written by other runs at the same time."""
    env = {**os.environ, "PEERS_DIR": str(PEERS_DIR), "MODELS": " ".join(models),
           "THREADS": str(n), "RUNS": str(RUNS),
           "PP_SIZES": ",".join(map(str, sorted(set(PREFILL) | {512})))}
    out = subprocess.run([*pinned(n), "bash", str(PEERS / "run-llamacpp.sh")], env=env,
                         stdout=subprocess.PIPE, text=True)
    log(out.stdout.rstrip())
    found = {}
    for line in out.stdout.splitlines():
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
    prompt = tokenizer.apply_chat_template(best[0], tokenize=False, add_generation_prompt=True,
                                           enable_thinking=False)
    best[1]["prompt_tokens"] = len(tokenizer.encode(prompt, add_special_tokens=False))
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
    os.sched_setaffinity(0, cpus(n))  # the server inherits it
    try:
        t = time.perf_counter()
        server = start(model_dir)
        out = {"load_s": time.perf_counter() - t}
    finally:
        os.sched_setaffinity(0, every)
    def rss(field):
        status = Path(f"/proc/{server.proc.pid}/status").read_text()
        return int(re.search(rf"{field}:\s+(\d+) kB", status).group(1)) / 1024

    try:
        out["rss_after_load_mb"] = rss("VmRSS")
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
        out["peak_rss_mb"] = rss("VmHWM")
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


def report(shape, name, n, model_dir, work, mine, theirs, bounds, where):
    params, head, kv_per_position = shape_of(model_dir)
    weights = weight_bytes(model_dir)
    # The compute bound: the bf16 dot product where the processor has it, else
    # fp32 FMA (what bfloat16 products widen to there).
    peak, peak_kind = ((bounds["bf16_GFLOPs"], "bf16 dot product") if bounds.get("bf16_GFLOPs")
                       else (bounds.get("fp32_GFLOPs"), "fp32 FMA"))
    all_cores = n == os.cpu_count()
    row = {"shape": f"qwen3-{shape}", "dtype": name, "cores": n,
           "isa": where["isa"], "processor": where["processor"],
           "processor_id": where.get("processor_id"),
           "load_s": round(mine["load_s"], 3),
           "llamacpp_model": theirs.get("model"),
           "flop_count": f"2 x {params} matmul parameters per prompt token, "
                         f"+ 2 x {head} (output head) per forward pass",
           "compute_peak": peak_kind if peak else None,
           "limits": bounds or None}

    # Prefill and scoring: 3x llama.cpp for bfloat16 where the processor has
    # the bf16 dot product, else 2x (the quantized formats everywhere).
    times = 3 if name == "bf16" and bounds.get("bf16_GFLOPs") else 2

    def prefill_like(tokens, seconds, peer_key, passes=1):
        tps = tokens / seconds
        gflops = 2 * (params * tokens + head * passes) / seconds / 1e9
        vs = ratio(tps, theirs.get(peer_key))
        of_peak = ratio(gflops, peak)
        return {"prompt_tokens": tokens, "tokens_per_s": round(tps, 2),
                f"vs_llamacpp_{peer_key}": vs, "gflops": round(gflops, 1),
                "of_peak": of_peak,
                "goal": f">={times}x llama.cpp" + (", >=50% of the compute peak" if all_cores else ""),
                "met": met(vs and vs >= times, of_peak and of_peak >= 0.5 if all_cores else None)}

    s = mine["scoring"]
    row["scoring"] = {"chats": s["chats"], **prefill_like(s["prompt_tokens"], s["seconds"],
                                                          "pp512", passes=s["chats"])}
    for size in PREFILL:
        p = mine[f"prefill_{size}"]
        row[f"prefill_{size}"] = prefill_like(p["prompt_tokens"], p["seconds"], f"pp{size}")

    d = mine["decode"]
    tps = d["tokens"] / d["seconds"] if d["seconds"] > 0 else None
    bandwidth = bounds.get("read_GBps")
    # Step t (from 0) of the decode reads the keys and values of prompt + t + 1
    # positions.
    kv_read = kv_per_position * (work["decode"][1]["prompt_tokens"] + (d["tokens"] + 1) / 2)
    of_bound = ratio((weights + kv_read) * tps / 1e9, bandwidth) if tps else None
    vs = ratio(tps, theirs.get("tg128"))
    row["decode"] = {
        "tokens": d["tokens"], "short": d["tokens"] < DECODE,
        "server_text_as_checked": d["text_as_checked"],
        "tokens_per_s": round(tps, 2) if tps else None, "vs_llamacpp_tg128": vs,
        "weight_bytes_per_token": weights, "kv_bytes_per_token": round(kv_read),
        "of_bandwidth_bound": of_bound,
        "goal": ">=80% of the bandwidth bound, ahead of llama.cpp",
        "met": met(of_bound and of_bound >= 0.8, vs and vs > 1)}

    context = max([tokens for _, tokens in work["prefill"].values()]
                  + [k for _, k in work["scoring"]]) + 1
    budget = (weights + kv_per_position * context) * 1.2 / 2**20
    row["peak_rss_mb"] = {"value": round(mine["peak_rss_mb"], 1),
                          "budget_mb": round(budget, 1), "weights_mb": round(weights / 2**20, 1),
                          "kv_cache_mb": round(kv_per_position * context / 2**20, 1),
                          "context_tokens": context,
                          "after_load_mb": round(mine["rss_after_load_mb"], 1),
                          "of_budget": ratio(mine["peak_rss_mb"], budget),
                          "goal": "<= weights + KV cache + 20%",
                          "met": mine["peak_rss_mb"] <= budget}
    if theirs:
        row["llamacpp"] = {k: theirs.get(k) for k in
                           ["pp512", "pp2048", *(f"pp{n}" for n in PREFILL), "tg128",
                            "loadMs", "maxRssMiB"] if k in theirs}
    return row


def table(rows, where):
    """The ratios of every configuration, one line each, under the machine's line."""
    def cell(value, width, digits, scale=1):
        return f" {value * scale:{width}.{digits}f}" if value is not None else f" {'-':>{width}}"

    heads = ["scoring", *(f"prefill_{n}" for n in PREFILL)]
    lines = [f"cpu bench: {machine_line(where)}",
             "x = ours / llama.cpp (scoring: pp512, prefill_N: ppN, decode: tg128); "
             "% = ours / bound (compute peak, read bandwidth, RSS budget)",
             f"{'shape':10} {'dtype':5} {'cores':>5} {'isa':10}"
             + "".join(f" {h:>20}" for h in heads) + f" {'decode':>20} {'peak RSS':>16}",
             f"{'':10} {'':5} {'':>5} {'':10}"
             + "".join(f" {'tok/s':>8} {'x':>5} {'%peak':>5}" for _ in heads)
             + f" {'tok/s':>8} {'x':>5} {'%bw':>5} {'MiB':>8} {'%budget':>7}"]
    for r in rows:
        line = f"{r['shape']:10} {r['dtype']:5} {r['cores']:>5} {r['isa']:10}"
        for h in heads:
            p = r[h]
            vs = p["vs_llamacpp_pp512" if h == "scoring" else f"vs_llamacpp_pp{h[8:]}"]
            line += cell(p["tokens_per_s"], 8, 1) + cell(vs, 5, 2) + cell(p["of_peak"], 5, 0, 100)
        d, m = r["decode"], r["peak_rss_mb"]
        line += (cell(d["tokens_per_s"], 8, 2) + cell(d["vs_llamacpp_tg128"], 5, 2)
                 + cell(d["of_bandwidth_bound"], 5, 0, 100))
        line += cell(m["value"], 8, 0) + cell(m["of_budget"], 7, 0, 100)
        lines.append(line)
    return "\n".join(lines)


def main():
    unknown = [s for s in SHAPES if s not in KNOWN_SHAPES] + \
        [d for d in DTYPES if d not in VARIANTS]
    if unknown:
        sys.exit(f"cpu bench: unknown SHAPES/DTYPES {unknown} (shapes {' '.join(KNOWN_SHAPES)}, "
                 f"dtypes {' '.join(VARIANTS)})")
    configs = [(shape, name) for shape in SHAPES for name in DTYPES]
    where = machine(NPROC)
    log(f"cpu bench: {machine_line(where)}")
    log(f"cpu bench: shapes {SHAPES}, cores {CORES}, dtypes {DTYPES}, runs {RUNS}, {CHATS} "
        f"chats of ~{CHAT_TOKENS} tokens, prefill {PREFILL}, decode {DECODE}")
    bounds = limits()
    models, work = {}, {}
    for shape, name in configs:
        log(f"== making qwen3-{shape} {name}")
        models[shape, name] = make_model("--arch", "qwen3", "--shape", f"qwen3-{shape}",
                                         "--tokenizer", "qwen3", *VARIANTS[name][0])
        work[shape, name] = workload(models[shape, name])
    peer_models = [f"{shape}:{VARIANTS[name][1]}" for shape, name in configs]
    if not SKIP_PEER:
        # Installing, and writing the GGUF files, outside of any timing (its
        # summary fails while there are no results yet: the status is not used).
        subprocess.run(["bash", str(PEERS / "run-llamacpp.sh")],
                       stdout=subprocess.DEVNULL,
                       env={**os.environ, "PEERS_DIR": str(PEERS_DIR),
                            "MODELS": " ".join(peer_models), "THREADS": ""})
    rows = []
    for n in CORES:
        theirs = {} if SKIP_PEER else peer(peer_models, n)
        here = machine(n)
        for shape, name in configs:
            gguf = f"qwen3-{shape}-{VARIANTS[name][1]}.gguf"
            log(f"== ours: qwen3-{shape} {name} on {n} cores, {here['isa']} kernels "
                f"({background()} before run)")
            mine = ours(models[shape, name], n, work[shape, name])
            rows.append(report(shape, name, n, models[shape, name], work[shape, name], mine,
                               theirs.get(gguf, {}), bounds.get(n, {}), here))
            print(json.dumps(rows[-1]), flush=True)
    print(table(rows, where), flush=True)


if __name__ == "__main__":
    main()

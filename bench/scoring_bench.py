"""Scoring throughput on the qwen3-0.6b shape (bfloat16 and 4-bit), in two sections.

Section "reference": 16 chats of about 256 prompt tokens each, without an adapter
and with a rank-16 LoRA adapter on every linear layer of every block, through our
server and through mlx-lm in the same run; plus the per-request cost of reading,
applying and removing the adapter. Prints one JSON object. On a CPU-only machine
MLX's bfloat16 and quantized products are slow (minutes per 256-token chat); the
options scale the workload down (--chats, --tokens, --repeats, --variants).

Section "passes": how a scoring call arranges its chats' forward passes. The
server always packs: chats sharing a prefix of prompt tokens compute it once and
short chats are packed into one forward pass. The other arrangement, one full
forward pass per chat, is the tool's: `velto-inspect score --passes per-chat`
runs the server's loading and scoring procedure with one pass per chat, and
`--passes packed` the server's own arrangement. For every dtype x workload x core
count, two such tools (scripts/make-model --shape qwen3-0.6b --tokenizer qwen3,
the same directories as bench/cpu_bench.py) run side by side in `--lines` mode
(the model loaded once, one request per line of standard input), both pinned with
taskset to CPUs 0..N-1, one with --passes per-chat and one with --passes packed;
they get the same request, their runs alternating (the idle one waits on its
input), so that a change of the machine's load falls on both:
  shared     CHATS chats sharing a system prompt of about PREFIX_TOKENS tokens,
             each with a different user turn of about MESSAGE_TOKENS tokens
  unrelated  CHATS chats of about UNRELATED_TOKENS tokens, differing from their
             first token of content on (the chat template's opening tokens are
             common to all chats anyway)
Tokens are counted with the model directory's tokenizer (HF tokenizers, chat
template, no thinking); the actual counts are printed: per chat, the prefix all
chats share, and the tokens left once every common prefix is computed only once.
Reported: chats/s of both arrangements (best of RUNS, after a warm-up request with
the first two chats; the seconds are the scoring call's, as the tool measures
it), the speed-up (packed / per-chat), each process's peak RSS (VmHWM after its
runs), whether the two arrangements' scores are identical (exact equality of the
JSON numbers) and stable across runs, and how busy other processes kept the
machine just before the runs (../shared/peers/bgload.sh). Goals printed beside
the figures: >= 10x on "shared", >= 2x on "unrelated".
Prints one JSON object per configuration; progress goes to stderr.
Environment (defaults give the full run; the per-chat run of "shared" takes about
2 minutes per run on 2 cores):
  CORES="2 <nproc>"  DTYPES="bf16 q4"  WORKLOADS="shared unrelated"  RUNS=2
  CHATS=32  PREFIX_TOKENS=1000  MESSAGE_TOKENS=40  UNRELATED_TOKENS=100
e.g. SECTION=passes CORES=15 DTYPES=bf16 RUNS=1 CHATS=8 scripts/bench scoring

Both sections run by default; --section (or SECTION=reference|passes|all in the
environment, as scripts/bench passes no arguments) picks one. Not a test: nothing
is asserted.
"""
import argparse
import hashlib
import json
import os
import random
import re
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


# ---- section "passes": shared prefixes and packed passes against one pass per chat

NPROC = os.cpu_count() or 1
ARRANGEMENTS = {"per_chat": "per-chat", "packed": "packed"}  # label: --passes
GOALS = {"shared": 10.0, "unrelated": 2.0}
TIMEOUT = 3600

WORDS = """account address advice agent answer apple archive area balance bank
basket battery bicycle bill birthday border bottle branch bridge budget button cabin
camera candle card carpet castle cellar chair channel chart cheese circle city clinic
clock cloud coast coffee colour contract corner cotton county course cousin credit
desk device diary dinner doctor door drawer driver engine envelope evening factory
family farm fence field file finger flight floor flower folder forest friend garden
gate glass grocery guitar hall harbour helmet history holiday hospital hotel island
jacket journey kettle kitchen ladder lake lamp lawyer lesson letter library licence
lunch machine market meadow meeting message mirror morning mountain museum neighbour
network notebook number office orchard package painting parcel parent passport
payment pencil pharmacy phone picture pillow planet pocket portrait post printer
project property pupil radio receipt record recipe river road roof salary school
screen season shelf shop signal sister station street studio subway suitcase
summer teacher ticket timber tower train travel tunnel uncle valley village visit
wallet window winter workshop""".split()
ADJECTIVES = """old new quiet busy early late private public small large local
foreign weekly yearly careful sudden recent distant narrow bright""".split()
VERBS = """mentions describes reveals lists names shows records repeats quotes
links""".split()
# Distinct openings, so that unrelated chats part from their first token of content.
OPENERS = """Archive Billing Cinema Dentist Election Festival Gardening Harvest
Insurance Jewellery Karaoke Laundry Marathon Nursery Opera Plumbing Quarry Railway
Sailing Tennis Umbrella Vineyard Weather Yoga Zoo Astronomy Bakery Chess Dancing
Fishing Geology Hiking Icebergs Juggling Knitting Lighthouses Mining Origami
Pottery Quilting Rowing Skiing Tailoring Volcanoes Welding""".split()


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def env_list(name, default):
    return os.environ.get(name, default).split()


class Counter:
    """Prompt token ids of chats, through the model directory's tokenizer."""

    def __init__(self, tokenizer):
        self.tokenizer = tokenizer

    def ids(self, chat, generation_prompt=True):
        text = self.tokenizer.apply_chat_template(chat, tokenize=False,
                                                  add_generation_prompt=generation_prompt,
                                                  enable_thinking=False)
        return self.tokenizer.encode(text, add_special_tokens=False)


def sentence(rng, first=None):
    words = [first or rng.choice(WORDS).capitalize()]
    for _ in range(rng.randint(5, 10)):
        words.append(rng.choice(ADJECTIVES if rng.random() < 0.25 else WORDS))
    return " ".join(words) + rng.choice([".", ".", "?", ";"])


def grown(measure, target, piece):
    """Adds piece() to a text until measure(text) reaches target; (text, count)."""
    parts = []
    while True:
        parts.append(piece(len(parts)))
        count = measure(" ".join(parts))
        if count >= target:
            return " ".join(parts), count


def shared_chats(counter, chats, prefix_tokens, message_tokens):
    """`chats` chats with one system prompt of about prefix_tokens tokens (its turn
    as rendered) and a user turn of about message_tokens tokens each (everything
    after the system turn: the message and the template's tokens around it)."""
    rng = random.Random(1)

    def rule(k):
        return (f"Rule {k + 1}: a message that {rng.choice(VERBS)} a "
                f"{rng.choice(ADJECTIVES)} {rng.choice(WORDS)} or the "
                f"{rng.choice(WORDS)} of a {rng.choice(WORDS)} is private.")

    intro = "You decide whether a message contains private information. Answer yes or no."
    system, prefix = grown(lambda t: len(counter.ids([{"role": "system", "content": t}], False)),
                           prefix_tokens, lambda k: intro if k == 0 else rule(k))
    out = []
    for i in range(chats):
        first = OPENERS[i % len(OPENERS)]
        head = [{"role": "system", "content": system}]

        def measure(text):
            return len(counter.ids(head + [{"role": "user", "content": text}])) - prefix

        text, _ = grown(measure, message_tokens,
                        lambda k: sentence(rng, first if k == 0 else None))
        out.append(head + [{"role": "user", "content": text}])
    return out, prefix


def unrelated_chats(counter, chats, tokens):
    """`chats` chats of about `tokens` prompt tokens, each with a system and a user
    message of its own, differing from the first token of content on."""
    rng = random.Random(2)
    out = []
    for i in range(chats):
        topic = OPENERS[i % len(OPENERS)] if i < len(OPENERS) else rng.choice(WORDS).capitalize()
        system = f"{topic} desk: {sentence(rng)} Answer yes or no."

        def measure(text):
            return len(counter.ids([{"role": "system", "content": system},
                                    {"role": "user", "content": text}]))

        text, _ = grown(measure, tokens, lambda k: sentence(rng))
        out.append([{"role": "system", "content": system}, {"role": "user", "content": text}])
    return out


def common(a, b):
    n = 0
    for x, y in zip(a, b):
        if x != y:
            break
        n += 1
    return n


def token_counts(counter, chats):
    """Prompt tokens per chat, the prefix all chats share, the longest prefix two
    chats share, and the tokens left when every common prefix is computed once
    (the distinct prefixes of all prompts)."""
    ids = [counter.ids(c) for c in chats]
    lengths = [len(i) for i in ids]
    ordered = sorted(ids)
    neighbours = [common(a, b) for a, b in zip(ordered, ordered[1:])]
    all_share = min(common(ids[0], i) for i in ids)
    return {"prompt_tokens": sum(lengths), "per_chat_min": min(lengths),
            "per_chat_mean": round(statistics.mean(lengths), 1), "per_chat_max": max(lengths),
            "prefix_shared_by_all": all_share,
            "longest_prefix_of_two": max(neighbours, default=0),
            "distinct_prefix_tokens": sum(lengths) - sum(neighbours)}


class Scorer:
    """`velto-inspect score --passes PASSES --lines` pinned to CPUs 0..cores-1: the
    model loaded once, then one scoring call per request written to it."""

    def __init__(self, model_dir, cores, passes):
        from conftest import INSPECT_BIN
        self.passes = passes
        self.proc = subprocess.Popen(["taskset", "-c", f"0-{cores - 1}", str(INSPECT_BIN),
                                      "score", str(model_dir), "--passes", passes, "--lines"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def score(self, chats):
        """(seconds of the scoring call, scores as their JSON text); a tool that
        fails stops the bench (its error is on stderr)."""
        self.proc.stdin.write(json.dumps({"chats": chats}).encode() + b"\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            sys.exit(f"velto-inspect score --passes {self.passes} ended with status "
                     f"{self.proc.wait()}")
        # Numbers kept as written, for exact comparison.
        answer = json.loads(line, parse_float=str, parse_int=str)
        return float(answer["seconds"]), answer["scores"]

    def peak_rss_mb(self):
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)) / 1024

    def stop(self):
        try:
            self.proc.stdin.close()  # the tool ends at the end of its input
            self.proc.wait(timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()


def both_arrangements(model_dir, cores, chats, runs, tokens):
    """The per-chat tool and the packed one side by side, pinned alike; after a
    warm-up of each (which also waits for its load), their runs alternate (so a
    change of the machine's load falls on both). Returns ({label: figures},
    {label: first scores})."""
    scorers = {}
    try:
        for label, passes in ARRANGEMENTS.items():
            log(f"   --passes {passes}: starting on CPUs 0-{cores - 1}")
            scorers[label] = Scorer(model_dir, cores, passes)
        for scorer in scorers.values():
            scorer.score(chats[:2])  # warm-up
        import cpu_bench
        background = cpu_bench.background()
        log(f"   before the runs: {background}")
        samples = {label: [] for label in scorers}
        first, stable = {}, {label: True for label in scorers}
        for r in range(runs):
            for label, scorer in scorers.items():
                seconds, scores = scorer.score(chats)
                log(f"   --passes {ARRANGEMENTS[label]}: run {r + 1}/{runs}: {seconds:.2f} s")
                samples[label].append(seconds)
                first.setdefault(label, scores)
                stable[label] = stable[label] and scores == first[label]
        peaks = {label: scorer.peak_rss_mb() for label, scorer in scorers.items()}
    finally:
        for scorer in scorers.values():
            scorer.stop()
    out = {"background_before_runs": background}
    for label, passes in ARRANGEMENTS.items():
        t = min(samples[label])
        out[label] = {"passes": passes, "best_s": round(t, 3),
                      "runs_s": [round(x, 3) for x in samples[label]],
                      "chats_per_s": round(len(chats) / t, 3),
                      "prompt_tokens_per_s": round(tokens / t, 1),
                      "peak_rss_mb": round(peaks[label], 1),
                      "scores_stable_across_runs": stable[label]}
    return out, first


def passes_section():
    from transformers import AutoTokenizer
    import cpu_bench
    from conftest import make_model
    cores = [int(n) for n in env_list("CORES", f"2 {NPROC}") if int(n) <= NPROC]
    dtypes = env_list("DTYPES", "bf16 q4")
    workloads = env_list("WORKLOADS", "shared unrelated")
    runs = int(os.environ.get("RUNS", "2"))
    chats = int(os.environ.get("CHATS", "32"))
    prefix_tokens = int(os.environ.get("PREFIX_TOKENS", "1000"))
    message_tokens = int(os.environ.get("MESSAGE_TOKENS", "40"))
    unrelated_tokens = int(os.environ.get("UNRELATED_TOKENS", "100"))
    log(f"scoring passes: cores {cores}, dtypes {dtypes}, workloads {workloads}, runs {runs}, "
        f"{chats} chats (shared: ~{prefix_tokens}-token system prompt + ~{message_tokens}-token "
        f"user turns; unrelated: ~{unrelated_tokens} tokens each)")
    for name in dtypes:
        model_dir = make_model(*cpu_bench.SHAPE, *cpu_bench.VARIANTS[name][0])
        counter = Counter(AutoTokenizer.from_pretrained(str(model_dir)))
        for workload in workloads:
            if workload == "shared":
                work, prefix = shared_chats(counter, chats, prefix_tokens, message_tokens)
                shape = {"system_turn_tokens": prefix, "user_turn_tokens_target": message_tokens,
                         "system_turn_tokens_target": prefix_tokens}
            elif workload == "unrelated":
                work = unrelated_chats(counter, chats, unrelated_tokens)
                shape = {"per_chat_tokens_target": unrelated_tokens}
            else:
                sys.exit(f"unknown workload {workload!r} (shared, unrelated)")
            counts = {**shape, **token_counts(counter, work)}
            log(f"   {workload} tokens: {counts}")
            for n in cores:
                log(f"== passes: {name}, {workload}, {n} cores")
                figures, scores = both_arrangements(model_dir, n, work, runs,
                                                    counts["prompt_tokens"])
                speed_up = figures["packed"]["chats_per_s"] / figures["per_chat"]["chats_per_s"]
                old, new = scores["per_chat"], scores["packed"]
                differing = sum(a != b for a, b in zip(old, new)) + abs(len(old) - len(new))
                print(json.dumps({
                    "benchmark": "scoring_passes", "dtype": name, "workload": workload,
                    "cores": n, "chats": len(work), "runs": runs, "tokens": counts, **figures,
                    "speed_up": round(speed_up, 3),
                    "goal": f">= {GOALS[workload]:g}x (packed / per-chat)",
                    "met": speed_up >= GOALS[workload],
                    "scores_identical": differing == 0, "differing_scores": differing,
                }), flush=True)


def reference_section(a):
    global CHATS, PROMPT_TOKENS, REPEATS, REFERENCE_CHATS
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
    print(json.dumps(report, indent=2), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--section", choices=["reference", "passes", "all"],
                        default=os.environ.get("SECTION", "all"),
                        help="reference: ours beside mlx-lm (the options below); passes: "
                        "shared prefixes and packed passes against one pass per chat "
                        "(options in the environment, see the module docstring)")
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
    if a.section in ("reference", "all"):
        reference_section(a)
    if a.section in ("passes", "all"):
        passes_section()


if __name__ == "__main__":
    main()

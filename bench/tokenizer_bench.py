"""Tokenizer benchmark: load time of the Qwen3 tokenizer and single-thread
encode throughput, ours (test_tokenizer --bench) against the reference
`tokenizers` library. Prints one JSON object; not a test."""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("RAYON_NUM_THREADS", "1")
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

from conftest import BUILD, QWEN3_TOKENIZER  # noqa: E402
from test_tokenizer_support import corpus  # noqa: E402

ROUNDS = 20


def texts():
    """Mixed prose, code, numbers and scripts: the test corpus, plus longer
    paragraphs made from it, so words repeat as in real text."""
    base = corpus()
    paragraphs = [" ".join(base[i:i + 12]) for i in range(0, len(base), 12)]
    return base + paragraphs


def reference(directory, items):
    from tokenizers import Tokenizer
    load = 1e9
    for _ in range(3):
        start = time.perf_counter()
        tok = Tokenizer.from_file(str(directory / "tokenizer.json"))
        load = min(load, time.perf_counter() - start)
    # The faster of a batch call and one call per text, so the reference's
    # figure is not held back by either calling pattern.
    start = time.perf_counter()
    tokens = 0
    for _ in range(ROUNDS):
        for enc in tok.encode_batch(items, add_special_tokens=False):
            tokens += len(enc.ids)
    batch = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(ROUNDS):
        for text in items:
            tok.encode(text, add_special_tokens=False)
    single = time.perf_counter() - start
    return {"load_seconds": load, "encode_seconds": min(batch, single), "tokens": tokens}


def main():
    directory = QWEN3_TOKENIZER
    if not (directory / "tokenizer.json").exists():
        print(json.dumps({"bench": "tokenizer", "skipped": f"no fixture at {directory}"}))
        return
    items = texts()
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(items, f, ensure_ascii=False)
    try:
        out = subprocess.run([str(BUILD / "test_tokenizer"), "--bench", str(directory), f.name,
                              str(ROUNDS)], check=True, capture_output=True, text=True)
    finally:
        os.unlink(f.name)
    ours = json.loads(out.stdout)
    ref = reference(directory, items)
    assert ours["tokens"] == ref["tokens"], "token counts differ"
    mb = sum(len(t.encode()) for t in items) * ROUNDS / 1e6
    print(json.dumps({
        "bench": "tokenizer",
        "load_seconds": {"ours": round(ours["load_seconds"], 3), "reference": round(ref["load_seconds"], 3)},
        "encode_mb_per_second": {"ours": round(mb / ours["encode_seconds"], 2),
                                 "reference": round(mb / ref["encode_seconds"], 2)},
        "encode_speed_ratio_ours_over_reference": round(ref["encode_seconds"] / ours["encode_seconds"], 2),
        "tokens": ours["tokens"],
    }))


if __name__ == "__main__":
    main()

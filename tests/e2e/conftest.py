"""Shared helpers for the end-to-end tests.

Fixture models are made by scripts/make-model once per set of arguments and kept
under build/test-models/, so parallel workers (pytest-xdist) and later tests reuse
them; a file lock makes sure only one worker writes each one.
"""
import hashlib
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest
from filelock import FileLock

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VELTO_BUILD_DIR", ROOT / "build"))
SERVER_BIN = BUILD / "velto-privacy-model"
INSPECT_BIN = BUILD / "velto-inspect"
MAKE_MODEL = ROOT / "scripts" / "make-model"
SHARED = Path(os.environ.get("VELTO_SHARED_DIR", ROOT.parent / "shared"))
QWEN3_TOKENIZER = SHARED / "fixtures" / "qwen3-tokenizer"
MODEL_CACHE = BUILD / "test-models"


def _script_digest():
    h = hashlib.sha256()
    for p in sorted((ROOT / "scripts").glob("make_model*")) + [MAKE_MODEL]:
        if p.is_file():
            h.update(p.read_bytes())
    return h.hexdigest()[:12]


def make_model(*args):
    """Returns the directory of a model made by scripts/make-model with `args`
    (everything after OUT_DIR), making it on first use."""
    key = hashlib.sha256(("\0".join(args) + _script_digest()).encode()).hexdigest()[:16]
    out = MODEL_CACHE / key
    MODEL_CACHE.mkdir(parents=True, exist_ok=True)
    with FileLock(str(out) + ".lock"):
        if not (out / ".complete").exists():
            tmp = Path(str(out) + ".tmp")
            subprocess.run(["rm", "-rf", str(tmp), str(out)], check=True)
            subprocess.run([str(MAKE_MODEL), str(tmp), *args], check=True)
            tmp.rename(out)
            (out / ".complete").write_text(" ".join(args))
    return out


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def require_qwen3_tokenizer():
    if not (QWEN3_TOKENIZER / "tokenizer.json").exists():
        pytest.skip(f"shared fixture folder absent: {QWEN3_TOKENIZER}")
    return QWEN3_TOKENIZER


def run_inspect(*args, input=None, check=True, env=None):
    """Runs build/velto-inspect; `input` is bytes or str, `env` extra environment
    variables. Returns the CompletedProcess."""
    if isinstance(input, str):
        input = input.encode()
    return subprocess.run([str(INSPECT_BIN), *map(str, args)], input=input,
                          capture_output=True, check=check, timeout=600,
                          env={**os.environ, **env} if env else None)

"""Helpers for the scoring and adapter tests: fixture adapters (made once per run
like the fixture models), our scores through velto-inspect, and the reference
scores from mlx-lm with the prompt rendered by the Hugging Face tokenizer."""
import hashlib
import json
import math
import subprocess
from pathlib import Path

from filelock import FileLock

from conftest import MAKE_MODEL, MODEL_CACHE, ROOT, run_inspect

CHATS = [
    [{"role": "user", "content": "Is the sky blue? Answer yes or no."}],
    [{"role": "system", "content": "You judge statements."},
     {"role": "user", "content": "Water is dry."},
     {"role": "assistant", "content": "That is false."},
     {"role": "user", "content": "So, yes or no?"}],
    [{"role": "tool", "content": "odd role, treated as a user"}],
]


def make_adapter(model_dir, *args):
    """Returns an adapter directory for `model_dir` made by make-model --adapter-for
    with `args`, made once per set of arguments and adapter-maker version."""
    digest = hashlib.sha256((ROOT / "scripts" / "make_adapter.py").read_bytes()).hexdigest()
    key = hashlib.sha256("\0".join([str(model_dir), digest, *args]).encode()).hexdigest()[:16]
    out = MODEL_CACHE / "adapters" / key
    out.parent.mkdir(parents=True, exist_ok=True)
    with FileLock(str(out) + ".lock"):
        if not (out / ".complete").exists():
            tmp = Path(str(out) + ".tmp")
            subprocess.run(["rm", "-rf", str(tmp), str(out)], check=True)
            subprocess.run([str(MAKE_MODEL), str(tmp), "--adapter-for", str(model_dir), *args],
                           check=True)
            tmp.rename(out)
            (out / ".complete").write_text(" ".join(args))
    return out


def our_scores(model_dir, chats, adapter=None, check=True, passes=None):
    """Our scores (floats) through `velto-inspect score`, the passes arranged as
    `passes` says ("packed", "per-chat"; the tool's default when None); with
    check=False the CompletedProcess is returned when the command fails."""
    args = ["score", model_dir] + (["--adapter", adapter] if adapter else [])
    args += ["--passes", passes] if passes else []
    proc = run_inspect(*args, input=json.dumps({"chats": chats}), check=False)
    if proc.returncode != 0:
        if check:
            raise AssertionError(f"velto-inspect score failed: {proc.stderr.decode()}")
        return proc
    # The no-template notice may precede the JSON line on standard output.
    return json.loads(proc.stdout.decode().strip().splitlines()[-1])["scores"]


class Reference:
    """mlx-lm with the model (and adapter) loaded once."""

    def __init__(self, model_dir, adapter=None):
        from mlx_lm import load
        self.model, self.tokenizer = load(str(model_dir),
                                          adapter_path=str(adapter) if adapter else None)
        from published_reference import as_published
        as_published(self.model, Path(model_dir))
        self.yes = self.tokenizer.encode("yes", add_special_tokens=False)[0]
        self.no = self.tokenizer.encode("no", add_special_tokens=False)[0]

    def prompt(self, chat):
        # Roles other than exactly "system" and "assistant" are user messages.
        chat = [{"role": m.get("role") if m.get("role") in ("system", "assistant") else "user",
                 "content": m.get("content", "")} for m in chat]
        if not getattr(self.tokenizer, "chat_template", None):
            # Without a template the contents are joined by a blank line and
            # encoded with special tokens.
            return self.tokenizer.encode("\n\n".join(m.get("content", "") for m in chat))
        text = self.tokenizer.apply_chat_template(chat, tokenize=False,
                                                  add_generation_prompt=True,
                                                  enable_thinking=False)
        return self.tokenizer.encode(text, add_special_tokens=False)

    def logits(self, chat):
        import mlx.core as mx
        last = self.model(mx.array([self.prompt(chat)]))[0, -1].astype(mx.float32)
        return float(last[self.yes].item()), float(last[self.no].item())

    def largest_logit(self, chat):
        import mlx.core as mx
        last = self.model(mx.array([self.prompt(chat)]))[0, -1].astype(mx.float32)
        return float(mx.abs(last).max().item())

    def score(self, chat):
        a, b = self.logits(chat)
        return 1.0 / (1.0 + math.exp(b - a))


class Server:
    """The server on a free port with `model_dir` (and `adapter`); use as a
    context manager. Waits for the readiness line."""

    KEY = "test-key"

    def __init__(self, model_dir, adapter=None, binary=None):
        from conftest import SERVER_BIN, free_port
        self.port = free_port()
        args = [str(binary or SERVER_BIN), "--model", str(model_dir), "--port", str(self.port),
                "--key", self.KEY]
        if adapter:
            args += ["--adapter", str(adapter)]
        self.args = args
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(self.args, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        line = self.process.stderr.readline().decode()
        if not line.startswith("ready on 127.0.0.1:"):
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the server did not start: {line!r}")
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.process.stderr.close()

    def post(self, path, body, timeout=600):
        """Returns (status, decoded JSON body)."""
        import http.client
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            connection.request("POST", path, body=data,
                               headers={"Authorization": f"Bearer {self.KEY}",
                                        "Content-Type": "application/json"})
            response = connection.getresponse()
            return response.status, json.loads(response.read())
        finally:
            connection.close()

    def score(self, chats, adapter=False):
        status, body = self.post("/v1/score", {"chats": chats, "adapter": adapter})
        if status != 200:
            raise AssertionError(f"scoring answered {status}: {body}")
        return body["scores"]

"""Scoring through the server: the adapter named on the command line is read
afresh on each request that asks for it, and no request ever sees it applied or
half-applied, whatever state its directory is in."""
import json
import os
import shutil
import threading
import time

import pytest

from conftest import SERVER_BIN, make_model
from scoring_support import CHATS, Server, make_adapter

pytest.importorskip("mlx.core")

MODEL = ["--arch", "qwen3", "--shape", "small", "--quantize", "4", "--no-chat-template"]


def rewrite_tensors(adapter_dir, change):
    import mlx.core as mx
    file = str(adapter_dir / "adapters.safetensors")
    tensors = dict(mx.load(file))
    change(tensors)
    mx.save_safetensors(file, tensors)


def rewrite_config(adapter_dir, change):
    file = adapter_dir / "adapter_config.json"
    config = json.loads(file.read_text())
    change(config)
    file.write_text(json.dumps(config))


def fifo_in_place(file):
    file.unlink()
    os.mkfifo(file)


Q = "model.layers.3.self_attn.q_proj"
BROKEN = [
    # name, how the directory is broken, a part of the error text
    ("malformed config", lambda d: (d / "adapter_config.json").write_text("{\"num_layers\": "),
     "adapter_config.json"),
    ("dropout 1", lambda d: rewrite_config(d, lambda c: c["lora_parameters"].update(dropout=1)),
     "LoRA dropout must be in the range [0, 1)"),
    ("other fine-tune type", lambda d: rewrite_config(d, lambda c: c.update(fine_tune_type="full")),
     "fine_tune_type"),
    ("num_layers 0", lambda d: rewrite_config(d, lambda c: c.update(num_layers=0)),
     "names no parameter"),
    ("no weights file", lambda d: (d / "adapters.safetensors").unlink(), "adapters.safetensors"),
    # A FIFO would block a plain open() until a writer came, holding the model.
    ("config a FIFO", lambda d: fifo_in_place(d / "adapter_config.json"), "not a regular file"),
    ("weights a FIFO", lambda d: fifo_in_place(d / "adapters.safetensors"), "not a regular file"),
    ("tensor naming nothing",
     lambda d: rewrite_tensors(d, lambda t: t.update({Q + ".lora_c": t[Q + ".lora_a"]})),
     Q + ".lora_c"),
    ("wrong shape",
     lambda d: rewrite_tensors(d, lambda t: t.update({Q + ".lora_a": t[Q + ".lora_a"][:, :2]})),
     Q + ".lora_a"),
    ("base parameter",
     lambda d: rewrite_tensors(d, lambda t: t.update({Q + ".weight": t[Q + ".lora_b"]})),
     Q + ".weight"),
]


@pytest.fixture(scope="module")
def model():
    return make_model(*MODEL)


@pytest.fixture(scope="module")
def good_adapter(model):
    return make_adapter(model, "--fine-tune-type", "dora", "--rank", "4", "--scale", "4.0",
                        "--num-layers", "2", "--b-std", "0.2")


def test_failing_adapters_leave_the_base_model(model, good_adapter, tmp_path):
    if not SERVER_BIN.exists():
        pytest.skip(f"{SERVER_BIN} is not built")
    adapter = tmp_path / "adapter"
    shutil.copytree(good_adapter, adapter)
    with Server(model, adapter) as server:
        base = server.score(CHATS)
        adapted = server.score(CHATS, adapter=True)
        assert adapted != base
        assert server.score(CHATS) == base
        assert server.score([], adapter=True) == []
        for name, breaking, message in BROKEN:
            shutil.rmtree(adapter)
            shutil.copytree(good_adapter, adapter)
            breaking(adapter)
            for chats in (CHATS, []):
                status, body = server.post("/v1/score", {"chats": chats, "adapter": True}, timeout=60)
                assert status == 500, name
                assert message in body["error"], f"{name}: {body}"
            assert server.score(CHATS) == base, name
        # A repaired directory takes effect on the next request, no restart.
        shutil.rmtree(adapter)
        shutil.copytree(good_adapter, adapter)
        assert server.score(CHATS, adapter=True) == adapted
        assert server.score(CHATS) == base


def test_dropout_error_text_reaches_the_client(model, good_adapter, tmp_path):
    if not SERVER_BIN.exists():
        pytest.skip(f"{SERVER_BIN} is not built")
    adapter = tmp_path / "adapter"
    shutil.copytree(good_adapter, adapter)
    rewrite_config(adapter, lambda c: c["lora_parameters"].update(dropout=-0.1))
    with Server(model, adapter) as server:
        status, body = server.post("/v1/score", {"chats": CHATS, "adapter": True})
        assert (status, body) == (500, {"error": "LoRA dropout must be in the range [0, 1)"})


def test_completion_queued_behind_adapter_scoring_sees_the_base_model(model, good_adapter):
    if not SERVER_BIN.exists():
        pytest.skip(f"{SERVER_BIN} is not built")
    request = {"messages": CHATS[0], "max_tokens": 12}
    with Server(model, good_adapter) as server:
        status, expected = server.post("/v1/chat/completions", request)
        assert status == 200
        results = {}
        scoring = threading.Thread(
            target=lambda: results.update(scores=server.score(CHATS * 10, adapter=True)))
        scoring.start()
        time.sleep(0.2)  # lets the scoring call take the model first; not an assertion
        status, answered = server.post("/v1/chat/completions", request)
        scoring.join()
        assert status == 200
        assert answered == expected
        assert len(results["scores"]) == len(CHATS) * 10

"""Adapter directories end to end: what the adapter maker writes (mlx-lm's layout
and names), and how velto-inspect score reports adapters it refuses. Where the
reference differs, ours holds: mlx-lm reads num_layers 0 as every block and
ignores tensors that name no parameter; we adapt no block and refuse the tensor."""
import json

import pytest

from conftest import make_model
from scoring_support import CHATS, make_adapter, our_scores

mx = pytest.importorskip("mlx.core")

MODEL = ["--arch", "llama", "--quantize", "4", "--group-size", "32", "--no-chat-template"]
ALL = ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
       "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"]


@pytest.mark.parametrize("args,blocks,paths,params", [
    (["--fine-tune-type", "lora", "--num-layers", "1"], [1], ALL, ["lora_a", "lora_b"]),
    (["--fine-tune-type", "dora", "--num-layers", "5", "--keys", "mlp.up_proj,self_attn.q_proj"],
     [0, 1], ["mlp.up_proj", "self_attn.q_proj"], ["lora_a", "lora_b", "m"]),
    (["--fine-tune-type", "lora", "--num-layers", "2", "--omit-lora-b"], [0, 1], ALL, ["lora_a"]),
], ids=["lora-last", "dora-keys-all-blocks", "no-lora-b"])
def test_maker_writes_mlx_lm_names_and_config(args, blocks, paths, params):
    model = make_model(*MODEL)
    adapter = make_adapter(model, "--rank", "4", "--scale", "2.0", *args)
    config = json.loads((adapter / "adapter_config.json").read_text())
    keys = args[args.index("--keys") + 1].split(",") if "--keys" in args else None
    assert config["fine_tune_type"] == args[1]
    assert config["num_layers"] == int(args[3])
    assert config["lora_parameters"] == {"rank": 4, "scale": 2.0, "dropout": 0.0,
                                         **({"keys": keys} if keys else {})}
    weights = mx.load(str(adapter / "adapters.safetensors"))
    expected = {f"model.layers.{b}.{p}.{q}" for b in blocks for p in paths for q in params}
    assert set(weights) == expected
    base = mx.load(str(model / "model.safetensors"))
    for name, w in weights.items():
        prefix, param = name.rsplit(".", 1)
        out = base[prefix + ".weight"].shape[0]
        inp = base[prefix + ".scales"].shape[1] * 32
        assert w.shape == {"lora_a": (inp, 4), "lora_b": (4, out), "m": (out,)}[param], name
        assert w.dtype == mx.float32
        assert mx.any(w != 0).item(), name


def test_refused_adapters_fail_the_command_with_their_reason(tmp_path):
    model = make_model(*MODEL)
    good = make_adapter(model, "--fine-tune-type", "lora", "--rank", "4", "--scale", "2.0",
                        "--num-layers", "2")
    zero = tmp_path / "zero"
    zero.mkdir()
    (zero / "adapters.safetensors").write_bytes((good / "adapters.safetensors").read_bytes())
    config = json.loads((good / "adapter_config.json").read_text())
    (zero / "adapter_config.json").write_text(json.dumps({**config, "num_layers": 0}))
    cases = [
        (tmp_path / "absent", "adapter_config.json"),
        (zero, "names no parameter"),
    ]
    for adapter, message in cases:
        for chats in (CHATS, []):
            proc = our_scores(model, chats, adapter, check=False)
            assert not isinstance(proc, list), adapter
            assert proc.returncode == 1
            assert message in proc.stderr.decode(), proc.stderr.decode()
    # The same files with num_layers 2 apply.
    assert len(our_scores(model, CHATS, good)) == len(CHATS)


@pytest.mark.parametrize("stdin,message", [
    ("not json", "not JSON"),
    ('{"chats": [{"role": "user"}]}', "expected an array of messages"),
    ('{"chats": [[{"role": 1}]]}', "\"role\""),
    ('{"prompts": []}', "expected {\"chats\""),
])
def test_inspect_score_refuses_malformed_input(stdin, message):
    from conftest import run_inspect
    proc = run_inspect("score", make_model(*MODEL), input=stdin, check=False)
    assert proc.returncode == 1
    assert message in proc.stderr.decode()

"""scripts/make-model: the fixture models load in the reference runtime (mlx-lm) and
the reference tokenizers, with the checkpoint layout other tools rely on."""
import json
import os
import subprocess

import numpy as np
import pytest

from conftest import MAKE_MODEL, make_model, require_qwen3_tokenizer

mx = pytest.importorskip("mlx.core")
mlx_lm = pytest.importorskip("mlx_lm")

ARCHS = ["llama", "mistral", "qwen2", "qwen3", "granite", "olmo2", "smollm3", "phi3"]
# Families whose published configurations leave head_dim out (hidden / heads).
DERIVED_HEAD_DIM = ("granite", "olmo2", "smollm3", "phi3")
DTYPES = ["float32", "bfloat16", "float16"]
CHAT = [{"role": "system", "content": "Be brief."},
        {"role": "user", "content": "Hello, how are you today? Grüße 你好"}]


def expected_names(config):
    """Parameter names of the Hugging Face checkpoint of `config`'s family (before
    quantization)."""
    arch = config["model_type"]
    qkv_bias = arch == "qwen2" or config.get("attention_bias", False)
    names = ["model.embed_tokens.weight", "model.norm.weight"]
    if not config["tie_word_embeddings"]:
        names.append("lm_head.weight")
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        names.append(p + "post_attention_layernorm.weight")
        if arch == "olmo2":  # norms after the sublayers, q/k norms over whole projections
            names += [p + "post_feedforward_layernorm.weight", p + "self_attn.q_norm.weight",
                      p + "self_attn.k_norm.weight"]
        else:
            names.append(p + "input_layernorm.weight")
        if arch == "phi3":  # fused q/k/v and gate/up projections
            names += [p + f"{proj}.weight" for proj in ("self_attn.qkv_proj", "self_attn.o_proj",
                                                        "mlp.gate_up_proj", "mlp.down_proj")]
            continue
        for proj in ("q_proj", "k_proj", "v_proj", "o_proj"):
            names.append(p + f"self_attn.{proj}.weight")
            if qkv_bias and (proj != "o_proj" or arch == "llama"):
                names.append(p + f"self_attn.{proj}.bias")
        if arch == "qwen3":
            names += [p + "self_attn.q_norm.weight", p + "self_attn.k_norm.weight"]
        for proj in ("gate_proj", "up_proj", "down_proj"):
            names.append(p + f"mlp.{proj}.weight")
            if config.get("mlp_bias"):
                names.append(p + f"mlp.{proj}.bias")
    return names


def read_weights(d):
    """All tensors of the directory, through the index when there is one."""
    index = d / "model.safetensors.index.json"
    files = sorted(set(json.loads(index.read_text())["weight_map"].values())) if index.exists() \
        else ["model.safetensors"]
    out = {}
    for f in files:
        part = mx.load(str(d / f))
        assert not set(part) & set(out), f"tensor in two shards: {set(part) & set(out)}"
        out.update(part)
    return out


def check_layout(d, dtype, bits=None, group_size=64):
    config = json.loads((d / "config.json").read_text())
    for key in ("model_type", "architectures", "eos_token_id", "bos_token_id",
                "tie_word_embeddings", "rms_norm_eps", "rope_theta", "max_position_embeddings",
                "num_key_value_heads", "vocab_size"):
        assert key in config, key
    assert ("head_dim" in config) == (config["model_type"] not in DERIVED_HEAD_DIM)
    if config["model_type"] == "llama":
        assert "attention_bias" in config and "mlp_bias" in config
    weights = read_weights(d)
    want = getattr(mx, dtype)
    if bits is None:
        assert "quantization" not in config
        assert set(weights) == set(expected_names(config))
        assert all(w.dtype == want for w in weights.values())
        return config, weights
    assert config["quantization"] == {"group_size": group_size, "bits": bits, "mode": "affine"}
    names = set()
    for name in expected_names(config):
        base = name[: -len(".weight")]
        if name.endswith("proj.weight") or name in ("model.embed_tokens.weight",
                                                   "lm_head.weight"):
            w, s, b = weights[name], weights[base + ".scales"], weights[base + ".biases"]
            assert w.dtype == mx.uint32 and s.dtype == want and b.dtype == want, name
            rows, packed = w.shape
            width = packed * 32 // bits
            assert s.shape == b.shape == (rows, width // group_size), name
            names |= {name, base + ".scales", base + ".biases"}
        else:
            assert weights[name].dtype == want, name
            names.add(name)
    assert set(weights) == names
    return config, weights


def load_and_run(d):
    """Loads `d` in mlx-lm and returns (prompt ids, last logits, greedy ids)."""
    model, tok = mlx_lm.load(str(d))
    ids = tok.apply_chat_template(CHAT, add_generation_prompt=True, enable_thinking=False)
    logits = model(mx.array([ids]))
    vocab = json.loads((d / "config.json").read_text())["vocab_size"]
    assert logits.shape == (1, len(ids), vocab)
    assert bool(mx.all(mx.isfinite(logits.astype(mx.float32))).item())
    from mlx_lm.generate import generate_step
    greedy = [int(t) for (t, _), _ in zip(generate_step(mx.array(ids), model, max_tokens=32),
                                          range(32))]
    return ids, logits, greedy


@pytest.mark.parametrize("bits", [None, 4, 8], ids=["plain", "q4", "q8"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("arch", ARCHS)
def test_every_family_dtype_and_bit_width_loads_in_mlx_lm(arch, dtype, bits):
    args = ["--arch", arch, "--dtype", dtype] + (["--quantize", str(bits)] if bits else [])
    d = make_model(*args)
    config, weights = check_layout(d, dtype, bits)
    assert config["tie_word_embeddings"] == (arch in ("qwen2", "qwen3", "granite", "smollm3",
                                                      "phi3"))
    # Norm weights are off 1.0, so a runtime that ignores them differs from the reference.
    norm = weights["model.layers.0.post_attention_layernorm.weight"].astype(mx.float32)
    assert not mx.allclose(norm, mx.ones_like(norm)).item()
    _, _, greedy = load_and_run(d)
    # Random weights must still give a varied greedy continuation.
    assert len(set(greedy)) >= 4, greedy


@pytest.mark.parametrize("args", [
    ["--arch", "llama", "--attention-bias", "--mlp-bias"],
    ["--arch", "llama", "--rope-scaling", "linear", "--dtype", "bfloat16"],
    ["--arch", "mistral", "--rope-scaling", "none", "--shape", "small"],
    ["--arch", "qwen3", "--tie-word-embeddings", "false", "--quantize", "4", "--group-size", "32"],
    ["--arch", "qwen2", "--quantize", "8", "--group-size", "128"],
], ids=lambda a: " ".join(a[1:]))
def test_family_options_load_in_mlx_lm(args):
    d = make_model(*args)
    bits = int(args[args.index("--quantize") + 1]) if "--quantize" in args else None
    gs = int(args[args.index("--group-size") + 1]) if "--group-size" in args else 64
    dtype = args[args.index("--dtype") + 1] if "--dtype" in args else "float32"
    config, _ = check_layout(d, dtype, bits, gs)
    if gs == 128:
        assert config["hidden_size"] == 128  # tiny widened so every width divides by 128
    if "--rope-scaling" in args:
        kind = args[args.index("--rope-scaling") + 1]
        assert (config["rope_scaling"] or {}).get("rope_type", "none") == kind
    load_and_run(d)


def test_shards_hold_the_same_tensors_as_one_file():
    one = make_model("--arch", "qwen2", "--dtype", "bfloat16", "--quantize", "4")
    three = make_model("--arch", "qwen2", "--dtype", "bfloat16", "--quantize", "4", "--shards", "3")
    index = json.loads((three / "model.safetensors.index.json").read_text())
    files = [f"model-0000{k}-of-00003.safetensors" for k in (1, 2, 3)]
    assert sorted(set(index["weight_map"].values())) == files
    assert sorted(p.name for p in three.glob("*.safetensors")) == files
    for f in files:
        assert set(mx.load(str(three / f))) == {n for n, g in index["weight_map"].items() if g == f}
    a, b = read_weights(one), read_weights(three)
    assert set(a) == set(b) == set(index["weight_map"])
    assert all(mx.array_equal(a[n], b[n]).item() for n in a)
    assert index["metadata"]["total_size"] == sum(w.nbytes for w in b.values())
    load_and_run(three)


def test_qwen3_tokenizer_variant():
    src = require_qwen3_tokenizer()
    d = make_model("--arch", "qwen3", "--tokenizer", "qwen3", "--quantize", "4")
    for f in ("tokenizer.json", "tokenizer_config.json"):
        assert (d / f).read_bytes() == (src / f).read_bytes()
    config, _ = check_layout(d, "float32", 4)
    assert config["vocab_size"] == 151936
    assert (config["bos_token_id"], config["eos_token_id"]) == (151643, 151645)
    ids, _, greedy = load_and_run(d)
    assert ids[:1] == [151644]  # <|im_start|>
    assert len(set(greedy)) >= 4, greedy


def run_make_model(*args, env=None):
    return subprocess.run([str(MAKE_MODEL), *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=300)


def test_output_is_deterministic_in_the_seed(tmp_path):
    cached = make_model("--arch", "llama", "--quantize", "8")
    again = tmp_path / "again"
    assert run_make_model(again, "--arch", "llama", "--quantize", "8").returncode == 0
    files = sorted(p.name for p in again.iterdir())
    assert files == sorted(p.name for p in cached.iterdir() if not p.name.startswith("."))
    for f in files:
        assert (again / f).read_bytes() == (cached / f).read_bytes(), f
    other = tmp_path / "other"
    assert run_make_model(other, "--arch", "llama", "--quantize", "8", "--seed", "1").returncode == 0
    assert (other / "tokenizer.json").read_bytes() == (cached / "tokenizer.json").read_bytes()
    assert (other / "model.safetensors").read_bytes() != (cached / "model.safetensors").read_bytes()


@pytest.mark.parametrize("args,env,message", [
    (["--arch", "qwen3", "--tokenizer", "qwen3"], {"VELTO_SHARED_DIR": "/nonexistent-shared"},
     "Qwen3 tokenizer files are absent"),
    (["--arch", "qwen3", "--vocab-size", "100"], {}, "smaller than the tokenizer"),
    (["--arch", "qwen3", "--shards", "0"], {}, "--shards must be at least 1"),
    (["--arch", "qwen3", "--shards", "1000"], {}, "exceeds the"),
    (["--arch", "qwen3", "--attention-bias"], {}, "--arch llama only"),
], ids=["no-qwen3-tokenizer", "small-vocab", "zero-shards", "too-many-shards", "bias-family"])
def test_unusable_requests_fail_without_leaving_a_directory(tmp_path, args, env, message):
    out = tmp_path / "m"
    r = run_make_model(out, *args, env={**os.environ, **env})
    assert r.returncode != 0 and message in r.stderr, r.stderr
    assert not out.exists() or not any(out.iterdir())


def test_refuses_to_overwrite_without_force(tmp_path):
    (tmp_path / "keep.txt").write_text("mine")
    r = run_make_model(tmp_path, "--arch", "qwen3")
    assert r.returncode == 2 and "--force" in r.stderr
    assert (tmp_path / "keep.txt").read_text() == "mine"


# --- the builtin tokenizer, through the reference libraries -------------------------

ROUND_TRIP = [
    "Hello, world! The quick brown fox.",
    "Grüße aus Köln, ça va? ¿Qué tal? Привет 你好 こんにちは 😀👍🏽",
    "  leading and trailing spaces  \n\n\ttabs\r\nwindows lines",
    "def f(x):\n    return x ** 2  # comment\n",
    "Cafe\u0301 is NFC-normalised",
]


@pytest.fixture(scope="module")
def builtin_dir():
    return make_model("--arch", "qwen3")


def test_builtin_tokenizer_in_hf_tokenizers(builtin_dir):
    from tokenizers import Tokenizer
    tok = Tokenizer.from_file(str(builtin_dir / "tokenizer.json"))
    config = json.loads((builtin_dir / "config.json").read_text())
    assert config["vocab_size"] == tok.get_vocab_size(with_added_tokens=True)
    assert config["eos_token_id"] == tok.token_to_id("<|im_end|>")
    assert config["bos_token_id"] == tok.token_to_id("<|endoftext|>")
    for text in ROUND_TRIP:
        ids = tok.encode(text, add_special_tokens=False).ids
        import unicodedata
        assert tok.decode(ids, skip_special_tokens=False) == unicodedata.normalize("NFC", text)
    # Merges were learnt: common words take fewer tokens than bytes.
    assert len(tok.encode("the model answers the question").ids) < 20
    marked = "<|im_start|>user\n<think>x</think><|im_end|>"
    ids = tok.encode(marked, add_special_tokens=False).ids
    for t in ("<|im_start|>", "<think>", "</think>", "<|im_end|>"):
        assert tok.token_to_id(t) in ids
    # <think> is an ordinary added token, the ChatML markers are special.
    assert tok.decode(ids, skip_special_tokens=True) == "user\n<think>x</think>"


def test_builtin_chat_template_in_transformers(builtin_dir):
    from transformers import AutoTokenizer
    tok = AutoTokenizer.from_pretrained(str(builtin_dir))
    assert (tok.eos_token, tok.bos_token, tok.pad_token) == ("<|im_end|>", "<|endoftext|>",
                                                             "<|endoftext|>")
    chat = [{"role": "system", "content": "S"}, {"role": "user", "content": "Hi"},
            {"role": "assistant", "content": "Yo"}, {"role": "user", "content": "Again"}]
    head = ("<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\nYo<|im_end|>\n<|im_start|>user\nAgain<|im_end|>\n"
            "<|im_start|>assistant\n")
    cases = [({"enable_thinking": True}, head), ({}, head),
             ({"enable_thinking": False}, head + "<think>\n\n</think>\n\n")]
    for extra, want in cases:
        text = tok.apply_chat_template(chat, tokenize=False, add_generation_prompt=True, **extra)
        assert text == want, extra
        ids = tok.apply_chat_template(chat, tokenize=True, add_generation_prompt=True, **extra)
        ids = ids["input_ids"] if hasattr(ids, "keys") else ids
        assert tok.decode(ids) == want
    with pytest.raises(Exception, match="system message must come first"):
        tok.apply_chat_template(chat[1:] + chat[:1], tokenize=False)
    assert tok.encode("hi", add_special_tokens=True) == tok.encode("hi", add_special_tokens=False)


def test_builtin_tokenizer_options(tmp_path):
    from transformers import AutoTokenizer
    bare = make_model("--arch", "llama", "--no-chat-template")
    assert "chat_template" not in json.loads((bare / "tokenizer_config.json").read_text())
    with pytest.raises(ValueError):
        AutoTokenizer.from_pretrained(str(bare)).apply_chat_template(CHAT, tokenize=False)

    template = "{% for m in messages %}[{{ m['role'] }}] {{ m['content'] }}\n{% endfor %}"
    (tmp_path / "t.jinja").write_text(template)
    d = tmp_path / "m"
    assert run_make_model(d, "--arch", "llama", "--chat-template-file", tmp_path / "t.jinja",
                          "--add-bos", "--eos-token-id", "5", "7").returncode == 0
    tok = AutoTokenizer.from_pretrained(str(d))
    assert tok.apply_chat_template(CHAT[1:], tokenize=False) == f"[user] {CHAT[1]['content']}\n"
    bos = tok.convert_tokens_to_ids("<|endoftext|>")
    assert tok.encode("hi", add_special_tokens=True) == [bos] + tok.encode(
        "hi", add_special_tokens=False)
    assert json.loads((d / "config.json").read_text())["eos_token_id"] == [5, 7]


def test_adapter_mode_is_handed_to_the_adapter_maker(tmp_path):
    base = make_model("--arch", "qwen3")
    r = run_make_model(tmp_path / "a", "--adapter-for", base, "--fine-tune-type", "lora",
                       "--rank", "2", "--scale", "1.0", "--num-layers", "1")
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in (tmp_path / "a").iterdir()) == ["adapter_config.json",
                                                                  "adapters.safetensors"]

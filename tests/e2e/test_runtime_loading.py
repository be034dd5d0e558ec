"""Loading model directories: configuration decoding, weight-file selection and
the weights' match with the architecture, each broken directory with the exact
outcome it must have; and the end-of-sequence ids of config.json and
generation_config.json as generation observes them."""
import json
import shutil

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

from conftest import make_model, run_inspect
from test_runtime_oracle import ARCHES

PROMPT_IDS = [1, 2, 3, 4, 5]
CHAT = json.dumps({"messages": [{"role": "user", "content": "Tell me a story."}]})



@pytest.fixture(scope="module")
def base():
    return make_model("--arch", "llama", "--no-chat-template")


def copy_model(base, tmp_path):
    target = tmp_path / "models" / "case"
    shutil.copytree(base, target)
    (target / ".complete").unlink(missing_ok=True)
    return target


def edit_weights(d, change, file="model.safetensors"):
    tensors = load_file(str(d / file))
    change(tensors)
    save_file(tensors, str(d / file))


def edit_config(d, change, file="config.json"):
    config = json.loads((d / file).read_text())
    change(config)
    (d / file).write_text(json.dumps(config))


def write_index(d, files):
    weight_map = {name: files[i % len(files)]
                  for i, name in enumerate(load_file(str(d / "model.safetensors")))}
    (d / "model.safetensors.index.json").write_text(json.dumps({"weight_map": weight_map}))


def rename_weights(d, name):
    (d / "model.safetensors").rename(d / name)


def junk_file(d, name):
    save_file({"junk": np.zeros(3, np.float32)}, str(d / name))


def hand_edited_config(d):
    # Comments, unquoted keys and trailing commas, as people edit configurations.
    text = json.dumps(json.loads((d / "config.json").read_text()), indent=1)
    text = text.replace('"model_type"', "model_type").rstrip().rstrip("}") + ",\n}\n"
    (d / "config.json").write_text("// edited by hand\n/* block */" + text)


def drop_norm_and_reshape_and_add(t):
    del t["model.norm.weight"]
    t["model.layers.0.input_layernorm.weight"] = np.ones(32, np.float32)
    t["extra.weight"] = np.ones(3, np.float32)


def index_for_renamed(d):
    rename_weights(d, "shard-a.safetensors")
    tensors = load_file(str(d / "shard-a.safetensors"))
    (d / "model.safetensors.index.json").write_text(
        json.dumps({"weight_map": {n: "shard-a.safetensors" for n in tensors}}))
    junk_file(d, "model-junk.safetensors")


# (name, mutation of the copied directory, None for a successful load that
# gives the untouched model's logits, or the substrings the error must hold)
LOAD_CASES = [
    ("JSON5 config", hand_edited_config, None),
    ("no config", lambda d: (d / "config.json").unlink(),
     ["[runtime] cannot read config.json of models/case: No such file or directory"]),
    ("config is a directory",
     lambda d: ((d / "config.json").unlink(), (d / "config.json").mkdir()),
     ["[runtime] cannot read config.json of models/case: "]),
    ("malformed config", lambda d: (d / "config.json").write_text('{"model_type": "llama",'),
     ["[runtime] cannot decode config.json of models/case: [json5] line 1"]),
    ("config not an object", lambda d: (d / "config.json").write_text("[1]"),
     ["[runtime] cannot decode config.json of models/case: expected an object"]),
    ("missing field", lambda d: edit_config(d, lambda c: c.pop("hidden_size")),
     ["cannot decode config.json of models/case: field 'hidden_size' is missing"]),
    ("mistyped field", lambda d: edit_config(d, lambda c: c.update(num_hidden_layers="2")),
     ["field 'num_hidden_layers' must be an integer"]),
    ("absurd dimension", lambda d: edit_config(d, lambda c: c.update(hidden_size=1 << 30)),
     ["field 'hidden_size' must be between 1 and 16777216, found 1073741824"]),
    ("unknown rope scaling",
     lambda d: edit_config(d, lambda c: c.update(rope_scaling={"type": "dynamic", "factor": 2})),
     ["cannot decode config.json",
      "field 'rope_scaling.type': rope scaling type 'dynamic' is not supported"]),
    ("unknown model type", lambda d: edit_config(d, lambda c: c.update(model_type="gpt9")),
     ["[runtime] model type 'gpt9' of models/case is not supported"]),
    ("index names a missing file",
     lambda d: write_index(d, ["model.safetensors", "model-00002-of-00002.safetensors"]), None),
    ("index with an empty map",
     lambda d: (d / "model.safetensors.index.json").write_text('{"weight_map": {}}'), None),
    ("index undecodable",
     lambda d: (d / "model.safetensors.index.json").write_text("{weight_map:"),
     ["[runtime] cannot decode model.safetensors.index.json of models/case"]),
    ("index without a weight map",
     lambda d: (d / "model.safetensors.index.json").write_text('{"metadata": {}}'),
     ["cannot decode model.safetensors.index.json", "weight_map"]),
    ("index unreadable", lambda d: (d / "model.safetensors.index.json").mkdir(),
     ["[runtime] cannot read model.safetensors.index.json of models/case"]),
    ("complete index: only its files", index_for_renamed, None),
    ("mismatches reported together", lambda d: edit_weights(d, drop_norm_and_reshape_and_add),
     ["[runtime] the weights of models/case do not match the model:",
      "missing 'model.norm.weight' (expected shape [64])",
      "'model.layers.0.input_layernorm.weight' has shape [32], expected [64]",
      "unexpected 'extra.weight' with shape [3]"]),
    ("wrong element type",
     lambda d: edit_weights(d, lambda t: t.update(
         {"model.norm.weight": np.ones(64, np.int32)})),
     ["'model.norm.weight' has element type int32, expected float32, float16 or bfloat16"]),
    ("checkpoint leftovers dropped",
     lambda d: edit_weights(d, lambda t: t.update(
         {"model.layers.0.self_attn.rotary_emb.inv_freq": np.ones(8, np.float32)})), None),
    ("only weight* files", lambda d: rename_weights(d, "weights.safetensors"), None),
    ("model* files win over others",
     lambda d: (junk_file(d, "weights.safetensors"), junk_file(d, "other.safetensors"),
                junk_file(d, "model.safetensors.bak")), None),
    ("no model* or weight* files: all of them",
     lambda d: rename_weights(d, "checkpoint.safetensors"), None),
    ("no weight files", lambda d: (d / "model.safetensors").unlink(),
     ["do not match the model (the directory holds no safetensors weight files)",
      "missing 'model.embed_tokens.weight'"]),
    ("corrupt weight file", lambda d: (d / "model.safetensors").write_bytes(b"\x08" + b"\0" * 7),
     ["[runtime] cannot read weight file 'model.safetensors' of models/case"]),
]


@pytest.mark.parametrize("name,mutate,errors", LOAD_CASES, ids=[c[0] for c in LOAD_CASES])
def test_loading(base, tmp_path, name, mutate, errors):
    d = copy_model(base, tmp_path)
    mutate(d)
    result = run_inspect("logits", d, input=json.dumps(PROMPT_IDS), check=False)
    if errors is None:
        assert result.returncode == 0, result.stderr.decode()
        expected = run_inspect("logits", base, input=json.dumps(PROMPT_IDS)).stdout
        assert result.stdout == expected
    else:
        assert result.returncode == 1
        stderr = result.stderr.decode()
        for text in errors:
            assert text in stderr


# Configurations of the other families, each edited from make-model's: the
# exact error, or None when the edit must load and compute the same logits.
FAMILY_CONFIG_CASES = [
    ("granite", "no vocabulary", lambda c: c.pop("vocab_size"),
     "cannot decode config.json of models/case: field 'vocab_size' is missing"),
    ("granite", "zero logits scaling", lambda c: c.update(logits_scaling=0),
     "field 'logits_scaling' must be a positive number, found 0"),
    ("granite", "mistyped multiplier", lambda c: c.update(residual_multiplier="0.22"),
     "field 'residual_multiplier' must be a number, found \"0.22\""),
    ("olmo2", "no head count", lambda c: c.pop("num_attention_heads"),
     "cannot decode config.json of models/case: field 'num_attention_heads' is missing"),
    ("smollm3", "no hidden size", lambda c: c.pop("hidden_size"),
     "cannot decode config.json of models/case: field 'hidden_size' is missing"),
    ("smollm3", "short no_rope_layers", lambda c: c.update(no_rope_layers=[1]),
     "field 'no_rope_layers' must be a list of at least 2 entries 0 or 1, found [1]"),
    ("smollm3", "no_rope_layers entry not 0 or 1", lambda c: c.update(no_rope_layers=[1, 2]),
     "field 'no_rope_layers' entry 1 must be 0 or 1, found 2"),
    ("smollm3", "zero no_rope_layer_interval",
     lambda c: (c.pop("no_rope_layers"), c.update(no_rope_layer_interval=0)),
     "field 'no_rope_layer_interval' must be between 1 and 16777216, found 0"),
    # make-model writes both; the interval alone names the same layers.
    ("smollm3", "interval instead of the list", lambda c: c.pop("no_rope_layers"), None),
    ("phi3", "no long factors", lambda c: c["rope_scaling"].pop("long_factor"),
     "cannot decode config.json of models/case: field 'rope_scaling.long_factor' is missing"),
    ("phi3", "short factors one short", lambda c: c["rope_scaling"]["short_factor"].pop(),
     "field 'rope_scaling.short_factor' must have 6 entries (half of 12 rotary features), "
     "found 5"),
    ("phi3", "odd rotary part", lambda c: c.update(partial_rotary_factor=0.7),
     "head_dim (16) x partial_rotary_factor must give an even number of rotary features, "
     "found 11"),
    ("phi3", "no max_position_embeddings", lambda c: c.pop("max_position_embeddings"),
     "cannot decode config.json of models/case: field 'max_position_embeddings' is missing"),
    ("phi3", "yarn scaling", lambda c: c["rope_scaling"].update(type="yarn"),
     "rope scaling type 'yarn' is not supported (expected longrope or su)"),
    # The first long-context Phi-3 configurations name the scaling "su".
    ("phi3", "su scaling", lambda c: c["rope_scaling"].update(type="su"), None),
    # transformers 5 saves the settings as rope_parameters.
    ("phi3", "rope_parameters", lambda c: c.update(rope_parameters=dict(
        c.pop("rope_scaling"), rope_type="longrope", rope_theta=c.pop("rope_theta"),
        partial_rotary_factor=c.pop("partial_rotary_factor"))), None),
    ("gemma2", "no window", lambda c: c.update(sliding_window=0),
     "cannot decode config.json of models/case: field 'sliding_window' must be positive, "
     "found 0"),
    ("gemma3_text", "negative window", lambda c: c.update(sliding_window=-16),
     "field 'sliding_window' must be positive, found -16"),
    ("gemma3", "window 0 in text_config", lambda c: c["text_config"].update(sliding_window=0),
     "field 'text_config.sliding_window' must be positive, found 0"),
    ("gemma3", "no text_config", lambda c: c.pop("text_config"),
     "cannot decode config.json of models/case: field 'text_config' is missing"),
    ("gemma3", "no hidden size", lambda c: c["text_config"].pop("hidden_size"),
     "cannot decode config.json of models/case: field 'text_config.hidden_size' is missing"),
    ("gemma2", "mistyped soft cap", lambda c: c.update(attn_logit_softcapping="50"),
     "field 'attn_logit_softcapping' must be a number, found \"50\""),
    ("gemma3_text", "short layer_types", lambda c: c.update(layer_types=["full_attention"]),
     "field 'layer_types' must list 2 entries, each sliding_attention or full_attention"),
    # make-model writes both; the pattern alone names the same layers.
    ("gemma3_text", "pattern instead of layer_types", lambda c: c.pop("layer_types"), None),
    ("qwen3_moe", "top-k of 0", lambda c: c.update(num_experts_per_tok=0),
     "cannot decode config.json of models/case: field 'num_experts_per_tok' must be between "
     "1 and num_experts (8), found 0"),
    ("qwen3_moe", "top-k above the experts", lambda c: c.update(num_experts_per_tok=9),
     "field 'num_experts_per_tok' must be between 1 and num_experts (8), found 9"),
    ("qwen3_moe", "no expert count", lambda c: c.pop("num_experts"),
     "cannot decode config.json of models/case: field 'num_experts' is missing"),
    ("qwen3_moe", "no expert width", lambda c: c.pop("moe_intermediate_size"),
     "field 'moe_intermediate_size' is missing"),
    ("qwen3_moe", "zero sparse step", lambda c: c.update(decoder_sparse_step=0),
     "field 'decoder_sparse_step' must be between 1 and 16777216, found 0"),
    ("qwen3_moe", "dense layer past the last", lambda c: c.update(mlp_only_layers=[2]),
     "field 'mlp_only_layers' must list layer indices from 0 to 1, found 2"),
    ("mixtral", "top-k above the experts", lambda c: c.update(num_experts_per_tok=12),
     "field 'num_experts_per_tok' must be between 1 and num_local_experts (8), found 12"),
    ("mixtral", "no expert count", lambda c: c.pop("num_local_experts"),
     "cannot decode config.json of models/case: field 'num_local_experts' is missing"),
    # A dense layer where the weights hold experts: every array is named.
    ("qwen3_moe", "dense layer over experts", lambda c: c.update(mlp_only_layers=[0]),
     "missing 'model.layers.0.mlp.gate_proj.weight' (expected shape [128, 64])"),
    ("lfm2", "unknown layer type", lambda c: c.update(layer_types=["conv", "mamba"]),
     'field \'layer_types\' entry 1 must be "conv" or "full_attention", found "mamba"'),
    ("lfm2", "short layer_types", lambda c: c.update(layer_types=["conv"]),
     "field 'layer_types' must be a list of 2 entries, found [\"conv\"]"),
    ("lfm2", "attention layer past the last",
     lambda c: (c.pop("layer_types"), c.update(full_attn_idxs=[2])),
     "field 'full_attn_idxs' entries must be layer indices below 2, found 2"),
    ("lfm2", "negative multiplier", lambda c: c.update(block_ffn_dim_multiplier=-2),
     "field 'block_ffn_dim_multiplier' must be a positive number or null, found -2"),
    ("lfm2", "no convolution width", lambda c: c.update(conv_L_cache=0),
     "field 'conv_L_cache' must be between 1 and 16777216, found 0"),
    ("lfm2", "too wide a convolution", lambda c: c.update(conv_L_cache=1025),
     "field 'conv_L_cache' must be at most 1024, found 1025"),
    # Without the multiplier there is no rounding (as in the published definition):
    # two thirds of 200 is 133, not the checkpoint's 256.
    ("lfm2", "null multiplier", lambda c: c.update(block_ffn_dim_multiplier=None),
     "'model.layers.0.feed_forward.w1.weight' has shape [256, 64], expected [133, 64]"),
    ("lfm2", "attention layers as indices", lambda c: (c.pop("layer_types"),
                                                       c.update(full_attn_idxs=[1])), None),
    # Older configurations name the tie "tie_embedding"; block_ff_dim comes first.
    ("lfm2", "tie_embedding", lambda c: (c.pop("tie_word_embeddings"),
                                         c.update(tie_embedding=True, intermediate_size=5)),
     None),
    # transformers 5 writes the count under the configuration class's own name.
    ("qwen3_moe", "num_local_experts", lambda c: c.update(num_local_experts=c.pop("num_experts")),
     None),
    ("gemma3_text", "bidirectional", lambda c: c.update(use_bidirectional_attention=True),
     "field 'use_bidirectional_attention': bidirectional attention is not supported"),
    ("qwen2", "sliding window in use", lambda c: c.update(use_sliding_window=True,
                                                          sliding_window=16),
     "field 'use_sliding_window': sliding-window attention is not supported"),
    ("llama", "rope_theta below 1", lambda c: c.update(rope_theta=0.5),
     "the rotary base (rope_theta) must be a number above 1, found 0.5"),
    ("llama", "rope_parameters per layer type", lambda c: (c.pop("rope_scaling"), c.update(
        rope_parameters={"full_attention": {"rope_type": "default"},
                         "sliding_attention": {"rope_type": "default"}})),
     "field 'rope_parameters' gives rotations per layer type, which this family does not have "
     "(expected one rotation)"),
    ("olmo3", "short layer_types", lambda c: c.update(layer_types=["full_attention"]),
     "field 'layer_types' must list 2 entries, each sliding_attention or full_attention"),
    ("olmo3", "window 0", lambda c: c.update(sliding_window=0),
     "field 'sliding_window' must be positive or null, found 0"),
    # null: no window (the prompt is shorter than the fixture's anyway).
    ("olmo3", "window null", lambda c: c.update(sliding_window=None), None),
    ("olmo3", "one rotation in rope_parameters", lambda c: c.update(
        rope_parameters={"rope_theta": 500000.0, "rope_type": "default"}),
     "field 'rope_parameters' must give the rotation of each layer type (entries full_attention "
     "and sliding_attention)"),
    ("olmo3", "dynamic scaling", lambda c: c["rope_scaling"].update(rope_type="dynamic"),
     "field 'rope_scaling.rope_type': rope scaling type 'dynamic' is not supported (expected "
     "default, linear, llama3, yarn or proportional)"),
    ("mistral3", "no attention temperature",
     lambda c: c["text_config"]["rope_parameters"].pop("llama_4_scaling_beta"),
     "field 'text_config.rope_parameters.llama_4_scaling_beta' is missing"),
    ("mistral3", "YaRN factor 0", lambda c: c["text_config"]["rope_parameters"].update(factor=0),
     "field 'text_config.rope_parameters.factor' must be a positive number, found 0.0"),
    ("mistral3", "another text model", lambda c: c["text_config"].update(model_type="pixtral"),
     "field 'text_config.model_type' must be ministral3 or mistral, found 'pixtral'"),
    ("gemma4_text", "mixture of experts", lambda c: c.update(enable_moe_block=True),
     "field 'enable_moe_block': the mixture-of-experts block is not supported"),
    ("gemma4_text", "bidirectional", lambda c: c.update(use_bidirectional_attention="all"),
     "field 'use_bidirectional_attention': bidirectional attention is not supported"),
    # Only image tokens would attend both ways.
    ("gemma4_text", "bidirectional for vision", lambda c: c.update(
        use_bidirectional_attention="vision"), None),
    ("gemma4_text", "every layer sharing keys", lambda c: c.update(num_kv_shared_layers=4),
     "field 'num_kv_shared_layers' must be from 0 to 3, found 4"),
    ("gemma4_text", "no global layer to share from", lambda c: c.update(
        layer_types=["sliding_attention"] * 2 + ["full_attention"] * 2),
     "field 'num_kv_shared_layers': layer 2 shares the keys of a full-attention layer, and no "
     "earlier layer is one"),
    ("gemma4_text", "global heads as wide as the local ones", lambda c: c.update(
        global_head_dim=16),
     "'model.layers.1.self_attn.q_proj.weight' has shape [128, 64], expected [64, 64]"),
    ("gemma4_text", "rotary part above 1", lambda c: c["rope_parameters"]["full_attention"].update(
        partial_rotary_factor=1.5),
     "field 'rope_parameters.full_attention.partial_rotary_factor' must be between 0 and 1, "
     "found 1.5"),
    ("gemma4_text", "a rotation left out", lambda c: c["rope_parameters"].pop("sliding_attention"),
     "field 'rope_parameters' gives no rotation for sliding_attention layers"),
    ("gemma4_text", "no per-layer table", lambda c: c.update(hidden_size_per_layer_input=0),
     "unexpected 'model.embed_tokens_per_layer.weight'"),
    ("gemma4_text", "per-layer inputs null", lambda c: c.update(hidden_size_per_layer_input=None),
     "unexpected 'model.embed_tokens_per_layer.weight'"),
    # transformers 5 saves the global layers' head size per layer.
    ("gemma4", "per_layer_config", lambda c: (c["text_config"].pop("global_head_dim"),
                                              c["text_config"].update(per_layer_config={
                                                  "1": {"head_dim": 32}, "3": {"head_dim": 32}})),
     None),
    ("gemma4", "per-layer window", lambda c: c["text_config"].update(
        per_layer_config={"1": {"sliding_window": 8}}),
     "field 'text_config.per_layer_config.1.sliding_window': a per-layer sliding_window is not "
     "supported"),
    ("qwen3_5", "unknown layer type",
     lambda c: c["text_config"].update(layer_types=["linear_attention", "mamba"]),
     "field 'text_config.layer_types' must list 2 entries, each linear_attention or "
     "full_attention"),
    ("qwen3_5", "value heads not a multiple of key heads",
     lambda c: c["text_config"].update(linear_num_value_heads=3),
     "linear_num_value_heads (3) must be a multiple of linear_num_key_heads (2)"),
    ("qwen3_5", "odd rotary share",
     lambda c: c["text_config"]["rope_parameters"].update(partial_rotary_factor=0.1875),
     "head_dim (16) x partial_rotary_factor must give an even number of rotary features, "
     "found 3"),
    ("qwen3_5", "no text_config", lambda c: c.pop("text_config"),
     "field 'text_config' is missing"),
    # Every layer attention: the gated delta layers' arrays are surplus.
    ("qwen3_5", "interval 1", lambda c: (c["text_config"].pop("layer_types"),
                                         c["text_config"].update(full_attention_interval=1)),
     "missing 'language_model.model.layers.0.self_attn.q_proj.weight' (expected shape "
     "[128, 64])"),
    # The interval gives the same layers as layer_types; the tie from the top level.
    ("qwen3_5", "interval for layer_types, top-level tie",
     lambda c: (c["text_config"].pop("layer_types"), c["text_config"].pop("tie_word_embeddings")),
     None),
]


@pytest.mark.parametrize("arch,name,change,error", FAMILY_CONFIG_CASES,
                         ids=[f"{c[0]}: {c[1]}" for c in FAMILY_CONFIG_CASES])
def test_family_configuration(tmp_path, arch, name, change, error):
    base = make_model("--arch", arch, "--no-chat-template")
    d = copy_model(base, tmp_path)
    edit_config(d, change)
    result = run_inspect("logits", d, input=json.dumps(PROMPT_IDS), check=False)
    if error is None:
        assert result.returncode == 0, result.stderr.decode()
        assert result.stdout == run_inspect("logits", base, input=json.dumps(PROMPT_IDS)).stdout
    else:
        assert result.returncode == 1
        assert error in result.stderr.decode()


# A tower's array more is dropped; an array more of the text model is not.
@pytest.mark.parametrize("arch,tower,extra", [
    ("gemma3", "vision_tower.vision_model.encoder.layers.0.mlp.fc1.weight",
     "language_model.model.extra.weight"),
    # transformers 5's names, the audio tower beside the vision tower
    ("gemma4", "model.audio_tower.layers.0.feed_forward.weight",
     "model.language_model.extra.weight")])
def test_multimodal_gemma_drops_only_the_towers(tmp_path, arch, tower, extra):
    d = copy_model(make_model("--arch", arch, "--no-chat-template"), tmp_path)
    edit_weights(d, lambda t: t.update({tower: np.ones((4, 2), np.float32),
                                        extra: np.ones((3,), np.float32)}))
    result = run_inspect("logits", d, input=json.dumps(PROMPT_IDS), check=False)
    assert result.returncode == 1
    stderr = result.stderr.decode()
    assert "unexpected 'language_model.model.extra.weight' with shape [3]" in stderr
    assert "tower" not in stderr


# Every family's directory as transformers 5 saves it: config.json written
# again by its configuration class (rope_parameters in place of rope_theta and
# rope_scaling, one entry per layer type for Gemma 3 and OLMo 3, dtype for
# torch_dtype, layer_types), and a multimodal checkpoint's arrays under
# transformers 5's names (model.language_model.*, lm_head, model.vision_tower.*).
# The same logits, bit for bit, over a prompt past the sliding windows.
TRANSFORMERS5_CASES = [["--arch", arch] for arch in ARCHES] + [
    ["--arch", "llama", "--rope-scaling", "linear"],
    ["--arch", "gemma3", "--shape", "small", "--rope-scaling", "linear"],
    ["--arch", "mistral3", "--tie-word-embeddings", "true"]]
TRANSFORMERS5_NAMES = [("language_model.model.", "model.language_model."),
                       ("language_model.lm_head.", "lm_head."),
                       ("vision_tower.", "model.vision_tower."),
                       ("multi_modal_projector.", "model.multi_modal_projector.")]


def saved_by_transformers5(d):
    from transformers import AutoConfig
    AutoConfig.from_pretrained(d).save_pretrained(d)
    config = json.loads((d / "config.json").read_text())
    text = config.get("text_config", config)
    assert "rope_parameters" in text and not {"rope_theta", "rope_scaling"} & set(text)
    assert "dtype" in config and "torch_dtype" not in config
    if "text_config" in config:
        def rename(tensors):
            for name in list(tensors):
                for old, new in TRANSFORMERS5_NAMES:
                    if name.startswith(old):
                        tensors[new + name[len(old):]] = tensors.pop(name)
                        break
        edit_weights(d, rename)
        names = load_file(str(d / "model.safetensors"))
        assert any(n.startswith("model.language_model.") for n in names)
    return config


@pytest.mark.parametrize("args", TRANSFORMERS5_CASES,
                         ids=[" ".join(a[1:]) for a in TRANSFORMERS5_CASES])
def test_directories_as_transformers_5_saves_them(tmp_path, args):
    original = make_model(*args, "--no-chat-template")
    d = copy_model(original, tmp_path)
    saved_by_transformers5(d)
    ids = json.dumps(list(range(1, 41)))
    assert run_inspect("logits", d, input=ids).stdout == \
        run_inspect("logits", original, input=ids).stdout


def generated_ids(d, max_tokens=6):
    out = run_inspect("generate", d, "--max-tokens", max_tokens, input=CHAT).stdout
    return json.loads(out.decode().strip().splitlines()[-1])["ids"]


def test_end_of_sequence_ids(base, tmp_path):
    baseline = generated_ids(base)
    assert len(baseline) == 6, "the fixture model must not stop at once"
    first, second = baseline[0], baseline[1]
    assert first != second
    # (files to write, ids expected): a usable generation_config.json replaces
    # config.json's ids; any failure with it changes nothing.
    cases = [
        ({"generation_config.json": json.dumps({"eos_token_id": [first]})}, []),
        ({"generation_config.json": "// JSON5\n{eos_token_id: %d,}" % first}, []),
        ({"generation_config.json": '{"eos_token_id": [%d' % first}, baseline),
        ({"generation_config.json": '{"temperature": 0.5}'}, baseline),
        ({"generation_config.json": '{"eos_token_id": "%d"}' % first}, baseline),
        ({"generation_config.json/": ""}, baseline),  # a directory: unreadable
        ({"config.json": {"eos_token_id": first}}, []),
        ({"config.json": {"eos_token_id": [second]}}, baseline[:1]),
        ({"config.json": {"eos_token_id": None, "text_config": {"eos_token_id": second}}},
         baseline[:1]),
        ({"config.json": {"eos_token_id": first},
          "generation_config.json": json.dumps({"eos_token_id": second})}, baseline[:1]),
    ]
    for i, (files, expected) in enumerate(cases):
        d = tmp_path / f"m{i}" / "case"
        shutil.copytree(base, d)
        for name, content in files.items():
            if name.endswith("/"):
                (d / name).mkdir()
            elif isinstance(content, dict):
                edit_config(d, lambda c: c.update(content), name)
            else:
                (d / name).write_text(content)
        assert generated_ids(d) == expected, files

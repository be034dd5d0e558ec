"""Writes a deterministic random-weight model directory in the layout of published
Hugging Face / MLX checkpoints (config.json, safetensors weights, tokenizer files).

Run through scripts/make-model; see --help. With "--adapter-for" anywhere in the
arguments the adapter maker (scripts/make_adapter.py) takes over instead.
"""
import argparse
import json
import math
import os
import shutil
import struct
import sys
import zlib
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parent
ROOT = SCRIPTS.parent

SHAPES = {
    # layers, hidden, heads, kv heads, head_dim, intermediate
    "tiny": dict(layers=2, hidden=64, heads=4, kv_heads=2, head_dim=16, intermediate=128),
    "small": dict(layers=4, hidden=256, heads=8, kv_heads=4, head_dim=32, intermediate=512),
    # The Qwen3 dense models' shapes (tied embeddings, the qwen3 tokenizer's
    # vocabulary), for benchmarks at real sizes (bench/cpu_bench.py).
    "qwen3-0.6b": dict(layers=28, hidden=1024, heads=16, kv_heads=8, head_dim=128,
                       intermediate=3072, vocab=151936),
    "qwen3-1.7b": dict(layers=28, hidden=2048, heads=16, kv_heads=8, head_dim=128,
                       intermediate=6144, vocab=151936),
    "qwen3-4b": dict(layers=36, hidden=2560, heads=32, kv_heads=8, head_dim=128,
                     intermediate=9728, vocab=151936),
    # Mid-sized, for timing other families on the CPU (bench/families_bench.py):
    # qwen3_moe's experts are 768 wide, two of them as wide as gemma3_text's MLP.
    "bench-1024": dict(layers=12, hidden=1024, heads=8, kv_heads=4, head_dim=128,
                       intermediate=1536),
}
# tiny's widths are below 128; with group size 128 it is widened to this.
TINY_WIDE = dict(layers=2, hidden=128, heads=4, kv_heads=2, head_dim=32, intermediate=256)

FAMILY = {
    "llama": dict(arch="LlamaForCausalLM", rope_theta=500000.0, eps=1e-5, tie=False,
                  rope_scaling="llama3", max_pos=131072),
    "mistral": dict(arch="MistralForCausalLM", rope_theta=1000000.0, eps=1e-5, tie=False,
                    rope_scaling="none", max_pos=32768),
    "qwen2": dict(arch="Qwen2ForCausalLM", rope_theta=1000000.0, eps=1e-6, tie=True,
                  rope_scaling="none", max_pos=32768),
    "qwen3": dict(arch="Qwen3ForCausalLM", rope_theta=1000000.0, eps=1e-6, tie=True,
                  rope_scaling="none", max_pos=40960),
    "granite": dict(arch="GraniteForCausalLM", rope_theta=5000000.0, eps=1e-5, tie=True,
                    rope_scaling="none", max_pos=131072),
    "olmo2": dict(arch="Olmo2ForCausalLM", rope_theta=500000.0, eps=1e-6, tie=False,
                  rope_scaling="none", max_pos=4096),
    # OLMo 3's published layout: three sliding layers to a full one, YaRN on the
    # full ones.
    "olmo3": dict(arch="Olmo3ForCausalLM", rope_theta=500000.0, eps=1e-6, tie=False,
                  rope_scaling="yarn", max_pos=65536),
    "smollm3": dict(arch="SmolLM3ForCausalLM", rope_theta=5000000.0, eps=1e-6, tie=True,
                    rope_scaling="none", max_pos=65536),
    # Phi-4-mini's layout (tied, partial rotary, LongRoPE); max_pos and
    # original_max_position_embeddings keep Phi's ratio of 32, at a length that
    # the long test prompts pass.
    "phi3": dict(arch="Phi3ForCausalLM", rope_theta=10000.0, eps=1e-5, tie=True,
                 rope_scaling="longrope", max_pos=32768),
    # Gemma: always tied; gemma3 is the multimodal checkpoint's layout (text_config,
    # language_model. names, a few vision-tower tensors beside them).
    "gemma2": dict(arch="Gemma2ForCausalLM", rope_theta=10000.0, eps=1e-6, tie=True,
                   rope_scaling="none", max_pos=8192),
    "gemma3_text": dict(arch="Gemma3ForCausalLM", rope_theta=1000000.0, eps=1e-6, tie=True,
                        rope_scaling="none", max_pos=32768),
    "gemma3": dict(arch="Gemma3ForConditionalGeneration", rope_theta=1000000.0, eps=1e-6,
                   tie=True, rope_scaling="none", max_pos=131072),
}
GEMMA = ("gemma2", "gemma3_text", "gemma3")
# Gemma 4: always tied; gemma4 is the multimodal checkpoint's layout (text_config,
# transformers 5's model.language_model. names, a few vision-tower tensors).
FAMILY.update({
    "gemma4_text": dict(arch="Gemma4ForCausalLM", rope_theta=1000000.0, eps=1e-6, tie=True,
                        rope_scaling="none", max_pos=131072),
    "gemma4": dict(arch="Gemma4ForConditionalGeneration", rope_theta=1000000.0, eps=1e-6,
                   tie=True, rope_scaling="none", max_pos=131072),
})
GEMMA4 = ("gemma4_text", "gemma4")
# Gemma 4's final logit soft cap, small enough to bend the tiny shape's logits.
GEMMA4_FINAL_CAP = 1.5
# Ministral 3 in the multimodal checkpoint's layout (text_config, language_model.
# names, a few vision-tower tensors); its rotation is YaRN in rope_parameters.
# A small original context (so that Llama 4's attention temperature steps up
# within the long test prompts: at 1024 and 2048).
FAMILY["mistral3"] = dict(arch="Mistral3ForConditionalGeneration", rope_theta=1000000.0,
                          eps=1e-5, tie=False, rope_scaling="yarn", max_pos=16384)
MINISTRAL3_ORIGINAL = 1024
MULTIMODAL = ("gemma3", "mistral3")
# Mixtures of experts: 8 experts, 2 per token (Qwen3-30B-A3B takes 8 of 128,
# Mixtral 2 of 8).
FAMILY.update({
    "qwen3_moe": dict(arch="Qwen3MoeForCausalLM", rope_theta=1000000.0, eps=1e-6, tie=False,
                      rope_scaling="none", max_pos=40960),
    "mixtral": dict(arch="MixtralForCausalLM", rope_theta=1000000.0, eps=1e-5, tie=False,
                    rope_scaling="none", max_pos=32768),
})
MOE_FAMILIES = ("qwen3_moe", "mixtral")
# LFM2: gated short convolutions and attention blocks (see lfm2_layer_types).
FAMILY["lfm2"] = dict(arch="Lfm2ForCausalLM", rope_theta=1000000.0, eps=1e-5, tie=True,
                      rope_scaling="none", max_pos=128000)
LFM2_CONV_WIDTH = 3
# block_ff_dim is written as 3/2 of the shape's intermediate size plus 8, so that
# the published sizing rule (2/3 of it, rounded up to this multiple) matters.
LFM2_MULTIPLE_OF = 128
# Qwen3.5: the multimodal checkpoint's layout (text_config, model.language_model.
# names, a top-level lm_head and a few vision-tower tensors); every
# min(4, layers)-th layer gated attention, the others gated delta rule layers.
FAMILY["qwen3_5"] = dict(arch="Qwen3_5ForConditionalGeneration", rope_theta=10000000.0,
                         eps=1e-6, tie=False, rope_scaling="none", max_pos=262144)
QWEN3_5_CONV_WIDTH = 4
MOE_EXPERTS, MOE_TOP_K = 8, 2
# The module holding a block's router and experts, and the original
# checkpoints' names of an expert's gate, up and down projections.
MOE_MODULE = {"qwen3_moe": ("mlp", ("gate_proj", "up_proj", "down_proj")),
              "mixtral": ("block_sparse_moe", ("w1", "w3", "w2"))}
# The tiny fixtures' sliding window: prompts of the oracle tests go past it.
GEMMA_WINDOW = 16

# Quantization modes: (bits, group size) a microscaling mode fixes; affine takes
# --quantize and --group-size.
Q_MODES = {"affine": None, "mxfp4": (4, 32), "nvfp4": (4, 16), "mxfp8": (8, 32)}

# Families whose published configurations have no head_dim (hidden / heads).
DERIVED_HEAD_DIM = ("granite", "olmo2", "olmo3", "smollm3", "mixtral", "lfm2")
# The tiny fixtures' sliding window of OLMo 3: prompts of the oracle tests go past it.
OLMO3_WINDOW = 16

HELP_EPILOG = """\
defaults: --dtype float32, --shape tiny, --tokenizer builtin (qwen3 for the qwen3-* shapes),
  --shards 1, --seed 0, --group-size 64, tied embeddings for qwen2/qwen3/granite/smollm3
  (not llama/mistral/olmo2),
  rope scaling llama3 for llama, yarn for olmo3 (none otherwise).
olmo3: OLMo 2's post-norm blocks; sliding_window 16 on all but every min(4, layers)-th
  layer (layer_types); rope_theta 500000 with the published YaRN rope_scaling (factor 8 of
  8192, attention_factor 1.2079...) on the full layers, or none.
mistral3: Ministral 3's multimodal layout: text_config (model_type ministral3, head_dim,
  rope_parameters YaRN factor 16 of original_max_position_embeddings 1024 with
  llama_4_scaling_beta 0.1, mscale 1 and mscale_all_dim 1), language_model. names, an
  lm_head of its own unless tied, and three small vision-tower/projector tensors;
  --text-model-type mistral writes a Llama-shaped Mistral text model instead (rope_theta,
  no YaRN); --sliding-window N gives the text model that sliding_window (which the published
  definition applies to every layer).
phi3: no head_dim (hidden / heads), partial_rotary_factor 0.75, fused qkv_proj and
  gate_up_proj; rope scaling longrope (short and long factors, one per rotary pair,
  original_max_position_embeddings 1024 of 32768) or none; tied unless told.
gemma4_text, gemma4: always tied; at least 4 layers (tiny gets 4), every min(6, layers /
  2)-th layer global (layer_types, the last always), sliding_window 16; the global layers'
  heads twice head_dim wide (global_head_dim) with the published proportional rotation
  (rope_theta 1e6, partial_rotary_factor 0.25), the local ones plain (10000); per-layer
  inputs of min(hidden, 256) features; the last max(2, layers / 3) layers share the keys
  and values of earlier ones (num_kv_shared_layers) and have feed-forwards twice as wide
  (use_double_wide_mlp); final logits capped at 1.5; plain norm weights (1 + normal),
  the query and key norms' times head_dim^-1/4 (the logits are unscaled), and a
  layer_scalar per block (1 + normal). --attention-k-eq-v gives the global layers values
  equal to their keys with num_global_key_value_heads 1. gemma4 writes the multimodal
  layout: text_config, transformers 5's model.language_model. names, and three small
  vision-tower/embedder tensors.
gemma2, gemma3_text, gemma3: always tied; norm weights are offsets from 1 (normal(0,
  --norm-std)); sliding_window 16; query_pre_attn_scalar = head_dim. gemma2 slides its
  even layers and caps attention logits at 1.0 and final logits at 1.5 (small enough to
  bend the tiny shape's); gemma3_text/gemma3 make every min(6, layers)-th layer global
  (sliding_window_pattern and layer_types), q/k norms, rope_local_base_freq 10000, no caps.
  gemma3 writes the multimodal layout: text_config, language_model. names, and three
  small vision-tower/projector tensors.
shapes: tiny = 2 layers, hidden 64, 4 heads, 2 KV heads, head_dim 16, intermediate 128;
  with --quantize and --group-size 128 tiny is widened to hidden 128, head_dim 32,
  intermediate 256 so every quantized width divides by 128.
  small = 4 layers, hidden 256, 8 heads, 4 KV heads, head_dim 32, intermediate 512.
  qwen3-0.6b = 28 layers, hidden 1024, 16 heads, 8 KV heads, head_dim 128,
  intermediate 3072, vocabulary 151936; qwen3-1.7b = 28 layers, hidden 2048, 16 heads,
  8 KV heads, head_dim 128, intermediate 6144; qwen3-4b = 36 layers, hidden 2560,
  32 heads, 8 KV heads, head_dim 128, intermediate 9728 (both vocabulary 151936; in
  bfloat16 about 4 and 8 GB: tensors are written one at a time, so making one takes
  little more memory than its largest tensor).
  bench-1024 = 12 layers, hidden 1024, 8 heads, 4 KV heads, head_dim 128, intermediate 1536.
  The vocabulary is the tokenizer's size (builtin) or 151936 (qwen3 tokenizer, qwen3-*).
weights: per tensor from numpy's default_rng([seed, crc32(arch), crc32(name)]): embedding
  normal(0, --std 0.02; over its embedding_multiplier for granite), projections (and an untied lm_head) normal(0, 1/sqrt(fan-in)),
  biases normal(0, --bias-std 0.25), norm weights 1 + normal(0, --norm-std 0.1); quantized as MLX does (affine; packed uint32
  .weight with .scales/.biases for every Linear and the embedding; --q-mode mxfp4 (4 bits,
  groups of 32), nvfp4 (4, 16) or mxfp8 (8, 32): uint8 .scales and no .biases).
lfm2: always tied, no head_dim (hidden / heads); every third layer (and a 2-layer model's
  second) attention, the others gated short convolutions of conv_L_cache 3 (weights
  hidden x 1 x 3 as the original checkpoints hold them; never quantized, as in mlx-lm);
  block_ff_dim = 3/2 x intermediate + 8, which the sizing rule (auto-adjust, multiplier
  1.0, block_multiple_of 128) turns into the feed-forward's width (tiny 256, small 640);
  --conv-bias puts biases on in_proj, the convolution and out_proj.
qwen3_5: the published multimodal layout (text_config of model_type qwen3_5_text,
  model.language_model.* names, lm_head unless tied, two model.visual.* tensors); every
  min(4, layers)-th layer full attention (q_proj twice as wide: queries and the output
  gate per head; rotary on a quarter of each head), the others gated delta rule layers with
  as many key/value heads as kv heads/heads and their head_dim, conv kernel 4 (conv1d
  channels x 1 x 4); block, query/key and final norms stored as offsets from 0
  (normal(0, --norm-std)), A_log = log(uniform(0.02, 1)), dt_bias and the gated norm
  1 + normal(0, --norm-std).
mixtures of experts (qwen3_moe, mixtral): 8 experts, 2 per token; qwen3_moe's experts
  are moe_intermediate_size = intermediate / 2 wide (norm_topk_prob true unless
  --no-norm-topk-prob; --mlp-only-layers / --decoder-sparse-step keep layers dense),
  mixtral's intermediate wide. Experts are written stacked as MLX conversions hold them
  (<module>.switch_mlp.gate_proj/up_proj/down_proj, expert axis first), or with
  --expert-layout per-expert one by one as the original checkpoints hold them
  (mlp.experts.E.gate_proj/up_proj/down_proj; block_sparse_moe.experts.E.w1/w3/w2), with
  the same values.
adapter mode: any argument list containing --adapter-for is handed to
  scripts/make_adapter.py (see its own --help).
"""


def parse_args(argv):
    p = argparse.ArgumentParser(prog="make-model", description=__doc__.split("\n\n")[0],
                                epilog=HELP_EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out_dir", metavar="OUT_DIR", help="directory to write (created; must be "
                   "absent or empty unless --force)")
    p.add_argument("--arch", required=True, choices=sorted(FAMILY))
    p.add_argument("--dtype", default="float32", choices=["float32", "bfloat16", "float16"])
    p.add_argument("--quantize", type=int, choices=[4, 8], help="quantize to this many bits")
    p.add_argument("--group-size", type=int, choices=[16, 32, 64, 128],
                   help="affine: 32, 64 (default) or 128; a microscaling --q-mode fixes its own")
    p.add_argument("--q-mode", default="affine", choices=sorted(Q_MODES),
                   help="quantization mode of --quantize (default affine)")
    p.add_argument("--shape", default="tiny", choices=list(SHAPES))
    p.add_argument("--tokenizer", choices=["builtin", "qwen3"],
                   help="builtin (default) or the shared Qwen3 tokenizer files")
    p.add_argument("--shards", type=int, default=1, help="number of safetensors files")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--tie-word-embeddings", choices=["true", "false"],
                   help="override the family default")
    p.add_argument("--rope-scaling", choices=["none", "llama3", "linear", "longrope", "yarn"],
                   help="rope_scaling entry (default llama3 for llama, longrope for phi3, "
                   "yarn for olmo3, none otherwise; longrope is phi3's only, yarn olmo3's)")
    p.add_argument("--text-model-type", choices=["ministral3", "mistral"], default="ministral3",
                   help="mistral3: the text model's type (default ministral3)")
    p.add_argument("--sliding-window", type=int,
                   help="mistral3: a sliding window on every layer of the text model")
    p.add_argument("--attention-bias", action="store_true",
                   help="llama, gemma4_text, gemma4: q/k/v/o projections with bias "
                   "(attention_bias true)")
    p.add_argument("--mlp-bias", action="store_true",
                   help="llama: gate/up/down projections with bias (mlp_bias true)")
    p.add_argument("--expert-layout", choices=["stacked", "per-expert"], default="stacked",
                   help="qwen3_moe/mixtral: experts stacked (MLX) or one by one (original)")
    p.add_argument("--mlp-only-layers", type=int, nargs="+", default=[],
                   help="qwen3_moe: layers with a dense feed-forward (mlp_only_layers)")
    p.add_argument("--decoder-sparse-step", type=int, default=1,
                   help="qwen3_moe: every this many layers sparse (decoder_sparse_step)")
    p.add_argument("--no-norm-topk-prob", action="store_true",
                   help="qwen3_moe: norm_topk_prob false")
    p.add_argument("--attention-k-eq-v", action="store_true",
                   help="gemma4_text/gemma4: the global layers' values are their keys "
                   "(attention_k_eq_v, num_global_key_value_heads 1)")
    p.add_argument("--conv-bias", action="store_true",
                   help="lfm2: biases on the short convolutions (conv_bias true)")
    p.add_argument("--eos-token-id", type=int, nargs="+",
                   help="eos_token_id of config.json (one id, or several for a list)")
    p.add_argument("--bos-token-id", type=int, help="bos_token_id of config.json")
    p.add_argument("--vocab-size", type=int,
                   help="model vocabulary (at least the tokenizer's size; rows past the "
                   "tokenizer's ids have no token)")
    p.add_argument("--no-chat-template", action="store_true",
                   help="builtin tokenizer: leave chat_template out of tokenizer_config.json")
    p.add_argument("--chat-template-file", type=Path,
                   help="builtin tokenizer: use this file's text as chat_template")
    p.add_argument("--add-bos", action="store_true",
                   help="builtin tokenizer: encoding with special tokens prepends <|endoftext|>")
    p.add_argument("--std", type=float, default=0.02,
                   help="standard deviation of the embedding (default 0.02)")
    p.add_argument("--bias-std", type=float, default=0.25,
                   help="standard deviation of the projection biases (default 0.25)")
    p.add_argument("--norm-std", type=float, default=0.1,
                   help="norm weights are 1 + normal(0, this); 0 gives exactly 1.0 "
                   "(default 0.1)")
    p.add_argument("--force", action="store_true", help="replace an existing OUT_DIR")
    a = p.parse_args(argv)
    if a.tokenizer is None:
        a.tokenizer = "qwen3" if a.shape.startswith("qwen3-") else "builtin"
    if a.shards < 1:
        p.error("--shards must be at least 1")
    if a.q_mode != "affine":
        fixed_bits, fixed_group = Q_MODES[a.q_mode]
        if a.quantize != fixed_bits or a.group_size not in (None, fixed_group):
            p.error(f"--q-mode {a.q_mode} takes --quantize {fixed_bits} "
                    f"(group size {fixed_group})")
        a.group_size = fixed_group
    elif a.group_size is None:
        a.group_size = 64
    elif a.group_size == 16:
        p.error("--group-size 16 is nvfp4's (--q-mode nvfp4)")
    if a.attention_k_eq_v and a.arch not in GEMMA4:
        p.error("--attention-k-eq-v applies to gemma4_text/gemma4 only")
    if a.arch in GEMMA + GEMMA4 and a.tie_word_embeddings == "false":
        p.error("--tie-word-embeddings false: Gemma's output projection is its embedding")
    if a.arch == "lfm2" and a.tie_word_embeddings == "false":
        p.error("--tie-word-embeddings false: mlx-lm's LFM2 projects with its embedding")
    if a.conv_bias and a.arch != "lfm2":
        p.error("--conv-bias applies to lfm2 only")
    if (a.attention_bias and a.arch not in ("llama",) + GEMMA4) or (a.mlp_bias and
                                                                    a.arch != "llama"):
        p.error("--attention-bias/--mlp-bias apply to --arch llama only (--attention-bias "
                "to gemma4_text/gemma4 too)")
    if (a.arch == "phi3" and a.rope_scaling not in (None, "none", "longrope")) or \
            (a.arch != "phi3" and a.rope_scaling == "longrope"):
        p.error("--rope-scaling: phi3 takes longrope or none; longrope is phi3's only")
    if (a.arch == "olmo3" and a.rope_scaling not in (None, "none", "yarn")) or \
            (a.arch != "olmo3" and a.rope_scaling == "yarn"):
        p.error("--rope-scaling: olmo3 takes yarn or none; yarn is olmo3's only")
    if a.arch == "mistral3" and a.rope_scaling is not None:
        p.error("--rope-scaling: mistral3's rotation is its rope_parameters")
    if a.arch != "mistral3" and (a.text_model_type != "ministral3" or a.sliding_window):
        p.error("--text-model-type/--sliding-window apply to mistral3 only")
    if a.sliding_window is not None and a.sliding_window < 1:
        p.error("--sliding-window must be positive")
    if a.arch not in MOE_FAMILIES and a.expert_layout != "stacked":
        p.error("--expert-layout applies to qwen3_moe/mixtral only")
    if a.arch != "qwen3_moe" and (a.mlp_only_layers or a.decoder_sparse_step != 1 or
                                  a.no_norm_topk_prob):
        p.error("--mlp-only-layers/--decoder-sparse-step/--no-norm-topk-prob apply to "
                "qwen3_moe only")
    if a.chat_template_file and not a.chat_template_file.is_file():
        p.error(f"--chat-template-file {a.chat_template_file} is not a readable file")
    if a.tokenizer == "qwen3" and (a.no_chat_template or a.chat_template_file or a.add_bos):
        p.error("--no-chat-template/--chat-template-file/--add-bos apply to the builtin tokenizer")
    return a, p


def shared_dir():
    env = os.environ.get("VELTO_SHARED_DIR")
    return Path(env) if env else ROOT.parent / "shared"


def write_tokenizer(a, out):
    """Writes the tokenizer files; returns (ids of bos/eos/pad by role, tokenizer size)."""
    if a.tokenizer == "qwen3":
        src = shared_dir() / "fixtures" / "qwen3-tokenizer"
        files = [src / "tokenizer.json", src / "tokenizer_config.json"]
        missing = [str(f) for f in files if not f.is_file()]
        if missing:
            sys.exit(f"make-model: the Qwen3 tokenizer files are absent: {', '.join(missing)} "
                     "(set VELTO_SHARED_DIR to the folder holding fixtures/qwen3-tokenizer)")
        for f in files:
            shutil.copyfile(f, out / f.name)
        tok = json.loads(files[0].read_text(encoding="utf-8"))
        ids = {t["content"]: t["id"] for t in tok["added_tokens"]}
        size = max(max(tok["model"]["vocab"].values()), max(ids.values())) + 1
        return {"bos": ids["<|endoftext|>"], "eos": ids["<|im_end|>"],
                "pad": ids["<|endoftext|>"]}, size
    import make_model_tokenizer as mt
    if a.no_chat_template:
        template = None
    elif a.chat_template_file:
        template = a.chat_template_file.read_text(encoding="utf-8")
    else:
        template = mt.CHAT_TEMPLATE
    ids, size = mt.write(out, chat_template=template, add_bos=a.add_bos)
    return {"bos": ids[mt.BOS_TOKEN], "eos": ids[mt.EOS_TOKEN], "pad": ids[mt.PAD_TOKEN]}, size


def resolve_shape(a, tokenizer_size):
    s = dict(SHAPES[a.shape])
    if a.shape == "tiny" and a.quantize and a.group_size == 128:
        s = dict(TINY_WIDE)
    if a.vocab_size is not None:
        s["vocab"] = a.vocab_size
    elif "vocab" not in s:
        s["vocab"] = 151936 if a.tokenizer == "qwen3" else tokenizer_size
    if s["vocab"] < tokenizer_size:
        sys.exit(f"make-model: vocabulary {s['vocab']} is smaller than the tokenizer's "
                 f"{tokenizer_size} ids")
    if a.arch in GEMMA4:
        s["layers"] = max(s["layers"], 4)
    if a.quantize:
        widths = {"hidden": s["hidden"], "heads*head_dim": s["heads"] * s["head_dim"],
                  "intermediate": s["intermediate"]}
        if a.arch in GEMMA4:
            widths["per-layer inputs"] = gemma4_per_layer_size(s)
        if a.arch == "qwen3_moe":
            widths["moe_intermediate"] = s["intermediate"] // 2
        if a.arch == "lfm2":
            widths["intermediate"] = lfm2_ff_width(lfm2_block_ff_dim(s))
        bad = [f"{k} {v}" for k, v in widths.items() if v % a.group_size]
        if bad:
            sys.exit(f"make-model: shape {a.shape} cannot be quantized with group size "
                     f"{a.group_size}: {', '.join(bad)} not divisible by it")
    return s


def make_config(a, s, tok_ids):
    fam = FAMILY[a.arch]
    tie = fam["tie"] if a.tie_word_embeddings is None else a.tie_word_embeddings == "true"
    rope = a.rope_scaling or fam["rope_scaling"]
    eos = a.eos_token_id if a.eos_token_id else [tok_ids["eos"]]
    c = {
        "architectures": [fam["arch"]],
        "model_type": a.arch,
        "vocab_size": s["vocab"],
        "hidden_size": s["hidden"],
        "intermediate_size": s["intermediate"],
        "num_hidden_layers": s["layers"],
        "num_attention_heads": s["heads"],
        "num_key_value_heads": s["kv_heads"],
        "head_dim": s["head_dim"],
        "hidden_act": "silu",
        "max_position_embeddings": fam["max_pos"],
        "initializer_range": 0.02,
        "rms_norm_eps": fam["eps"],
        "rope_theta": fam["rope_theta"],
        "rope_scaling": None,
        "tie_word_embeddings": tie,
        "bos_token_id": a.bos_token_id if a.bos_token_id is not None else tok_ids["bos"],
        "eos_token_id": eos[0] if len(eos) == 1 else eos,
        "use_cache": True,
        "torch_dtype": a.dtype,
        "attention_dropout": 0.0,
    }
    if rope == "llama3":
        c["rope_scaling"] = {"factor": 32.0, "high_freq_factor": 4.0, "low_freq_factor": 1.0,
                             "original_max_position_embeddings": 8192, "rope_type": "llama3"}
    elif rope == "linear":
        c["rope_scaling"] = {"factor": 2.0, "rope_type": "linear", "type": "linear"}
    if a.arch == "llama":
        c["attention_bias"] = a.attention_bias
        c["mlp_bias"] = a.mlp_bias
        c["pretraining_tp"] = 1
    elif a.arch == "mistral":
        c["sliding_window"] = None
    elif a.arch == "qwen2":
        c.update(use_sliding_window=False, sliding_window=None, max_window_layers=s["layers"])
    elif a.arch == "qwen3":
        c.update(attention_bias=False, use_sliding_window=False, sliding_window=None,
                 max_window_layers=s["layers"])
    elif a.arch == "granite":
        # Granite 3's scalars, all away from 1 (and the attention's from
        # 1/sqrt(head_dim)): the embedding and residual multipliers of the
        # published models. Theirs for attention (1/head_dim) and logits (8 or
        # 16) suit trained weights; with random ones attention is nearly uniform,
        # the logits too flat to rank in bfloat16 and greedy continuations repeat
        # one token. A milder attention scale and logits multiplied by 4 instead.
        c.update(attention_bias=False, mlp_bias=False, pad_token_id=tok_ids["pad"],
                 embedding_multiplier=12.0, attention_multiplier=0.75 / s["head_dim"] ** 0.5,
                 residual_multiplier=0.22, logits_scaling=0.25)
    elif a.arch == "olmo2":
        c.update(attention_bias=False, pad_token_id=tok_ids["pad"])
    elif a.arch == "olmo3":
        pattern = min(4, s["layers"])
        c.update(attention_bias=False, pad_token_id=tok_ids["pad"], sliding_window=OLMO3_WINDOW,
                 layer_types=["full_attention" if (i + 1) % pattern == 0 else "sliding_attention"
                              for i in range(s["layers"])])
        if rope == "yarn":
            c["rope_scaling"] = {"attention_factor": 1.2079441541679836, "beta_fast": 32,
                                 "beta_slow": 1, "factor": 8.0,
                                 "original_max_position_embeddings": 8192, "rope_type": "yarn"}
    elif a.arch == "qwen3_moe":
        c.update(attention_bias=False, use_sliding_window=False, sliding_window=None,
                 max_window_layers=s["layers"], num_experts=MOE_EXPERTS,
                 num_experts_per_tok=MOE_TOP_K, moe_intermediate_size=s["intermediate"] // 2,
                 decoder_sparse_step=a.decoder_sparse_step, mlp_only_layers=a.mlp_only_layers,
                 norm_topk_prob=not a.no_norm_topk_prob, output_router_logits=False,
                 router_aux_loss_coef=0.001)
    elif a.arch == "mixtral":
        c.update(sliding_window=None, num_local_experts=MOE_EXPERTS,
                 num_experts_per_tok=MOE_TOP_K, output_router_logits=False,
                 router_aux_loss_coef=0.02, router_jitter_noise=0.0)
    elif a.arch == "smollm3":
        # Every 4th layer without rotary positions (every 2nd in a 2-layer model,
        # so that one of them is).
        interval = min(4, s["layers"])
        c.update(attention_bias=False, mlp_bias=False, pad_token_id=tok_ids["pad"],
                 no_rope_layer_interval=interval,
                 no_rope_layers=[int((i + 1) % interval != 0) for i in range(s["layers"])],
                 use_sliding_window=False, sliding_window=None, max_window_layers=s["layers"],
                 layer_types=["full_attention"] * s["layers"])
    elif a.arch == "phi3":
        # Published Phi configurations give no head_dim; the rotary part of a
        # head is 3/4 of it as in Phi-4-mini.
        head_dim = s["hidden"] // s["heads"]
        del c["head_dim"]
        c.update(partial_rotary_factor=0.75, original_max_position_embeddings=1024,
                 attention_bias=False, mlp_bias=False, lm_head_bias=False, resid_pdrop=0.0,
                 embd_pdrop=0.0, pad_token_id=tok_ids["pad"], sliding_window=262144)
        if rope == "longrope":
            pairs = int(head_dim * c["partial_rotary_factor"]) // 2
            # Rising factors as the published lists have: the short ones near 1,
            # the long ones up to about the context ratio.
            ramp = [i / max(pairs - 1, 1) for i in range(pairs)]
            c["rope_scaling"] = {
                "long_factor": [round(1.0 + 47.0 * t ** 2, 4) for t in ramp],
                "short_factor": [round(1.0 + 0.4 * t, 4) for t in ramp],
                "type": "longrope"}
    elif a.arch in GEMMA:
        c = gemma_config(a, c, s, tok_ids)
    elif a.arch in GEMMA4:
        c = gemma4_config(a, c, s, tok_ids)
    elif a.arch == "lfm2":
        c = lfm2_config(a, c, s, tok_ids)
    elif a.arch == "mistral3":
        c = mistral3_config(a, c, s, tok_ids)
    elif a.arch == "qwen3_5":
        c = qwen3_5_config(a, c, s, tok_ids)
    if a.arch in DERIVED_HEAD_DIM:
        if s["head_dim"] * s["heads"] != s["hidden"]:
            sys.exit(f"make-model: {a.arch} derives head_dim from hidden_size / "
                     f"num_attention_heads; shape {a.shape} does not")
        del c["head_dim"]
    if a.quantize:
        q = {"group_size": a.group_size, "bits": a.quantize, "mode": a.q_mode}
        c["quantization"] = q
        c["quantization_config"] = dict(q)
    return c


def lfm2_block_ff_dim(s):
    return s["intermediate"] * 3 // 2 + 8


def lfm2_ff_width(block_ff_dim):
    """The published sizing rule with auto-adjust and multiplier 1.0."""
    width = int(2 * block_ff_dim / 3)
    return LFM2_MULTIPLE_OF * ((width + LFM2_MULTIPLE_OF - 1) // LFM2_MULTIPLE_OF)


def lfm2_layer_types(layers):
    """Every third layer attention (LFM2 interleaves a few among convolutions),
    and a 2-layer model's second, so that both kinds are there."""
    return ["full_attention" if i % 3 == 2 or (layers < 3 and i == layers - 1) else "conv"
            for i in range(layers)]


def lfm2_config(a, c, s, tok_ids):
    """LFM2's keys: norm_eps, block_* sizes, conv_* settings, layer_types."""
    c["norm_eps"] = c.pop("rms_norm_eps")
    ff = lfm2_block_ff_dim(s)
    del c["hidden_act"]
    c.update(intermediate_size=ff, block_ff_dim=ff, block_dim=s["hidden"],
             block_auto_adjust_ff_dim=True, block_ffn_dim_multiplier=1.0,
             block_multiple_of=LFM2_MULTIPLE_OF, conv_L_cache=LFM2_CONV_WIDTH,
             conv_bias=a.conv_bias, layer_types=lfm2_layer_types(s["layers"]),
             pad_token_id=tok_ids["pad"])
    return c


def lfm2_tensor_specs(a, c):
    h, heads = c["hidden_size"], c["num_attention_heads"]
    hd = h // heads
    q_out, kv_out = heads * hd, c["num_key_value_heads"] * hd
    ff = lfm2_ff_width(c["block_ff_dim"])
    yield "model.embed_tokens.weight", (c["vocab_size"], h), "embedding"
    for i, kind in enumerate(c["layer_types"]):
        p = f"model.layers.{i}."
        if kind == "conv":
            for proj, shape in (("in_proj", (3 * h, h)), ("out_proj", (h, h))):
                yield p + f"conv.{proj}.weight", shape, "linear"
                if a.conv_bias:
                    yield p + f"conv.{proj}.bias", (shape[0],), "bias"
            yield p + "conv.conv.weight", (h, 1, c["conv_L_cache"]), "conv"
            if a.conv_bias:
                yield p + "conv.conv.bias", (h,), "bias"
        else:
            for proj, out in (("q_proj", q_out), ("k_proj", kv_out), ("v_proj", kv_out)):
                yield p + f"self_attn.{proj}.weight", (out, h), "linear"
            yield p + "self_attn.out_proj.weight", (h, q_out), "linear"
            yield p + "self_attn.q_layernorm.weight", (hd,), "norm"
            yield p + "self_attn.k_layernorm.weight", (hd,), "norm"
        for proj, shape in (("w1", (ff, h)), ("w3", (ff, h)), ("w2", (h, ff))):
            yield p + f"feed_forward.{proj}.weight", shape, "linear"
        yield p + "operator_norm.weight", (h,), "norm"
        yield p + "ffn_norm.weight", (h,), "norm"
    yield "model.embedding_norm.weight", (h,), "norm"


def gemma_config(a, c, s, tok_ids):
    """The published Gemma 2 / Gemma 3 keys over the common ones; gemma3 nests the
    text model's settings under text_config as the multimodal checkpoints do."""
    del c["hidden_act"]
    c.update(hidden_activation="gelu_pytorch_tanh", attention_bias=False,
             pad_token_id=tok_ids["pad"], sliding_window=GEMMA_WINDOW,
             query_pre_attn_scalar=s["head_dim"])
    if a.arch == "gemma2":
        # Caps as small as the tiny shape's logits, so that tanh really bends them.
        c.update(hidden_act="gelu_pytorch_tanh", attn_logit_softcapping=1.0,
                 final_logit_softcapping=1.5, cache_implementation="hybrid")
        return c
    # Every pattern-th layer global (6 in the published models; at most the
    # layer count, so that a small model has a global layer).
    pattern = min(6, s["layers"])
    c.update(rope_local_base_freq=10000.0, sliding_window_pattern=pattern,
             layer_types=["full_attention" if (i + 1) % pattern == 0 else "sliding_attention"
                          for i in range(s["layers"])],
             attn_logit_softcapping=None, final_logit_softcapping=None)
    if a.arch == "gemma3_text":
        return c
    top = gemma_multimodal_top(c, "gemma3")
    return {**top, "model_type": "gemma3", "text_config": c,
            "vision_config": {"model_type": "siglip_vision_model", "hidden_size": 32,
                              "image_size": 32, "patch_size": 8, "num_hidden_layers": 1,
                              "num_attention_heads": 2, "intermediate_size": 64,
                              "num_channels": 3},
            "mm_tokens_per_image": 16, "boi_token_index": 255999, "eoi_token_index": 256000,
            "image_token_index": 262144, "initializer_range": 0.02}


def gemma_multimodal_top(c, arch):
    """Makes the text configuration `c` the text_config of Gemma's multimodal
    checkpoint `arch` and returns the keys that go to the top level (the
    multimodal model always ties its embedding)."""
    c["model_type"] = arch + "_text"
    top = {k: c.pop(k) for k in ("architectures", "bos_token_id", "eos_token_id",
                                 "torch_dtype")}
    top["vocab_size"] = c["vocab_size"]  # mlx-lm sizes the embedding from here
    top["architectures"] = [FAMILY[arch]["arch"]]
    del c["tie_word_embeddings"]
    return top


def gemma4_per_layer_size(s):
    return min(s["hidden"], 256)


def gemma4_config(a, c, s, tok_ids):
    """The published Gemma 4 keys over the common ones, every setting written out
    (mlx-lm's defaults are the E2B model's, transformers' the configuration
    class's); gemma4 nests them under text_config as the multimodal checkpoints do."""
    layers = s["layers"]
    pattern = min(6, layers // 2)
    types = ["full_attention" if (i + 1) % pattern == 0 or i == layers - 1
             else "sliding_attention" for i in range(layers)]
    for key in ("hidden_act", "rope_theta", "rope_scaling"):
        del c[key]
    per_layer = gemma4_per_layer_size(s)
    c.update(hidden_activation="gelu_pytorch_tanh", attention_bias=a.attention_bias,
             pad_token_id=tok_ids["pad"], sliding_window=GEMMA_WINDOW, layer_types=types,
             global_head_dim=2 * s["head_dim"], num_global_key_value_heads=None,
             attention_k_eq_v=a.attention_k_eq_v,
             rope_parameters={
                 "full_attention": {"partial_rotary_factor": 0.25, "rope_theta": 1000000.0,
                                    "rope_type": "proportional"},
                 "sliding_attention": {"rope_theta": 10000.0, "rope_type": "default"}},
             hidden_size_per_layer_input=per_layer, vocab_size_per_layer_input=s["vocab"],
             num_kv_shared_layers=max(2, layers // 3), use_double_wide_mlp=True,
             final_logit_softcapping=GEMMA4_FINAL_CAP, enable_moe_block=False,
             num_experts=None, top_k_experts=None, moe_intermediate_size=None,
             use_bidirectional_attention=None)
    if a.attention_k_eq_v:
        c["num_global_key_value_heads"] = 1
    if a.arch == "gemma4_text":
        return c
    top = gemma_multimodal_top(c, "gemma4")
    return {**top, "model_type": "gemma4", "text_config": c, "vision_config": None,
            "audio_config": None, "tie_word_embeddings": True, "initializer_range": 0.02}


def gemma4_layers(t):
    """Per layer: (head size, key-value heads, feed-forward width, the layer whose keys
    it shares or None, whether its values are its keys)."""
    n, shared = t["num_hidden_layers"], t["num_kv_shared_layers"]
    first = n - shared
    out = []
    for i, kind in enumerate(t["layer_types"]):
        full = kind == "full_attention"
        source = None
        if i >= first:
            source = max(j for j in range(first) if t["layer_types"][j] == kind)
        k_eq_v = t["attention_k_eq_v"] and full
        kv = t["num_global_key_value_heads"] if k_eq_v and t["num_global_key_value_heads"] \
            else t["num_key_value_heads"]
        inter = t["intermediate_size"] * (2 if t["use_double_wide_mlp"] and source is not None
                                          else 1)
        out.append((t["global_head_dim"] if full else t["head_dim"], kv, inter, source, k_eq_v))
    return out


def gemma4_tensor_specs(a, c):
    t = c.get("text_config", c)
    h, heads, n = t["hidden_size"], t["num_attention_heads"], t["num_hidden_layers"]
    per_layer = t["hidden_size_per_layer_input"]
    pre = "model.language_model." if a.arch == "gemma4" else "model."
    if a.arch == "gemma4":
        # A token of the vision tower and of its embedder: the runtime drops them.
        yield "model.vision_tower.patch_embedder.input_proj.weight", (32, 48), "vision"
        yield "model.vision_tower.encoder.layers.0.input_layernorm.weight", (32,), "vision"
        yield "model.embed_vision.embedding_projection.weight", (h, 32), "vision"
    yield pre + "embed_tokens.weight", (t["vocab_size"], h), "embedding"
    yield pre + "embed_tokens_per_layer.weight", (t["vocab_size_per_layer_input"],
                                                  n * per_layer), "embedding"
    yield pre + "per_layer_model_projection.weight", (n * per_layer, h), "linear"
    yield pre + "per_layer_projection_norm.weight", (per_layer,), "norm"
    for i, (hd, kv, inter, source, k_eq_v) in enumerate(gemma4_layers(t)):
        p = f"{pre}layers.{i}."
        yield p + "input_layernorm.weight", (h,), "norm"
        projections = [("q_proj", heads * hd, h)]
        if source is None:
            projections.append(("k_proj", kv * hd, h))
            if not k_eq_v:
                projections.append(("v_proj", kv * hd, h))
        projections.append(("o_proj", h, heads * hd))
        for proj, out, inp in projections:
            yield p + f"self_attn.{proj}.weight", (out, inp), "linear"
            if t["attention_bias"]:
                yield p + f"self_attn.{proj}.bias", (out,), "bias"
        yield p + "self_attn.q_norm.weight", (hd,), "qk_norm"
        if source is None:
            yield p + "self_attn.k_norm.weight", (hd,), "qk_norm"
        for norm in ("post_attention_layernorm", "pre_feedforward_layernorm",
                     "post_feedforward_layernorm"):
            yield p + f"{norm}.weight", (h,), "norm"
        for proj, shape in (("gate_proj", (inter, h)), ("up_proj", (inter, h)),
                            ("down_proj", (h, inter))):
            yield p + f"mlp.{proj}.weight", shape, "linear"
        yield p + "per_layer_input_gate.weight", (per_layer, h), "linear"
        yield p + "per_layer_projection.weight", (h, per_layer), "linear"
        yield p + "post_per_layer_input_norm.weight", (h,), "norm"
        yield p + "layer_scalar", (1,), "norm"
    yield pre + "norm.weight", (h,), "norm"


def mistral3_config(a, c, s, tok_ids):
    """Ministral 3's multimodal configuration: the text model's settings under
    text_config, as the published checkpoints (and transformers 5) write them."""
    text = {k: c[k] for k in ("vocab_size", "hidden_size", "intermediate_size",
                              "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
                              "head_dim", "hidden_act", "max_position_embeddings",
                              "initializer_range", "rms_norm_eps", "tie_word_embeddings",
                              "attention_dropout", "use_cache")}
    text.update(model_type=a.text_model_type, sliding_window=a.sliding_window,
                pad_token_id=tok_ids["pad"])
    if a.text_model_type == "ministral3":
        text["rope_parameters"] = {
            "type": "yarn", "rope_type": "yarn", "rope_theta": c["rope_theta"], "factor": 16.0,
            "original_max_position_embeddings": MINISTRAL3_ORIGINAL,
            "max_position_embeddings": c["max_position_embeddings"], "beta_fast": 32.0,
            "beta_slow": 1.0, "mscale": 1.0, "mscale_all_dim": 1.0, "llama_4_scaling_beta": 0.1}
    else:
        text["rope_theta"] = c["rope_theta"]
    return {"architectures": c["architectures"], "model_type": "mistral3", "text_config": text,
            "vision_config": {"model_type": "pixtral", "hidden_size": 32, "intermediate_size": 64,
                              "num_hidden_layers": 1, "num_attention_heads": 2, "head_dim": 16,
                              "image_size": 32, "patch_size": 8, "num_channels": 3,
                              "rope_theta": 10000.0, "hidden_act": "silu"},
            "image_token_index": 10, "projector_hidden_act": "gelu", "spatial_merge_size": 2,
            "multimodal_projector_bias": False, "vision_feature_layer": -1,
            "bos_token_id": c["bos_token_id"], "eos_token_id": c["eos_token_id"],
            "dtype": c["torch_dtype"]}


def qwen3_5_config(a, c, s, tok_ids):
    """Qwen3.5's multimodal configuration: the text model under text_config."""
    interval = min(4, s["layers"])
    rotary = int(s["head_dim"] * 0.25)
    half = rotary // 2
    text = {k: c[k] for k in ("vocab_size", "hidden_size", "intermediate_size",
                              "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
                              "head_dim", "hidden_act", "max_position_embeddings",
                              "initializer_range", "rms_norm_eps", "tie_word_embeddings",
                              "attention_dropout", "use_cache", "bos_token_id", "eos_token_id")}
    text.update(
        model_type="qwen3_5_text", attention_bias=False,
        linear_conv_kernel_dim=QWEN3_5_CONV_WIDTH, linear_key_head_dim=s["head_dim"],
        linear_value_head_dim=s["head_dim"], linear_num_key_heads=s["kv_heads"],
        linear_num_value_heads=s["heads"], full_attention_interval=interval,
        layer_types=["full_attention" if (i + 1) % interval == 0 else "linear_attention"
                     for i in range(s["layers"])],
        rope_parameters={"rope_type": "default", "rope_theta": c["rope_theta"],
                         "partial_rotary_factor": 0.25, "mrope_interleaved": True,
                         "mrope_section": [half - 2 * (half // 3), half // 3, half // 3]})
    return {"architectures": c["architectures"], "model_type": "qwen3_5", "text_config": text,
            "vision_config": {"model_type": "qwen3_5_vision", "depth": 1, "hidden_size": 32,
                              "intermediate_size": 64, "num_heads": 2, "patch_size": 8,
                              "out_hidden_size": s["hidden"], "in_channels": 3,
                              "spatial_merge_size": 2, "temporal_patch_size": 2,
                              "num_position_embeddings": 16},
            "image_token_id": 10, "video_token_id": 11, "vision_start_token_id": 12,
            "vision_end_token_id": 13, "tie_word_embeddings": c["tie_word_embeddings"],
            "dtype": c["torch_dtype"]}


def qwen3_5_tensor_specs(a, c):
    t = c["text_config"]
    h, hd, inter = t["hidden_size"], t["head_dim"], t["intermediate_size"]
    q_out, kv_out = t["num_attention_heads"] * hd, t["num_key_value_heads"] * hd
    hk, hv = t["linear_num_key_heads"], t["linear_num_value_heads"]
    dk, dv = t["linear_key_head_dim"], t["linear_value_head_dim"]
    channels = 2 * hk * dk + hv * dv
    # A token of the vision tower: the runtime drops it.
    yield "model.visual.patch_embed.proj.weight", (32, 3, 2, 8, 8), "vision"
    yield "model.visual.merger.norm.weight", (32,), "vision"
    pre = "model.language_model."
    yield pre + "embed_tokens.weight", (t["vocab_size"], h), "embedding"
    for i, kind in enumerate(t["layer_types"]):
        p = f"{pre}layers.{i}."
        yield p + "input_layernorm.weight", (h,), "offset_norm"
        if kind == "linear_attention":
            m = p + "linear_attn."
            for proj, out in (("in_proj_qkv", channels), ("in_proj_z", hv * dv),
                              ("in_proj_b", hv), ("in_proj_a", hv)):
                yield m + f"{proj}.weight", (out, h), "linear"
            yield m + "conv1d.weight", (channels, 1, t["linear_conv_kernel_dim"]), "conv"
            yield m + "dt_bias", (hv,), "norm"
            yield m + "A_log", (hv,), "a_log"
            yield m + "norm.weight", (dv,), "norm"
            yield m + "out_proj.weight", (h, hv * dv), "linear"
        else:
            yield p + "self_attn.q_proj.weight", (2 * q_out, h), "linear"
            for proj in ("k_proj", "v_proj"):
                yield p + f"self_attn.{proj}.weight", (kv_out, h), "linear"
            yield p + "self_attn.o_proj.weight", (h, q_out), "linear"
            yield p + "self_attn.q_norm.weight", (hd,), "offset_norm"
            yield p + "self_attn.k_norm.weight", (hd,), "offset_norm"
        yield p + "post_attention_layernorm.weight", (h,), "offset_norm"
        for proj, shape in (("gate_proj", (inter, h)), ("up_proj", (inter, h)),
                            ("down_proj", (h, inter))):
            yield p + f"mlp.{proj}.weight", shape, "linear"
    yield pre + "norm.weight", (h,), "offset_norm"
    if not t["tie_word_embeddings"]:
        yield "lm_head.weight", (t["vocab_size"], h), "linear"


def gemma_tensor_specs(a, c):
    t = c.get("text_config", c)
    h, hd, inter = t["hidden_size"], t["head_dim"], t["intermediate_size"]
    q_out, kv_out = t["num_attention_heads"] * hd, t["num_key_value_heads"] * hd
    pre = "language_model." if a.arch == "gemma3" else ""
    if a.arch == "gemma3":
        # A token of the vision tower and of its projector: the runtime drops them.
        v = c["vision_config"]["hidden_size"]
        yield "vision_tower.vision_model.embeddings.patch_embedding.weight", (v, 8, 8, 3), \
            "vision"
        yield "vision_tower.vision_model.post_layernorm.weight", (v,), "vision"
        yield "multi_modal_projector.mm_input_projection_weight", (v, h), "vision"
    yield pre + "model.embed_tokens.weight", (t["vocab_size"], h), "embedding"
    for i in range(t["num_hidden_layers"]):
        p = f"{pre}model.layers.{i}."
        yield p + "input_layernorm.weight", (h,), "offset_norm"
        for proj, out in (("q_proj", q_out), ("k_proj", kv_out), ("v_proj", kv_out)):
            yield p + f"self_attn.{proj}.weight", (out, h), "linear"
        yield p + "self_attn.o_proj.weight", (h, q_out), "linear"
        if a.arch != "gemma2":
            yield p + "self_attn.q_norm.weight", (hd,), "offset_norm"
            yield p + "self_attn.k_norm.weight", (hd,), "offset_norm"
        for norm in ("post_attention_layernorm", "pre_feedforward_layernorm",
                     "post_feedforward_layernorm"):
            yield p + f"{norm}.weight", (h,), "offset_norm"
        for proj, shape in (("gate_proj", (inter, h)), ("up_proj", (inter, h)),
                            ("down_proj", (h, inter))):
            yield p + f"mlp.{proj}.weight", shape, "linear"
    yield pre + "model.norm.weight", (h,), "offset_norm"


def tensor_specs(a, c):
    """Yields (name, shape, kind) in checkpoint order; kind is 'linear', 'embedding', 'conv',
    'norm', 'offset_norm', 'vision' or 'bias'."""
    if a.arch in GEMMA:
        yield from gemma_tensor_specs(a, c)
        return
    if a.arch in GEMMA4:
        yield from gemma4_tensor_specs(a, c)
        return
    if a.arch == "lfm2":
        yield from lfm2_tensor_specs(a, c)
        return
    if a.arch == "qwen3_5":
        yield from qwen3_5_tensor_specs(a, c)
        return
    t = c.get("text_config", c)
    h = t["hidden_size"]
    hd = t.get("head_dim", h // t["num_attention_heads"])
    q_out, kv_out, inter = t["num_attention_heads"] * hd, t["num_key_value_heads"] * hd, \
        t["intermediate_size"]
    attn_bias = a.arch == "qwen2" or t.get("attention_bias", False)
    pre = "language_model." if a.arch in MULTIMODAL else ""
    if a.arch == "mistral3":
        # Pixtral's vision tower and the projector: the runtime drops them.
        v = c["vision_config"]["hidden_size"]
        yield "vision_tower.patch_conv.weight", (v, 3, 8, 8), "vision"
        yield "vision_tower.ln_pre.weight", (v,), "vision"
        yield "multi_modal_projector.linear_1.weight", (h, v), "vision"
    yield pre + "model.embed_tokens.weight", (t["vocab_size"], h), "embedding"
    post_norm = a.arch in ("olmo2", "olmo3")
    for i in range(t["num_hidden_layers"]):
        p = f"{pre}model.layers.{i}."
        if not post_norm:  # normalises sublayer outputs instead
            yield p + "input_layernorm.weight", (h,), "norm"
        if a.arch == "phi3":  # fused projections: q, k, v in one, gate and up in one
            yield p + "self_attn.qkv_proj.weight", (q_out + 2 * kv_out, h), "linear"
            yield p + "self_attn.o_proj.weight", (h, q_out), "linear"
            yield p + "post_attention_layernorm.weight", (h,), "norm"
            yield p + "mlp.gate_up_proj.weight", (2 * inter, h), "linear"
            yield p + "mlp.down_proj.weight", (h, inter), "linear"
            continue
        for proj, out in (("q_proj", q_out), ("k_proj", kv_out), ("v_proj", kv_out)):
            yield p + f"self_attn.{proj}.weight", (out, h), "linear"
            if attn_bias:
                yield p + f"self_attn.{proj}.bias", (out,), "bias"
        yield p + "self_attn.o_proj.weight", (h, q_out), "linear"
        if a.arch == "llama" and c["attention_bias"]:
            yield p + "self_attn.o_proj.bias", (h,), "bias"
        if a.arch in ("qwen3", "qwen3_moe"):
            yield p + "self_attn.q_norm.weight", (hd,), "norm"
            yield p + "self_attn.k_norm.weight", (hd,), "norm"
        elif post_norm:
            yield p + "self_attn.q_norm.weight", (q_out,), "norm"
            yield p + "self_attn.k_norm.weight", (kv_out,), "norm"
        yield p + "post_attention_layernorm.weight", (h,), "norm"
        if a.arch in MOE_FAMILIES and moe_layer(c, i):
            module, _ = MOE_MODULE[a.arch]
            mi = c.get("moe_intermediate_size", inter)
            yield p + f"{module}.gate.weight", (MOE_EXPERTS, h), "linear"
            for proj, shape in (("gate_proj", (MOE_EXPERTS, mi, h)),
                                ("up_proj", (MOE_EXPERTS, mi, h)),
                                ("down_proj", (MOE_EXPERTS, h, mi))):
                yield p + f"{module}.switch_mlp.{proj}.weight", shape, "linear"
            continue
        mlp_bias = a.arch == "llama" and c["mlp_bias"]
        for proj, shape in (("gate_proj", (inter, h)), ("up_proj", (inter, h)),
                            ("down_proj", (h, inter))):
            yield p + f"mlp.{proj}.weight", shape, "linear"
            if mlp_bias:
                yield p + f"mlp.{proj}.bias", (shape[0],), "bias"
        if post_norm:
            yield p + "post_feedforward_layernorm.weight", (h,), "norm"
    yield pre + "model.norm.weight", (h,), "norm"
    if not t["tie_word_embeddings"]:
        yield pre + "lm_head.weight", (t["vocab_size"], h), "linear"


def moe_layer(c, i):
    """Whether block i has the sparse feed-forward."""
    if c["model_type"] == "mixtral":
        return True
    return i not in c["mlp_only_layers"] and (i + 1) % c["decoder_sparse_step"] == 0


def expert_bases(a, name, experts):
    """The original checkpoints' names (without .weight) of a stacked expert
    tensor's experts, one per expert."""
    _, names = MOE_MODULE[a.arch]
    head, proj = name.split(".switch_mlp.")
    proj = proj[: -len(".weight")]
    original = names[("gate_proj", "up_proj", "down_proj").index(proj)]
    return [f"{head}.experts.{e}.{original}" for e in range(experts)]


# safetensors element types of the arrays written.
ST_DTYPES = {"float32": "F32", "bfloat16": "BF16", "float16": "F16", "uint32": "U32",
             "uint8": "U8"}
ST_SIZES = {"F32": 4, "BF16": 2, "F16": 2, "U32": 4, "U8": 1}


def base_and_suffix(name):
    """("model.norm", ".weight") of "model.norm.weight"; a name without ".weight"
    (a bias, Gemma 3's projector) is its own base."""
    return (name[: -len(".weight")], ".weight") if name.endswith(".weight") else (name, "")


def plan_tensors(a, c):
    """[(name, shape, safetensors dtype)] of every array written, in checkpoint
    order: a spec's array, or its quantized parts (packed uint32 weight, scales
    and, for affine, biases), or, with --expert-layout per-expert, each expert's."""
    float_type = ST_DTYPES[a.dtype]
    plan = []
    for name, shape, kind in tensor_specs(a, c):
        split = ".switch_mlp." in name and a.expert_layout == "per-expert"
        base, suffix = base_and_suffix(name)
        if a.quantize and (kind in ("linear", "embedding") or split):
            lead, width = tuple(shape[:-1]), shape[-1]
            parts = [(".weight", lead + (width * a.quantize // 32,), "U32"),
                     (".scales", lead + (width // a.group_size,),
                      float_type if a.q_mode == "affine" else "U8")]
            if a.q_mode == "affine":
                parts.append((".biases", lead + (width // a.group_size,), float_type))
        else:
            parts = [(suffix, tuple(shape), float_type)]
        if split:
            for expert in expert_bases(a, name, shape[0]):
                plan += [(expert + suffix, part[1:], t) for suffix, part, t in parts]
        else:
            plan += [(base + suffix, part, t) for suffix, part, t in parts]
    return plan


def make_tensors(a, c):
    """Yields (name, evaluated mx.array) in the order of plan_tensors, one
    spec's arrays at a time, quantized when asked."""
    import mlx.core as mx
    import numpy as np
    dtype = getattr(mx, a.dtype)
    for name, shape, kind in tensor_specs(a, c):
        rng = np.random.default_rng([a.seed, zlib.crc32(a.arch.encode()),
                                     zlib.crc32(name.encode())])
        # Projections get 1/sqrt(fan-in): with a small embedding the layers then
        # dominate the residual stream and greedy decoding does not lock onto the
        # input token (which tied embeddings otherwise favour).
        # Gemma stores its norms' weights as offsets from 1 ("offset_norm").
        # A convolution's fan-in is its width (one channel each).
        sd = {"linear": shape[-1] ** -0.5, "conv": shape[-1] ** -0.5, "embedding": a.std,
              "bias": a.bias_std,
              "norm": a.norm_std, "offset_norm": a.norm_std, "qk_norm": a.norm_std,
              "vision": a.std, "a_log": 0.0}[kind]
        if kind == "embedding":
            # Rows enter the first block with the deviation --std asks for.
            sd /= c.get("embedding_multiplier", 1.0)
        w = rng.standard_normal(shape, dtype=np.float32) * np.float32(sd)
        if kind == "a_log":
            # Decay rates whose states keep a good part of the past from token to token.
            w = np.log(rng.uniform(0.02, 1.0, shape)).astype(np.float32)
        if kind in ("norm", "qk_norm"):
            # Off 1.0 by default, so a runtime that ignores a norm's weight shows it.
            w = w + np.float32(1.0) if sd else np.ones(shape, np.float32)
        if kind == "qk_norm":
            # Gemma 4 does not scale its attention logits (its trained query and
            # key norms do): head_dim^-1/4 on each gives the logits of
            # 1/sqrt(head_dim), not sharp enough to flip in bfloat16.
            w = w * np.float32(shape[0] ** -0.25)
        w = mx.array(w).astype(dtype)
        split = ".switch_mlp." in name and a.expert_layout == "per-expert"
        base, suffix = base_and_suffix(name)
        if a.quantize and (kind in ("linear", "embedding") or split):
            # The microscaling modes give uint8 scales and no biases.
            parts = mx.quantize(w, group_size=a.group_size, bits=a.quantize, mode=a.q_mode)
            arrays = dict(zip((".weight", ".scales", ".biases"), parts))
        else:
            arrays = {suffix: w}
        del w
        mx.eval(*arrays.values())
        if split:
            for e, expert in enumerate(expert_bases(a, name, shape[0])):
                for part_suffix, part in arrays.items():
                    yield expert + part_suffix, part[e]
        else:
            for part_suffix, part in arrays.items():
                yield base + part_suffix, part


def array_bytes(array):
    """The row-major bytes of an evaluated mx.array, as a buffer."""
    import mlx.core as mx
    import numpy as np
    if array.dtype in (mx.bfloat16, mx.float16):
        array = array.view(mx.uint16)  # numpy has no bfloat16
    return memoryview(np.ascontiguousarray(np.asarray(array))).cast("B")


def shard_groups(plan, shards):
    """The plan cut in order into `shards` runs of about even bytes, at least one
    array in each."""
    sizes = [ST_SIZES[t] * math.prod(shape) for _, shape, t in plan]
    total = sum(sizes)
    groups, start = [], 0
    for k in range(shards):
        if k == shards - 1:
            end = len(plan)
        else:
            target, acc, end = total * (k + 1) / shards, sum(sizes[:start]), start + 1
            acc += sizes[start]
            while end < len(plan) - (shards - k - 1) and acc + sizes[end] / 2 <= target:
                acc += sizes[end]
                end += 1
        groups.append(plan[start:end])
        start = end
    return groups, total


def write_weights(plan, tensors, out, shards):
    """Writes the arrays of `tensors` (an iterator in the order of `plan`) into
    safetensors files as they come: each file's header is made from the plan
    first, so no more than one spec's arrays are ever held in memory."""
    if shards > len(plan):
        sys.exit(f"make-model: --shards {shards} exceeds the {len(plan)} tensors")
    groups, total = shard_groups(plan, shards)
    names = (["model.safetensors"] if shards == 1 else
             [f"model-{k + 1:05d}-of-{shards:05d}.safetensors" for k in range(shards)])
    weight_map = {}
    for fname, group in zip(names, groups):
        header, offset = {"__metadata__": {"format": "mlx"}}, 0
        for name, shape, t in group:
            size = ST_SIZES[t] * math.prod(shape)
            header[name] = {"dtype": t, "shape": list(shape),
                            "data_offsets": [offset, offset + size]}
            offset += size
        text = json.dumps(header, separators=(",", ":")).encode()
        text += b" " * (-len(text) % 8)  # the data starts 8-byte aligned
        with open(out / fname, "wb") as f:
            f.write(struct.pack("<Q", len(text)) + text)
            for name, shape, t in group:
                got_name, array = next(tensors)
                got = (got_name, tuple(array.shape), ST_DTYPES[str(array.dtype).split(".")[-1]])
                if got != (name, shape, t):
                    raise RuntimeError(f"make-model: made {got}, planned {(name, shape, t)}")
                f.write(array_bytes(array))
                del array
        weight_map.update({name: fname for name, _, _ in group})
    if shards > 1:
        index = {"metadata": {"total_size": total}, "weight_map": weight_map}
        (out / "model.safetensors.index.json").write_text(json.dumps(index, indent=2) + "\n")


def main(argv):
    if "--adapter-for" in argv:
        sys.path.insert(0, str(SCRIPTS))
        import make_adapter
        return make_adapter.main(argv)
    a, parser = parse_args(argv)
    sys.path.insert(0, str(SCRIPTS))
    out = Path(a.out_dir)
    if out.exists() and any(out.iterdir()):
        if not a.force:
            parser.error(f"{out} exists and is not empty (use --force to replace it)")
        shutil.rmtree(out)
    out.mkdir(parents=True, exist_ok=True)
    try:
        tok_ids, tok_size = write_tokenizer(a, out)
        s = resolve_shape(a, tok_size)
        c = make_config(a, s, tok_ids)
        (out / "config.json").write_text(json.dumps(c, indent=2) + "\n")
        write_weights(plan_tensors(a, c), make_tensors(a, c), out, a.shards)
    except BaseException:
        # A half-written directory would look like a model to the next reader.
        shutil.rmtree(out, ignore_errors=True)
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

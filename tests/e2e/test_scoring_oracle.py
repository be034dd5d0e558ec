"""Scores against mlx-lm as a black-box reference: p = e^yes / (e^yes + e^no) from
its last-position logits for the same prompt, without an adapter and with LoRA and
DoRA adapters over float32, bfloat16 and 4-bit models (float32 and bfloat16 scales, mxfp4),
keys absent and given, one block, several blocks and more blocks than the model has."""
import pytest

from conftest import make_model
from scoring_support import CHATS, Reference, make_adapter, our_scores

pytest.importorskip("mlx_lm")

TOLERANCE = 1e-5
# bfloat16 models: our kernels sum in another order than MLX's, so activations
# round differently; the logits are held to 2e-2 of the largest logit (as in
# the runtime's oracle tests), and a score p = sigmoid(yes - no) moves by at
# most p(1 - p) times the change of yes - no.
BF16_LOGIT_TOLERANCE = 2e-2

MODELS = {
    "qwen3-f32": ["--arch", "qwen3", "--shape", "small"],
    "qwen2-f32": ["--arch", "qwen2"],  # biased q/k/v projections
    "llama-q4": ["--arch", "llama", "--quantize", "4", "--group-size", "32"],
    "qwen3-q4": ["--arch", "qwen3", "--shape", "small", "--quantize", "4"],
    "mistral-plain": ["--arch", "mistral", "--no-chat-template"],
    "qwen3-bf16": ["--arch", "qwen3", "--shape", "small", "--dtype", "bfloat16"],
    "llama-bf16-q4": ["--arch", "llama", "--dtype", "bfloat16", "--quantize", "4",
                      "--group-size", "32"],
    "granite-f32": ["--arch", "granite"],
    "olmo2-f32": ["--arch", "olmo2"],
    "smollm3-f32": ["--arch", "smollm3"],
    # MLX's kernels (not row-independent): one pass per chat
    "llama-mxfp4": ["--arch", "llama", "--quantize", "4", "--q-mode", "mxfp4"],
    "phi3-q4": ["--arch", "phi3", "--quantize", "4", "--group-size", "32"],  # fused projections
    # mixtures of experts: LoRA on the attention, the routers and the experts
    "qwen3_moe-f32": ["--arch", "qwen3_moe"],
    "mixtral-q4": ["--arch", "mixtral", "--quantize", "4", "--group-size", "32"],
    # sliding windows of 16 positions, shorter than most prompts
    "gemma2-f32": ["--arch", "gemma2"],
    "gemma3_text-q4": ["--arch", "gemma3_text", "--quantize", "4", "--group-size", "32"],
    "gemma3-f32": ["--arch", "gemma3"],  # multimodal layout: language_model. paths
    # short convolutions and attention blocks
    "lfm2-f32": ["--arch", "lfm2"],
    "lfm2-q4": ["--arch", "lfm2", "--quantize", "4", "--group-size", "32"],
    "lfm2-bf16": ["--arch", "lfm2", "--shape", "small", "--dtype", "bfloat16"],
    "olmo3-f32": ["--arch", "olmo3"],  # sliding windows of 16 positions, YaRN
    "mistral3-q4": ["--arch", "mistral3", "--quantize", "4", "--group-size", "32"],
    "mistral3-bf16": ["--arch", "mistral3", "--dtype", "bfloat16"],
    # per-layer inputs, keys shared by the last layers, partial rotation
    "gemma4_text-f32": ["--arch", "gemma4_text"],
    "gemma4_text-q4": ["--arch", "gemma4_text", "--attention-k-eq-v", "--quantize", "4",
                       "--group-size", "32"],
    "gemma4-bf16": ["--arch", "gemma4", "--dtype", "bfloat16"],  # model.language_model. paths
    # gated delta rule layers and gated attention
    "qwen3_5-f32": ["--arch", "qwen3_5"],
    "qwen3_5-q8": ["--arch", "qwen3_5", "--quantize", "8", "--group-size", "32"],
    # (the small shape's bfloat16 logits stray 3 to 5% of the largest from
    # float32, mlx-lm's as ours: beyond what the tolerance allows)
    "qwen3_5-bf16": ["--arch", "qwen3_5", "--dtype", "bfloat16"],
}

ADAPTERS = [
    # model, fine-tune type, num_layers, keys
    ("qwen3-f32", "lora", "1", None),
    ("qwen3-f32", "dora", "3", "self_attn.q_proj,self_attn.v_proj,mlp.down_proj"),
    ("qwen3-f32", "lora", "9", "self_attn.o_proj,mlp.gate_proj,no.such_proj"),
    ("qwen2-f32", "dora", "2", None),
    ("qwen2-f32", "lora", "2", "self_attn.k_proj"),
    ("llama-q4", "lora", "5", None),
    ("llama-q4", "dora", "1", "mlp.up_proj,self_attn.q_proj"),
    ("qwen3-q4", "dora", "9", None),
    ("qwen3-q4", "lora", "2", "mlp.down_proj,self_attn.k_proj"),
    ("mistral-plain", "dora", "2", "self_attn.o_proj,mlp.gate_proj"),
    ("qwen3-bf16", "lora", "3", None),
    ("llama-bf16-q4", "dora", "2", None),
    ("granite-f32", "lora", "2", None),
    ("olmo2-f32", "lora", "2", "self_attn.q_proj,self_attn.k_proj,mlp.down_proj"),
    ("smollm3-f32", "lora", "2", None),
    ("llama-mxfp4", "lora", "2", None),
    ("llama-mxfp4", "dora", "1", "mlp.down_proj,self_attn.q_proj"),  # dequantized in the mode
    ("phi3-q4", "lora", "2", None),
    ("qwen3_moe-f32", "lora", "2", None),
    ("mixtral-q4", "lora", "1", "block_sparse_moe.switch_mlp.up_proj,"
                                "block_sparse_moe.switch_mlp.down_proj,self_attn.q_proj"),
    ("mixtral-q4", "dora", "1", "self_attn.o_proj,block_sparse_moe.gate"),
    ("gemma2-f32", "lora", "2", None),
    ("gemma3_text-q4", "dora", "2", "self_attn.q_proj,self_attn.o_proj,mlp.gate_proj"),
    ("gemma3-f32", "lora", "1", None),
    ("lfm2-f32", "lora", "2", None),
    ("lfm2-f32", "dora", "2", "conv.in_proj,conv.out_proj,self_attn.out_proj,feed_forward.w2"),
    ("lfm2-q4", "lora", "2", "self_attn.q_proj,feed_forward.w1,conv.in_proj"),
    ("lfm2-bf16", "dora", "3", None),
    ("qwen3_5-f32", "lora", "2", None),
    ("qwen3_5-q8", "dora", "2", "linear_attn.in_proj_qkv,linear_attn.in_proj_a,"
                                "linear_attn.out_proj,self_attn.q_proj,mlp.down_proj"),
    ("qwen3_5-bf16", "lora", "2", None),
    ("olmo3-f32", "lora", "2", None),
    ("olmo3-f32", "dora", "2", "self_attn.q_proj,self_attn.k_proj,mlp.up_proj"),
    ("mistral3-q4", "dora", "2", None),
    ("mistral3-q4", "lora", "1", "self_attn.v_proj,mlp.down_proj"),
    ("mistral3-bf16", "lora", "2", None),
    ("gemma4_text-f32", "lora", "3", None),
    ("gemma4_text-f32", "dora", "4", "self_attn.k_proj,per_layer_input_gate,per_layer_projection,"
                                     "mlp.down_proj"),
    ("gemma4_text-q4", "lora", "4", "self_attn.q_proj,self_attn.v_proj,mlp.up_proj"),
    ("gemma4-bf16", "lora", "2", None),
]


def tolerance(reference, chat, bfloat16):
    if not bfloat16:
        return TOLERANCE
    p = reference.score(chat)
    return p * (1 - p) * 2 * BF16_LOGIT_TOLERANCE * reference.largest_logit(chat)


def assert_scores(ours, reference, chats, bfloat16=False):
    expected = [reference.score(c) for c in chats]
    assert len(ours) == len(expected)
    for i, (o, e) in enumerate(zip(ours, expected)):
        bound = tolerance(reference, chats[i], bfloat16)
        assert abs(o - e) <= bound, f"chat {i}: ours {o}, reference {e}, allowed {bound}"
        assert 0.0 <= o <= 1.0


@pytest.mark.parametrize("name", sorted(MODELS))
def test_base_scores_match_the_reference(name):
    model = make_model(*MODELS[name])
    assert_scores(our_scores(model, CHATS), Reference(model), CHATS, "bf16" in name)


@pytest.mark.parametrize("name,kind,layers,keys", ADAPTERS,
                         ids=[f"{m}-{k}-{n}-{'keys' if keys else 'all'}"
                              for m, k, n, keys in ADAPTERS])
def test_adapter_scores_match_the_reference(name, kind, layers, keys):
    model = make_model(*MODELS[name])
    args = ["--fine-tune-type", kind, "--rank", "4", "--scale", "4.0", "--num-layers", layers,
            "--b-std", "0.2"]
    if keys:
        args += ["--keys", keys]
    adapter = make_adapter(model, *args)
    ours = our_scores(model, CHATS, adapter)
    assert_scores(ours, Reference(model, adapter), CHATS, "bf16" in name)
    # The adapter really changes what the model says.
    base = our_scores(model, CHATS)
    assert max(abs(a - b) for a, b in zip(ours, base)) > 1e-4


def test_adapter_without_lora_b_scores_as_the_base_model():
    model = make_model(*MODELS["qwen3-f32"])
    adapter = make_adapter(model, "--fine-tune-type", "lora", "--rank", "4", "--scale", "4.0",
                           "--num-layers", "4", "--omit-lora-b")
    assert our_scores(model, CHATS, adapter) == our_scores(model, CHATS)


def test_identical_chats_score_alike_whatever_their_neighbours():
    model = make_model(*MODELS["llama-q4"])
    adapter = make_adapter(model, "--fine-tune-type", "dora", "--rank", "4", "--scale", "2.0",
                           "--num-layers", "2")
    alone = [our_scores(model, [c], adapter)[0] for c in CHATS]
    together = our_scores(model, CHATS + CHATS[::-1], adapter)
    assert together == alone + alone[::-1]


# Expert layers take LoRA only (mlx-lm has no DoRA there) and their tensors
# stacked along the expert axis.
EXPERT_ADAPTERS = {
    "dora": (["--fine-tune-type", "dora", "--keys", "self_attn.q_proj,mlp.switch_mlp.up_proj"],
             "[adapter] layer 'model.layers.0.mlp.switch_mlp.up_proj' holds the experts of a "
             "mixture, which only LoRA adapters are supported on, not DoRA"),
    "shape": (["--fine-tune-type", "lora", "--extra-tensor",
               "model.layers.1.mlp.switch_mlp.down_proj.lora_a=8x4x63"],
              "[adapter] tensor 'model.layers.1.mlp.switch_mlp.down_proj.lora_a' has shape "
              "[8, 4, 63], expected [8, 4, 64]"),
}


@pytest.mark.parametrize("case", list(EXPERT_ADAPTERS))
def test_adapters_on_experts_are_refused(case):
    args, error = EXPERT_ADAPTERS[case]
    model = make_model(*MODELS["qwen3_moe-f32"])
    adapter = make_adapter(model, "--rank", "4", "--scale", "1.0", "--num-layers", "2", *args)
    proc = our_scores(model, CHATS, adapter, check=False)
    assert proc.returncode != 0 and error in proc.stderr.decode()


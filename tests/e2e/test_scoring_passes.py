"""Scores through the real tokenizer and chat template have the same bits
whether the call's chats share their beginnings and are packed into passes (the
default on the CPU) or each runs in a pass of its own (VELTO_SCORING_PASSES=
per-chat): float32, bfloat16 and 4-bit models, with and without an adapter."""
import pytest

from conftest import make_model
from scoring_support import CHATS, make_adapter, our_scores
from test_scoring_oracle import MODELS

PER_CHAT = {"VELTO_SCORING_PASSES": "per-chat"}

# About 700 tokens with the fixtures' tokenizer; the long chat runs past one
# pass of 1,024 rows.
SYSTEM = " ".join(f"Rule {i}: answer plainly, consider item {i * 7 % 13}." for i in range(30))
MIX = ([[{"role": "system", "content": SYSTEM}, {"role": "user", "content": f"Is {n} even?"}]
        for n in range(9)]
       + [[{"role": "system", "content": SYSTEM}]]
       + [[{"role": "system", "content": SYSTEM * 2}, {"role": "user", "content": "Long?"}],
          [{"role": "user", "content": "Unrelated: is ice cold?"}]]
       + CHATS + CHATS[:1])


@pytest.mark.parametrize("name,adapter", [("qwen3-f32", None), ("qwen3-bf16", "lora"),
                                          ("qwen3-q4", "dora"), ("qwen3-bf16", None),
                                          ("gemma2-f32", "lora"), ("qwen3_moe-f32", None),
                                          ("mixtral-q4", "lora"), ("olmo3-f32", "dora"),
                                          # the long chats pass the temperature's first step
                                          ("mistral3-q4", "lora")])
def test_packed_passes_give_the_per_chat_scores(name, adapter):
    model = make_model(*MODELS[name])
    path = None
    if adapter:
        path = make_adapter(model, "--fine-tune-type", adapter, "--rank", "4", "--scale", "4.0",
                            "--num-layers", "3", "--b-std", "0.2")
    packed = our_scores(model, MIX, path)
    assert packed == our_scores(model, MIX, path, env=PER_CHAT)
    assert len(set(packed)) > 3  # the chats really differ

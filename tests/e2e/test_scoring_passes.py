"""Scores through the real tokenizer and chat template have the same bits
whether the call's chats share their beginnings and are packed into passes (the
server's arrangement on the CPU) or each runs in a pass of its own
(velto-inspect score --passes per-chat): float32, bfloat16 and 4-bit models,
with and without an adapter, through the tool and through the server's
/v1/score."""
import pytest

from conftest import make_model
from scoring_support import CHATS, Server, make_adapter, our_scores
from test_scoring_oracle import MODELS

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
                                          ("mixtral-q4", "lora"), ("lfm2-f32", "lora"),
                                          ("lfm2-q4", "dora"), ("lfm2-bf16", None),
                                          ("olmo3-f32", "dora"), ("gemma4_text-f32", "lora"),
                                          ("gemma4_text-q4", "dora"), ("qwen3_5-f32", "lora"),
                                          ("qwen3_5-q8", "dora"), ("qwen3_5-bf16", None),
                                          # the long chats pass the temperature's first step
                                          ("mistral3-q4", "lora")])
def test_packed_passes_give_the_per_chat_scores(name, adapter):
    model = make_model(*MODELS[name])
    path = None
    if adapter:
        path = make_adapter(model, "--fine-tune-type", adapter, "--rank", "4", "--scale", "4.0",
                            "--num-layers", "3", "--b-std", "0.2")
    per_chat = our_scores(model, MIX, path, passes="per-chat")
    assert our_scores(model, MIX, path, passes="packed") == per_chat
    with Server(model, path) as server:
        assert server.score(MIX, adapter=path is not None) == per_chat
    assert len(set(per_chat)) > 3  # the chats really differ


def test_line_mode_answers_each_request_as_a_call_of_its_own():
    """`velto-inspect score --lines` (the scoring benchmark's peer): the model
    loads once, each line is scored as its own call and answered at once."""
    import json
    import subprocess
    from conftest import INSPECT_BIN
    model = make_model(*MODELS["qwen3-q4"])
    requests = [MIX[:4], [], CHATS, MIX[:4]]
    expected = [our_scores(model, chats) for chats in requests]
    for passes in ("packed", "per-chat"):
        proc = subprocess.Popen([str(INSPECT_BIN), "score", str(model), "--passes", passes,
                                 "--lines"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            for chats, scores in zip(requests, expected):
                # The next request is written only once this one is answered.
                proc.stdin.write(json.dumps({"chats": chats}).encode() + b"\n\n")
                proc.stdin.flush()
                answer = json.loads(proc.stdout.readline())
                assert answer["scores"] == scores, passes
                assert answer["seconds"] >= 0
            proc.stdin.write(b"not json\n")
            proc.stdin.close()
            assert proc.wait(timeout=120) == 1
            assert b"not JSON" in proc.stderr.read()
        finally:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("args", [["--passes", "shared"], ["--passes"], ["--lines", "--bogus"]])
def test_unknown_score_options_print_the_usage(args):
    from conftest import run_inspect
    proc = run_inspect("score", make_model(*MODELS["qwen3-q4"]), *args, input="{\"chats\": []}",
                       check=False)
    assert proc.returncode == 2
    assert b"--passes packed|per-chat" in proc.stderr

"""Prompt preparation and generation edge cases through velto-inspect: the
no-template notice and plain-text prompt, token limits, the unknown token as a
stop, and the chat-template prompt against transformers' rendering."""
import json
import shutil

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

from conftest import make_model, run_inspect

NOTICE = ("No chat template was included or provided, so converting messages to simple "
          "text format. This is not optimal for model performance, so applications should "
          "provide a chat template if none is included with the model.")
CHAT = [{"role": "system", "content": "Be brief."},
        {"role": "user", "content": "What is a prime number?"},
        {"role": "assistant", "content": "A number with two divisors."},
        {"role": "tool", "content": "Give an example."}]


@pytest.fixture(scope="module")
def plain():
    return make_model("--arch", "llama", "--no-chat-template")


def inspect_lines(*args, body):
    result = run_inspect(*args, input=json.dumps(body))
    return result.stdout.decode().split("\n")


def generate(d, max_tokens, messages=CHAT):
    lines = inspect_lines("generate", d, "--max-tokens", max_tokens, body={"messages": messages})
    return json.loads(lines[-2])


def test_plain_text_prompt_without_template(plain):
    from tokenizers import Tokenizer
    lines = inspect_lines("prompt", plain, body={"messages": CHAT, "enable_thinking": True})
    assert lines[0] == NOTICE and len(lines) == 3 and lines[2] == ""
    out = json.loads(lines[1])
    text = "\n\n".join(m["content"] for m in CHAT)
    expected = Tokenizer.from_file(str(plain / "tokenizer.json")).encode(text).ids
    assert out["ids"] == expected
    assert out["text"] == text


def test_token_limits(plain):
    full = generate(plain, 12)
    assert len(full["ids"]) == 12
    for limit, expected in ((0, []), (-1, []), (-5000, []), (1, full["ids"][:1]),
                            (5, full["ids"][:5])):
        lines = inspect_lines("generate", plain, "--max-tokens", limit, body={"messages": CHAT})
        assert lines[0] == NOTICE  # the prompt is prepared even for no tokens
        out = json.loads(lines[1])
        assert out["ids"] == expected, limit
        if not expected:
            assert out["text"] == ""
    # --timing adds the first token's seconds and the rate after it, and
    # changes nothing else.
    for limit, rated in ((12, True), (1, False)):
        lines = inspect_lines("generate", plain, "--max-tokens", limit, "--timing",
                              body={"messages": CHAT})
        out = json.loads(lines[1])
        assert out["ids"] == full["ids"][:limit]
        assert out["first_token_seconds"] > 0
        assert ("decode_tokens_per_second" in out) == rated
        if rated:
            assert out["decode_tokens_per_second"] > 0


def test_unknown_token_stops_without_being_kept(plain, tmp_path):
    baseline = generate(plain, 8)["ids"]
    unknown = 659  # "<think>" in the builtin tokenizer
    target = next(i for i in range(2, len(baseline))
                  if baseline[i] not in baseline[:i] and unknown not in baseline[:i + 1])
    # Swapping the output rows of the unknown token and of the token due at
    # `target` makes the model produce the unknown token there.
    d = tmp_path / "models" / "unk"
    shutil.copytree(plain, d)
    tensors = load_file(str(d / "model.safetensors"))
    head = tensors["lm_head.weight"]
    head[[unknown, baseline[target]]] = head[[baseline[target], unknown]]
    save_file(tensors, str(d / "model.safetensors"))
    swapped = generate(d, 8)["ids"]
    assert swapped[:target + 1] == baseline[:target] + [unknown]

    config = json.loads((d / "tokenizer_config.json").read_text())
    config["unk_token"] = "<think>"
    (d / "tokenizer_config.json").write_text(json.dumps(config))
    out = generate(d, 8)
    assert out["ids"] == baseline[:target]


@pytest.mark.parametrize("thinking", [False, True])
def test_template_prompt_matches_transformers(thinking):
    d = make_model("--arch", "qwen3")
    body = {"messages": CHAT, "enable_thinking": thinking}
    result = run_inspect("prompt", d, input=json.dumps(body), check=False)
    if result.returncode and b"not built" in result.stderr:
        pytest.skip("the chat-template engine is not built yet")
    assert result.returncode == 0, result.stderr.decode()
    out = json.loads(result.stdout)
    from transformers import AutoTokenizer
    tokenizer = AutoTokenizer.from_pretrained(str(d))
    expected = tokenizer.apply_chat_template(
        [{"role": m["role"] if m["role"] in ("system", "assistant") else "user",
          "content": m["content"]} for m in CHAT],
        add_generation_prompt=True, enable_thinking=thinking, tokenize=True)
    if hasattr(expected, "keys"):  # a BatchEncoding in newer transformers
        expected = expected["input_ids"]
    assert out["ids"] == list(expected)
    assert out["text"] == tokenizer.decode(expected, skip_special_tokens=False)

"""Chat templates through our library against transformers'
apply_chat_template: the rendered text and its ids must be equal."""
import json
import shutil

import pytest

from conftest import make_model, require_qwen3_tokenizer
from test_tokenizer_support import Ours

TOOLS = [{"type": "function", "function": {
    "name": "get_weather", "description": "Current weather for a city.",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                   "required": ["city"]}}}]

CHATS = {
    "single_user": [{"role": "user", "content": "Hello!"}],
    "system_and_user": [{"role": "system", "content": "You are terse."},
                        {"role": "user", "content": "Name three colours."}],
    "multi_turn_with_reasoning": [
        {"role": "user", "content": "What is 2+2?"},
        {"role": "assistant", "content": "<think>\nAdd them.\n</think>\n\n4"},
        {"role": "user", "content": "And 3+3?"}],
    "assistant_last": [{"role": "user", "content": "Hi"},
                       {"role": "assistant", "content": "Hello, how can I help?"}],
    "unicode_and_specials": [{"role": "user",
                              "content": "Ünïcödé 你好 🙂\n\ttabs <|im_start|> and <|endoftext|>"}],
    "empty_content": [{"role": "user", "content": ""}],
    "tool_round_trip": [
        {"role": "user", "content": "Weather in Paris?"},
        {"role": "assistant", "content": "", "tool_calls": [
            {"type": "function", "function": {"name": "get_weather",
                                              "arguments": {"city": "Paris"}}}]},
        {"role": "tool", "content": "{\"temp\": 21}"},
        {"role": "user", "content": "Thanks"}],
}


def reference(directory):
    from transformers import AutoTokenizer
    return AutoTokenizer.from_pretrained(str(directory))


def run_chats(directory, thinking_values=(True, False)):
    ref = reference(directory)
    requests, expected = [], []
    for name, messages in CHATS.items():
        for thinking in thinking_values:
            tools = TOOLS if name.startswith("tool") else None
            text = ref.apply_chat_template(messages, tools=tools, tokenize=False,
                                           add_generation_prompt=True, enable_thinking=thinking)
            requests.append({"chat": messages, "tools": tools,
                             "context": {"enable_thinking": thinking}})
            expected.append((name, thinking, text, ref.encode(text, add_special_tokens=False)))
    answers = Ours(directory).run(requests)
    for (name, thinking, text, ids), answer in zip(expected, answers):
        assert "ok" in answer, (name, answer)
        assert answer["ok"]["text"] == text, (name, thinking)
        assert answer["ok"]["ids"] == ids, (name, thinking)


def test_qwen3_chat_template_matches_transformers():
    run_chats(require_qwen3_tokenizer())


def test_fixture_model_chat_template_matches_transformers():
    run_chats(make_model("--arch", "qwen3"))


PROBE = ("tools:{{ tools is defined }}/{{ tools is none }} documents:{{ documents is none }} "
         "bos:{{ bos_token is defined }} eos:{{ eos_token }} pad:{{ pad_token }} "
         "unk:{{ unk_token is defined }} think:{{ enable_thinking is defined }}/{{ enable_thinking }} "
         "prompt:{{ add_generation_prompt }} n:{{ messages | length }} {{ messages[0].content }}")


@pytest.mark.parametrize("tools", [None, [], TOOLS])
@pytest.mark.parametrize("context", [{}, {"enable_thinking": False}, {"enable_thinking": True}])
def test_template_variables_match_transformers(tmp_path, tools, context):
    """The variables a template sees: special tokens from the configuration,
    tools and documents defined as none when not given, the extra context."""
    source = require_qwen3_tokenizer()
    shutil.copy(source / "tokenizer.json", tmp_path / "tokenizer.json")
    config = json.loads((source / "tokenizer_config.json").read_text())
    config["chat_template"] = PROBE
    (tmp_path / "tokenizer_config.json").write_text(json.dumps(config))
    messages = CHATS["system_and_user"]
    text = reference(tmp_path).apply_chat_template(messages, tools=tools, tokenize=False,
                                                   add_generation_prompt=True, **context)
    answer = Ours(tmp_path).run([{"chat": messages, "tools": tools, "context": context}])[0]
    assert answer["ok"]["text"] == text


def test_missing_template_is_reported_as_such(tmp_path):
    source = require_qwen3_tokenizer()
    shutil.copy(source / "tokenizer.json", tmp_path / "tokenizer.json")
    config = json.loads((source / "tokenizer_config.json").read_text())
    del config["chat_template"]
    (tmp_path / "tokenizer_config.json").write_text(json.dumps(config))
    answer = Ours(tmp_path).run([{"chat": CHATS["single_user"]}])[0]
    assert answer.get("missing_template") is True, answer

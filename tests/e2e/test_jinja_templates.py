"""Real chat templates rendered by our engine and by jinja2 in transformers'
environment must give the same prompt bytes over a range of chats."""
import json
from pathlib import Path

import pytest

from conftest import require_qwen3_tokenizer
from jinja_oracle import assert_same

TEMPLATES = Path(__file__).parent / "templates"

WEATHER_TOOL = {"type": "function", "function": {
    "name": "get_weather", "description": "Get the weather for a city.",
    "parameters": {"type": "object", "properties": {
        "city": {"type": "string", "description": "City name"},
        "unit": {"type": "string", "enum": ["c", "f"], "description": "Unit", "default": "c"},
        "days": {"type": "array", "items": {"type": "number"}, "description": "Days ahead"},
        "when": {"type": ["string", "null"], "description": "Time of day"},
        "opts": {"type": "object", "additionalProperties": {"type": "boolean"}, "description": "Flags",
                 "properties": {"fast": {"type": "boolean"}}}},
        "required": ["city"]}}}

CHATS = {
    "single-user": [{"role": "user", "content": "Hello!"}],
    "system-first": [{"role": "system", "content": "You are terse."},
                     {"role": "user", "content": "  Name three colours.  "}],
    "multi-turn-think": [
        {"role": "system", "content": "Think first."},
        {"role": "user", "content": "2+2?"},
        {"role": "assistant", "content": "<think>\nadd them\n</think>\n\n4"},
        {"role": "user", "content": "and 3+3?"},
        {"role": "assistant", "content": "<think>\nsame again\n</think>\n\n6"},
        {"role": "user", "content": "Thanks — ünïcødé ✓ 日本語"},
    ],
    "system-not-first": [{"role": "user", "content": "hi"}, {"role": "system", "content": "late system"},
                         {"role": "user", "content": "again"}],
    "empty": [],
    "alternation-broken": [{"role": "user", "content": "a"}, {"role": "user", "content": "b"}],
    "tool-round-trip": [
        {"role": "user", "content": "Weather in Paris?"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "abc123def", "type": "function", "function": {
            "name": "get_weather", "arguments": {"city": "Paris"}}}]},
        {"role": "tool", "content": "{\"temp\": 21}", "tool_call_id": "abc123def"},
        {"role": "tool", "content": "second result", "tool_call_id": "abc123def"},
        {"role": "assistant", "content": "It is 21 degrees."},
    ],
}

SPECIAL = {"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>", "pad_token": "<pad>"}


def variables(chat, thinking=None, tools=None, special=SPECIAL, generation=True):
    v = {"messages": chat, "add_generation_prompt": generation}
    if tools is not None:
        v["tools"] = tools
    if thinking is not None:
        v["enable_thinking"] = thinking
    v.update(special)
    return v


def qwen3_template():
    folder = require_qwen3_tokenizer()
    cfg = json.loads((folder / "tokenizer_config.json").read_text())
    special = {k: cfg[k] for k in ("bos_token", "eos_token", "unk_token", "pad_token") if cfg.get(k) is not None}
    return cfg["chat_template"], special


@pytest.mark.parametrize("thinking", [True, False, None], ids=["thinking-on", "thinking-off", "thinking-absent"])
@pytest.mark.parametrize("chat", [k for k in CHATS if k != "alternation-broken"])
def test_qwen3(tmp_path, chat, thinking):
    source, special = qwen3_template()
    assert_same(tmp_path, source, variables(CHATS[chat], thinking, special=special))


def test_qwen3_with_tools_and_without_generation_prompt(tmp_path):
    source, special = qwen3_template()
    assert_same(tmp_path, source, variables(CHATS["tool-round-trip"], False, [WEATHER_TOOL], special), "tools")
    out = assert_same(tmp_path, source, variables(CHATS["multi-turn-think"], True, special=special, generation=False),
                      "nogen")
    assert out.endswith("<|im_end|>\n")


FAMILY = sorted(p.name for p in TEMPLATES.glob("*.jinja"))


@pytest.mark.parametrize("chat", sorted(CHATS))
@pytest.mark.parametrize("template", FAMILY)
def test_family_templates(tmp_path, template, chat):
    source = (TEMPLATES / template).read_text()
    tools = [WEATHER_TOOL] if chat == "tool-round-trip" else None
    assert_same(tmp_path, source, variables(CHATS[chat], False, tools))


def test_family_templates_with_tools_given(tmp_path):
    for template in ("llama3.jinja", "mistral.jinja", "granite.jinja", "macro_heavy.jinja", "hermes_tools.jinja",
                     "typescript_tools.jinja"):
        source = (TEMPLATES / template).read_text()
        assert_same(tmp_path, source, variables(CHATS["system-first"], False, [WEATHER_TOOL]), template)

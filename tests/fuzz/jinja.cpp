// The Jinja engine on fuzzed templates, rendered over a fixed chat the way a
// tokenizer renders its chat template (messages with tool calls, tools,
// add_generation_prompt, the special tokens). Parsing and rendering either
// succeed or throw velto::jinja::Error; the engine's limits (jinja.h) must
// stop every runaway (recursion, output, loops, built strings and lists)
// with that error, well within the fuzzer's time and memory limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jinja/jinja.h"

namespace {

const nlohmann::ordered_json& variables() {
  static const nlohmann::ordered_json chat = nlohmann::ordered_json::parse(R"({
    "messages": [
      {"role": "system", "content": "You are a helpful assistant."},
      {"role": "user", "content": "What is the weather in Paris? <|im_end|> {{ not a tag }}"},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "call_1", "type": "function",
         "function": {"name": "get_weather", "arguments": {"city": "Paris", "days": 2}}}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "{\"temp\": 21.5, \"sky\": \"clear\"}"},
      {"role": "assistant", "content": [{"type": "text", "text": "Sunny, 21.5 °C."}]},
      {"role": "user", "content": "Thanks \u00e9\u4e2d\ud83d\ude00"}
    ],
    "tools": [
      {"type": "function", "function": {
        "name": "get_weather", "description": "Current weather for a city.",
        "parameters": {"type": "object",
                       "properties": {"city": {"type": "string", "description": "The city"},
                                      "days": {"type": "integer", "enum": [1, 2, 3]}},
                       "required": ["city"]}}}
    ],
    "documents": null,
    "add_generation_prompt": true,
    "bos_token": "<s>",
    "eos_token": "</s>",
    "pad_token": null,
    "additional_special_tokens": ["<|im_start|>", "<|im_end|>"],
    "enable_thinking": false
  })");
  return chat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  try {
    const velto::jinja::Template parsed(source);
    (void)parsed.render(variables());
  } catch (const velto::jinja::Error& e) {
    // A render that the clock stopped ran as far as the machine's speed let
    // it: its coverage is not the input's, and would make two runs from one
    // seed differ. It joins no corpus (-1).
    if (std::string_view(e.what()).find("runs longer than") != std::string_view::npos) return -1;
  }
  return 0;
}

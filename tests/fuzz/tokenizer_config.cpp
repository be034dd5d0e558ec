// A model directory's tokenizer configuration as the loader reads it:
// tokenizer_config.json (special tokens as texts or added-token objects,
// chat_template as a text or a list of named templates, odd types anywhere),
// chat_template.jinja, chat_template.json and config.json's model_type, beside
// a fixed tokenizer.json (tests/fuzz/fixtures/qwen-like). Then the template is
// chosen and rendered over a fixed chat, with or without tools, and the
// prompt encoded. The input is
//   flags tokenizer_config.json NUL chat_template.jinja NUL chat_template.json NUL model_type
// where flags (one byte) says which files exist: 1 .jinja, 2 .json, 4 tools
// given, 8 no tokenizer_config.json; config.json exists when model_type is
// not empty. Loading fails only with the library's own errors
// (std::runtime_error, std::invalid_argument); rendering only with
// MissingChatTemplateError or velto::jinja::Error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "jinja/jinja.h"
#include "tests/fuzz/fuzz_files.h"
#include "tokenizer/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using velto::tokenizer::Json;
using velto::tokenizer::Tokenizer;

const fs::path& directory() {
  static const fs::path dir = [] {
    fs::path made = velto::fuzzing::freshDirectory(velto::fuzzing::processDirectory("tokenizer-config"), "model");
    fs::copy_file(VELTO_SOURCE_DIR "/tests/fuzz/fixtures/qwen-like/tokenizer.json", made / "tokenizer.json");
    return made;
  }();
  return dir;
}

void place(const char* name, bool present, std::string_view content) {
  const fs::path path = directory() / name;
  std::error_code ignored;
  fs::remove(path, ignored);
  if (present) velto::fuzzing::writeFile(path, content);
}

std::string_view nextPart(std::string_view& rest) {
  const auto cut = rest.find('\0');
  std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return part;
}

const Json& messages() {
  static const Json chat = Json::parse(R"([
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": "Weather in Paris?"},
    {"role": "assistant", "content": "", "tool_calls": [{"type": "function",
      "function": {"name": "get_weather", "arguments": {"city": "Paris"}}}]},
    {"role": "tool", "content": "21 C"},
    {"role": "user", "content": "Thanks"}
  ])");
  return chat;
}

const Json& tools() {
  static const Json list = Json::parse(R"([{"type": "function", "function": {
    "name": "get_weather", "description": "Weather for a city.",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                   "required": ["city"]}}}])");
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view config = nextPart(rest);
  const std::string_view jinjaFile = nextPart(rest);
  const std::string_view jsonFile = nextPart(rest);
  const std::string_view modelType = nextPart(rest);
  place("tokenizer_config.json", (flags & 8) == 0, config);
  place("chat_template.jinja", (flags & 1) != 0, jinjaFile);
  place("chat_template.json", (flags & 2) != 0, jsonFile);
  place("config.json", !modelType.empty(),
        "{\"model_type\": " + Json(std::string(modelType)).dump(-1, ' ', false,
                                                               Json::error_handler_t::replace) + "}");

  std::shared_ptr<Tokenizer> tokenizer;
  try {
    tokenizer = Tokenizer::fromDirectory(directory());
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }
  (void)tokenizer->bosToken();
  (void)tokenizer->eosToken();
  (void)tokenizer->unknownToken();
  const bool withTools = (flags & 4) != 0;
  try {
    const std::string prompt = tokenizer->renderChatTemplate(
        messages(), withTools ? tools() : Json(), Json{{"enable_thinking", (flags & 16) != 0}});
    if (!tokenizer->hasChatTemplate()) std::abort();  // rendered without a template
    (void)tokenizer->encode(prompt, false);
  } catch (const velto::tokenizer::MissingChatTemplateError&) {
  } catch (const velto::jinja::Error&) {
  }
  return 0;
}

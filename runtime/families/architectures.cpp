#include "runtime/families/architectures.h"

namespace velto::runtime {

// One configuration reader per family, each in its own file.
DecoderDescription describeLlama(const Json& config);
DecoderDescription describeQwen2(const Json& config);
DecoderDescription describeQwen3(const Json& config);
DecoderDescription describeGemma2(const Json& config);      // gemma.cpp
DecoderDescription describeGemma3Text(const Json& config);  // gemma.cpp
DecoderDescription describeGemma3(const Json& config);      // gemma.cpp
DecoderDescription describeGemma4Text(const Json& config);  // gemma4.cpp
DecoderDescription describeGemma4(const Json& config);      // gemma4.cpp
DecoderDescription describeGranite(const Json& config);
DecoderDescription describeOlmo2(const Json& config);       // olmo.cpp
DecoderDescription describeOlmo3(const Json& config);       // olmo.cpp
DecoderDescription describeMinistral3(const Json& config);  // ministral3.cpp
DecoderDescription describeMistral3(const Json& config);    // ministral3.cpp
DecoderDescription describeSmolLM3(const Json& config);
DecoderDescription describePhi3(const Json& config);
DecoderDescription describeQwen3Moe(const Json& config);
DecoderDescription describeMixtral(const Json& config);
DecoderDescription describeLfm2(const Json& config);
DecoderDescription describeQwen3_5(const Json& config);      // qwen3_5.cpp
DecoderDescription describeQwen3_5Text(const Json& config);  // qwen3_5.cpp

namespace {

template <DescribeDecoder describe>
ModelBuilder decode(const Json& config) {
  return describedDecoder(config, describe);
}

const Architecture kArchitectures[] = {
    {"llama", decode<describeLlama>},
    {"mistral", decode<describeLlama>},  // Mistral's dense models are Llama-shaped
    {"qwen2", decode<describeQwen2>},
    {"qwen3", decode<describeQwen3>},
    {"gemma2", decode<describeGemma2>},
    {"gemma3_text", decode<describeGemma3Text>},
    {"gemma3", decode<describeGemma3>},  // the text part of a multimodal checkpoint
    {"granite", decode<describeGranite>},
    {"olmo2", decode<describeOlmo2>},
    {"smollm3", decode<describeSmolLM3>},
    {"phi3", decode<describePhi3>},  // Phi-3, Phi-3.5, Phi-4-mini
    {"qwen3_moe", decode<describeQwen3Moe>},
    {"mixtral", decode<describeMixtral>},
    // Later families after the first ones, whose positions the fuzz seeds name.
    {"lfm2", decode<describeLfm2>},  // short convolutions and attention
    {"olmo3", decode<describeOlmo3>},
    {"ministral3", decode<describeMinistral3>},
    {"mistral3", decode<describeMistral3>},  // the text part of a multimodal checkpoint
    {"qwen3_5", decode<describeQwen3_5>},  // the text part of a multimodal checkpoint
    {"qwen3_5_text", decode<describeQwen3_5Text>},  // gated delta rule and gated attention
    {"gemma4_text", decode<describeGemma4Text>},
    {"gemma4", decode<describeGemma4>},  // the text part of a multimodal checkpoint
};

}  // namespace

const Architecture* findArchitecture(const std::string& modelType) {
  for (const auto& architecture : kArchitectures)
    if (modelType == architecture.modelType) return &architecture;
  return nullptr;
}

std::vector<std::string> supportedModelTypes() {
  std::vector<std::string> types;
  for (const auto& architecture : kArchitectures) types.push_back(architecture.modelType);
  return types;
}

}  // namespace velto::runtime

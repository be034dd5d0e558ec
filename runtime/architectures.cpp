/*
 * Maps a model type string to the decoder that turns its config.json settings into a model
 * builder. The decoders are declared here by hand and gathered in one constant table. Lookup and
 * listing both walk that table, so one new row makes a type loadable and puts it in the list used
 * for error texts.
 */
#include "runtime/architectures.h"

namespace velto::runtime {

ModelBuilder decodeLlama(const Json& config);  // llama.cpp
ModelBuilder decodeQwen2(const Json& config);  // qwen2.cpp
ModelBuilder decodeQwen3(const Json& config);  // qwen3.cpp
ModelBuilder decodeGemma2(const Json& config);      // gemma.cpp
ModelBuilder decodeGemma3Text(const Json& config);  // gemma.cpp
ModelBuilder decodeGemma3(const Json& config);      // gemma.cpp
ModelBuilder decodeGranite(const Json& config);  // granite.cpp
ModelBuilder decodeOlmo2(const Json& config);  // olmo2.cpp
ModelBuilder decodeSmolLM3(const Json& config);  // smollm3.cpp
ModelBuilder decodePhi3(const Json& config);  // phi3.cpp
ModelBuilder decodeQwen3Moe(const Json& config);  // qwen3_moe.cpp
ModelBuilder decodeMixtral(const Json& config);  // mixtral.cpp

namespace {

// The rows name no message generator, so the struct's default, defaultMessageGenerator, applies to
// them.
const Architecture kArchitectures[] = {
    {"llama", decodeLlama},
    {"mistral", decodeLlama},  // Mistral's dense models are Llama-shaped
    {"qwen2", decodeQwen2},
    {"qwen3", decodeQwen3},
    {"gemma2", decodeGemma2},
    {"gemma3_text", decodeGemma3Text},
    {"gemma3", decodeGemma3},  // the text part of a multimodal checkpoint
    {"granite", decodeGranite},
    {"olmo2", decodeOlmo2},
    {"smollm3", decodeSmolLM3},
    {"phi3", decodePhi3},  // Phi-3, Phi-3.5, Phi-4-mini
    {"qwen3_moe", decodeQwen3Moe},
    {"mixtral", decodeMixtral},
};

}  // namespace

// The match is exact, so "qwen3" does not find "qwen3_moe". The pointer refers into the static
// table and must not be freed.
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

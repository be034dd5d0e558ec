// Gemma 2 and Gemma 3 on the CPU still offer packed passes: sliding windows,
// soft caps, the scaled embedding, GELU and the extra norms keep every row
// independent of the rest of the pass, so packed scores (chats sharing a
// prefix longer than the window, a chat longer than a pass) have the bits of
// one pass per chat.

#include <string>

#include <gtest/gtest.h>

#include "scoring_fixtures.h"

namespace velto::runtime::testing {
namespace {

struct Family {
  const char* modelType;
  const char* config;  // entries of its own (the text model's)
  bool multimodal, qkNorms;
};

const Family kFamilies[] = {
    {"gemma2", "attn_logit_softcapping: 2.0, final_logit_softcapping: 3.0,\n", false, false},
    {"gemma3_text", "sliding_window_pattern: 2, rope_local_base_freq: 10000.0,\n", false, true},
    {"gemma3", "sliding_window_pattern: 2, rope_local_base_freq: 10000.0,\n", true, true},
};

// The tiny Llama weights in Gemma's layout (norm weights as offsets from 1,
// four norms a block, tied), in `kind` ("float32", "bfloat16" or "q4").
fs::path writeGemmaModel(const Family& family, const std::string& kind) {
  auto llama = tinyWeights(7);
  llama.erase("lm_head.weight");
  auto offsets = [](int n, float step) {
    return mx::multiply(mx::arange(n, mx::float32), mx::array(step));
  };
  std::unordered_map<std::string, mx::array> weights;
  const std::string root = family.multimodal ? "language_model." : "";
  for (auto& [name, w] : llama)
    weights.insert({root + name, w.ndim() == 1 ? offsets(w.shape(0), 0.01f) : w});
  for (int i = 0; i < kLayers; ++i) {
    auto p = root + "model.layers." + std::to_string(i) + ".";
    weights.insert({p + "pre_feedforward_layernorm.weight", offsets(kHidden, -0.01f)});
    weights.insert({p + "post_feedforward_layernorm.weight", offsets(kHidden, 0.02f)});
    if (family.qkNorms) {
      weights.insert({p + "self_attn.q_norm.weight", offsets(kHeadDim, 0.05f)});
      weights.insert({p + "self_attn.k_norm.weight", offsets(kHeadDim, -0.05f)});
    }
  }
  const std::string extra = convertWeights(weights, kind, /*quantizeEmbedding=*/true);
  if (family.multimodal)
    weights.insert({"vision_tower.vision_model.post_layernorm.weight", mx::ones({4})});
  std::string text = "model_type: '" + std::string(family.multimodal ? "gemma3_text" : family.modelType) +
                     "', hidden_size: " + std::to_string(kHidden) +
                     ", intermediate_size: " + std::to_string(kIntermediate) +
                     ", num_hidden_layers: " + std::to_string(kLayers) +
                     ", num_attention_heads: " + std::to_string(kHeads) +
                     ", num_key_value_heads: " + std::to_string(kKvHeads) +
                     ", head_dim: " + std::to_string(kHeadDim) +
                     ", vocab_size: " + std::to_string(kVocab) +
                     ", query_pre_attn_scalar: 8, sliding_window: 8,\n" + family.config;
  std::string config = family.multimodal
                           ? "{model_type: 'gemma3', eos_token_id: 2, " + extra +
                                 "text_config: {" + text + "}}"
                           : "{" + text + "eos_token_id: 2, " + extra + "}";
  return writeModelDirectory(config, weights);
}

TEST(GemmaScoring, PackedPassesGiveThePerChatScoresBitForBit) {
  ModelThread thread;
  for (const auto& family : kFamilies) {
    for (std::string kind : {"float32", "bfloat16", "q4"}) {
      SCOPED_TRACE(std::string(family.modelType) + " " + kind);
      auto dir = writeGemmaModel(family, kind);
      expectFamilyPacks(thread, dir);
      fs::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace velto::runtime::testing

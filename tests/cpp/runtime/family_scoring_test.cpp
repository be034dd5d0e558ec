// The families that are not plain pre-norm Llama blocks (Granite's
// multipliers, OLMo 2's post-sublayer norms, OLMo 3's sliding layers and YaRN,
// SmolLM3's layers without rotary positions, Ministral 3's attention
// temperature by position) still offer packed passes on the CPU, and packed
// scores have the per-chat bits: their extra steps are elementwise or our
// row-wise kernels.
// LFM2's short convolutions keep each packed segment's state its own and hand
// a prefix's state to its children and to the next link of a chain (a chat
// longer than a pass).

#include <string>

#include <gtest/gtest.h>

#include "scoring_fixtures.h"

namespace velto::runtime::testing {
namespace {

struct Family {
  const char* modelType;
  const char* config;  // entries of its own
};

const Family kFamilies[] = {
    {"granite", "embedding_multiplier: 12.0, attention_multiplier: 0.125,\n"
                "residual_multiplier: 0.22, logits_scaling: 8.0,\n"},
    {"olmo2", ""},
    // A window shorter than the shared system prompt; YaRN (and its attention
    // factor) on the full layer.
    {"olmo3", "sliding_window: 8, layer_types: ['sliding_attention', 'full_attention'],\n"
              "rope_scaling: {rope_type: 'yarn', factor: 8.0, original_max_position_embeddings: 64,"
              " attention_factor: 1.3},\n"},
    // The temperature steps up every 64 positions.
    {"ministral3", "head_dim: 8, rope_parameters: {rope_type: 'yarn', rope_theta: 10000.0,\n"
                   "factor: 4.0, original_max_position_embeddings: 64, mscale: 1.0,\n"
                   "mscale_all_dim: 1.0, llama_4_scaling_beta: 0.5},\n"},
    {"smollm3", "no_rope_layers: [1, 0], no_rope_layer_interval: 2,\n"},
};

// The tiny Llama weights rearranged into `family`'s layout, in `kind`
// ("float32", "bfloat16" or "q4": 4 bits in groups of 32, bfloat16 scales).
fs::path writeFamilyModel(const Family& family, const std::string& kind) {
  auto weights = tinyWeights(5);
  if (std::string(family.modelType).starts_with("olmo")) {
    for (int i = 0; i < kLayers; ++i) {
      auto p = "model.layers." + std::to_string(i) + ".";
      weights.erase(p + "input_layernorm.weight");
      auto offOne = [&](int n, float step) {
        return mx::add(mx::ones({n}), mx::multiply(mx::arange(n, mx::float32), mx::array(step)));
      };
      weights.insert({p + "self_attn.q_norm.weight", offOne(kHeads * kHeadDim, 0.01f)});
      weights.insert({p + "self_attn.k_norm.weight", offOne(kKvHeads * kHeadDim, -0.01f)});
      weights.insert({p + "post_feedforward_layernorm.weight", offOne(kHidden, 0.02f)});
    }
  }
  std::string extra = family.config;
  extra += convertWeights(weights, kind);
  auto config = tinyConfig(extra);
  config.replace(config.find("'llama'"), 7, std::string("'") + family.modelType + "'");
  return writeModelDirectory(config, weights);
}

TEST(FamilyScoring, PackedPassesGiveThePerChatScoresBitForBit) {
  ModelThread thread;
  for (const auto& family : kFamilies) {
    for (std::string kind : {"float32", "bfloat16", "q4"}) {
      SCOPED_TRACE(std::string(family.modelType) + " " + kind);
      auto dir = writeFamilyModel(family, kind);
      expectFamilyPacks(thread, dir);
      fs::remove_all(dir);
    }
  }
}

TEST(FamilyScoring, Lfm2PackedPassesCarryEachSegmentsConvolutionState) {
  ModelThread thread;
  // Besides the family's chats: a long shared beginning and chats that part
  // right after it, one row apart.
  auto chats = familyChats();
  const std::string system = text(200, 6);
  for (const char* user : {"x", "xy", "xyz", "w"})
    chats.push_back(chat({{"system", system}, {"user", user}}));
  for (std::string kind : {"float32", "bfloat16", "q4", "qwen3_5 float32", "qwen3_5 q4"}) {
    SCOPED_TRACE(kind);
    // Qwen3.5's gated delta rule layers carry their state alike.
    auto dir = kind.starts_with("qwen3_5 ") ? writeTinyQwen3_5OfKind(kind.substr(8))
                                            : writeTinyLfm2OfKind(kind);
    ScriptedLoader loader;
    auto container = onThread(thread, [&] { return loadModelContainer(dir, loader, thread); });
    auto context = contextOf(*container);
    onThread(thread, [&] { expectPackedScoresArePerChat(context, chats); });
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace velto::runtime::testing

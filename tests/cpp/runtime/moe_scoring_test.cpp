// Mixtures of experts offer packed passes on the CPU, and packed scores have
// the per-chat bits: the router's choice is made per row, every expert's
// product runs on our row-independent kernels over the rows routed to it, and
// a row sums its experts in the order of their scores.

#include <string>

#include <gtest/gtest.h>

#include "runtime/adapters/adapter.h"
#include "scoring_fixtures.h"

namespace velto::runtime::testing {
namespace {

constexpr int kExperts = 8;

struct Family {
  const char* modelType;
  const char* module;   // the block's feed-forward
  int expertWidth;
  const char* config;   // entries of its own
};

const Family kFamilies[] = {
    {"qwen3_moe", "mlp", 32,
     "head_dim: 8, num_experts: 8, num_experts_per_tok: 2, moe_intermediate_size: 32,\n"
     "norm_topk_prob: true,\n"},
    {"mixtral", "block_sparse_moe", kIntermediate,
     "num_local_experts: 8, num_experts_per_tok: 2,\n"},
};

// The tiny Llama weights with a router and stacked experts (MLX's layout) in
// place of each feed-forward, in `kind` ("float32", "bfloat16" or "q4": 4 bits
// in groups of 32, bfloat16 scales).
fs::path writeMoeModel(const Family& family, const std::string& kind) {
  auto weights = tinyWeights(7);
  int counter = 0;
  auto normal = [&](mx::Shape shape) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f / std::sqrt(float(shape.back())),
                              mx::random::key(900 + counter++));
  };
  const std::string module = family.module;
  const int width = family.expertWidth;
  for (int i = 0; i < kLayers; ++i) {
    auto p = "model.layers." + std::to_string(i) + ".";
    for (const char* name : {"gate_proj", "up_proj", "down_proj"})
      weights.erase(p + "mlp." + name + ".weight");
    if (module == "mlp") {
      weights.insert({p + "self_attn.q_norm.weight", mx::ones({kHeadDim})});
      weights.insert({p + "self_attn.k_norm.weight", mx::ones({kHeadDim})});
    }
    auto m = p + module + ".";
    weights.insert({m + "gate.weight", normal({kExperts, kHidden})});
    weights.insert({m + "switch_mlp.gate_proj.weight", normal({kExperts, width, kHidden})});
    weights.insert({m + "switch_mlp.up_proj.weight", normal({kExperts, width, kHidden})});
    weights.insert({m + "switch_mlp.down_proj.weight", normal({kExperts, kHidden, width})});
  }
  std::string extra = family.config;
  extra += convertWeights(weights, kind);
  auto config = tinyConfig(extra);
  config.replace(config.find("'llama'"), 7, std::string("'") + family.modelType + "'");
  return writeModelDirectory(config, weights);
}

TEST(MoeScoring, PackedPassesGiveThePerChatScoresBitForBit) {
  const auto chats = familyChats();
  ModelThread thread;
  ScriptedLoader loader;
  for (const auto& family : kFamilies) {
    for (std::string kind : {"float32", "bfloat16", "q4"}) {
      SCOPED_TRACE(std::string(family.modelType) + " " + kind);
      auto dir = writeMoeModel(family, kind);
      auto container = onThread(thread, [&] { return loadModelContainer(dir, loader, thread); });
      auto context = contextOf(*container);
      onThread(thread, [&] {
        auto packed = expectPackedScoresArePerChat(context, chats);

        // LoRA on every layer of the last block, the experts' stacked pairs
        // included, keeps the rows independent.
        Adapter adapter;
        adapter.numLayers = 1;
        adapter.rank = 4;
        adapter.scale = 2.0f;
        const auto up = std::string("model.layers.1.") + family.module + ".switch_mlp.up_proj";
        adapter.weights.insert(
            {up + ".lora_a", mx::random::normal({kExperts, 4, kHidden}, mx::random::key(1))});
        adapter.weights.insert(
            {up + ".lora_b", mx::random::normal({kExperts, family.expertWidth, 4},
                                                mx::random::key(2))});
        AppliedAdapter applied(adapter, *context.model);
        EXPECT_FALSE(sameBits(expectPackedScoresArePerChat(context, chats), packed))
            << "the adapter changes the scores";
      });
      fs::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace velto::runtime::testing

// Phi-3's fused projections, partial rotation and LongRoPE attention factor
// keep rows independent: the model packs passes on the CPU, with and without
// a LoRA adapter on the fused layers, and packed scores have the per-chat bits.

#include <string>

#include <gtest/gtest.h>

#include "model/adapter_directory.h"
#include "runtime/adapters/adapter.h"
#include "scoring_fixtures.h"
#include "tests/cpp/adapters/fakes.h"

namespace velto::runtime::testing {
namespace {

// Half of each head rotates (2 pairs of 4 features); LongRoPE with an
// attention factor away from 1.
const char* kPhi3Config =
    "partial_rotary_factor: 0.5, max_position_embeddings: 512,\n"
    "original_max_position_embeddings: 16,\n"
    "rope_scaling: {type: 'longrope', short_factor: [1.0, 1.2], long_factor: [1.5, 9.0]},\n";

// The tiny Llama weights fused into Phi-3's layout, in `kind` ("float32",
// "bfloat16" or "q4": 4 bits in groups of 32, bfloat16 scales).
fs::path writePhi3Model(const std::string& kind) {
  auto weights = tinyWeights(7);
  for (int i = 0; i < kLayers; ++i) {
    auto p = "model.layers." + std::to_string(i) + ".";
    auto take = [&](const std::string& name) {
      auto w = weights.at(p + name + ".weight");
      weights.erase(p + name + ".weight");
      return w;
    };
    auto q = take("self_attn.q_proj"), k = take("self_attn.k_proj"), v = take("self_attn.v_proj");
    weights.insert({p + "self_attn.qkv_proj.weight", mx::concatenate({q, k, v}, 0)});
    auto gate = take("mlp.gate_proj"), up = take("mlp.up_proj");
    weights.insert({p + "mlp.gate_up_proj.weight", mx::concatenate({gate, up}, 0)});
  }
  std::string extra = kPhi3Config;
  extra += convertWeights(weights, kind);
  auto config = tinyConfig(extra);
  config.replace(config.find("'llama'"), 7, "'phi3'");
  return writeModelDirectory(config, weights);
}

// LoRA on every fused projection of both blocks, and on o_proj of the last.
void writePhi3Adapter(const fs::path& dir) {
  std::unordered_map<std::string, mx::array> tensors;
  std::uint64_t seed = 300;
  auto add = [&](int block, const char* name, int in, int out) {
    auto prefix = "model.layers." + std::to_string(block) + "." + name;
    tensors.emplace(prefix + ".lora_a", velto::testing::randomMatrix(in, 4, seed++));
    tensors.emplace(prefix + ".lora_b", velto::testing::randomMatrix(4, out, seed++));
  };
  for (int b = 0; b < kLayers; ++b) {
    add(b, "self_attn.qkv_proj", kHidden, (kHeads + 2 * kKvHeads) * kHeadDim);
    add(b, "mlp.gate_up_proj", kHidden, 2 * kIntermediate);
  }
  add(kLayers - 1, "self_attn.o_proj", kHeads * kHeadDim, kHidden);
  velto::testing::writeAdapter(dir, {{"fine_tune_type", "lora"}, {"num_layers", kLayers},
                                     {"lora_parameters", {{"rank", 4}, {"scale", 2.0}}}},
                               tensors);
}

TEST(Phi3, PacksAndPackedScoresHaveThePerChatBits) {
  // familyChats() has chats shorter than original_max_position_embeddings and
  // one longer than a pass.
  const auto chats = familyChats();
  ModelThread thread;
  ScriptedLoader loader;
  velto::testing::TemporaryDirectory adapter;
  writePhi3Adapter(adapter.path());
  for (std::string kind : {"float32", "bfloat16", "q4"}) {
    SCOPED_TRACE(kind);
    auto dir = writePhi3Model(kind);
    auto container = onThread(thread, [&] { return loadModelContainer(dir, loader, thread); });
    auto context = contextOf(*container);
    onThread(thread, [&] {
      {
        const auto read = model::readAdapterDirectory(adapter.path());
        AppliedAdapter applied(read, *context.model);
        ASSERT_TRUE(context.model->packs()) << "adapted fused layers keep rows independent";
      }
      auto base = expectPackedScoresArePerChat(context, chats);
      auto adapted = expectPackedScoresArePerChat(context, chats, adapter.path());
      EXPECT_NE(adapted, base) << "the adapter changes the scores";
    });
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace velto::runtime::testing

// Mixtures of experts offer packed passes on the CPU, and packed scores have
// the per-chat bits: the router's choice is made per row, every expert's
// product runs on our row-independent kernels over the rows routed to it, and
// a row sums its experts in the order of their scores.

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "model/scoring.h"
#include "runtime/adapter.h"
#include "runtime_fixtures.h"

namespace velto::runtime::testing {
namespace {

using model::Chat;
using model::ScoringPasses;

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
  if (kind == "bfloat16") {
    for (auto& [name, w] : weights) w = mx::astype(w, mx::bfloat16);
    extra += "torch_dtype: 'bfloat16',\n";
  } else if (kind == "q4") {
    std::unordered_map<std::string, mx::array> quantized;
    for (auto& [name, w] : weights) {
      auto b = mx::astype(w, mx::bfloat16);
      if (w.ndim() >= 2 && name != "model.embed_tokens.weight") {
        auto q = mx::quantize(b, 32, 4);
        auto base = name.substr(0, name.size() - std::string(".weight").size());
        quantized.insert({name, q[0]});
        quantized.insert({base + ".scales", q[1]});
        quantized.insert({base + ".biases", q[2]});
      } else {
        quantized.insert({name, b});
      }
    }
    weights = std::move(quantized);
    extra += "quantization: {group_size: 32, bits: 4},\n";
  }
  auto config = tinyConfig(extra);
  auto at = config.find("'llama'");
  config.replace(at, 7, std::string("'") + family.modelType + "'");
  static std::atomic<int> serial{0};
  auto dir = fs::temp_directory_path() /
             ("velto-moe-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << config;
  mx::save_safetensors((dir / "model.safetensors").string(), weights);
  return dir;
}

Chat chat(std::initializer_list<std::pair<const char*, std::string>> messages) {
  Chat c;
  for (const auto& [role, content] : messages) c.push_back({{"role", role}, {"content", content}});
  return c;
}

std::string text(int length, int seed) {
  std::string s;
  for (int i = 0; i < length; ++i) s += static_cast<char>('a' + (i * 5 + seed * 11 + i / 3) % 26);
  return s;
}

TEST(MoeScoring, PackedPassesGiveThePerChatScoresBitForBit) {
  std::vector<Chat> chats;
  const std::string system = text(300, 2);
  for (int i = 0; i < 5; ++i)
    chats.push_back(chat({{"system", system}, {"user", text(3 + 7 * i, 20 + i)}}));
  chats.push_back(chat({{"user", "abc"}}));
  chats.push_back(chat({{"user", "abc"}, {"assistant", text(40, 5)}}));
  chats.push_back(chat({{"user", text(1100, 6)}}));

  ModelThread thread;
  ScriptedLoader loader;
  for (const auto& family : kFamilies) {
    for (std::string kind : {"float32", "bfloat16", "q4"}) {
      SCOPED_TRACE(std::string(family.modelType) + " " + kind);
      auto dir = writeMoeModel(family, kind);
      auto container = onThread(thread, [&] { return loadModelContainer(dir, loader, thread); });
      auto context = contextOf(*container);
      onThread(thread, [&] {
        ASSERT_TRUE(context.model->packs());
        auto packed = model::scoreChats(context, chats, std::nullopt);
        auto alone = model::scoreChats(context, chats, std::nullopt, ScoringPasses::perChat);
        ASSERT_EQ(packed.size(), alone.size());
        EXPECT_EQ(std::memcmp(packed.data(), alone.data(), packed.size() * sizeof(float)), 0);
        EXPECT_NE(*std::min_element(packed.begin(), packed.end()),
                  *std::max_element(packed.begin(), packed.end()));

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
        ASSERT_TRUE(context.model->packs()) << "adapted experts keep rows independent";
        auto adaptedPacked = model::scoreChats(context, chats, std::nullopt);
        auto adaptedAlone = model::scoreChats(context, chats, std::nullopt, ScoringPasses::perChat);
        EXPECT_EQ(std::memcmp(adaptedPacked.data(), adaptedAlone.data(),
                              adaptedPacked.size() * sizeof(float)), 0);
        EXPECT_NE(std::memcmp(adaptedPacked.data(), packed.data(), packed.size() * sizeof(float)),
                  0);
      });
      fs::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace velto::runtime::testing

// The families that are not plain pre-norm Llama blocks (Granite's
// multipliers, OLMo 2's post-sublayer norms, SmolLM3's layers without rotary
// positions) still offer packed passes on the CPU, and packed scores have the
// per-chat bits: their extra steps are elementwise or our row-wise kernels.

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "model/scoring.h"
#include "runtime_fixtures.h"

namespace velto::runtime::testing {
namespace {

using model::Chat;
using model::ScoringPasses;

struct Family {
  const char* modelType;
  const char* config;  // entries of its own
};

const Family kFamilies[] = {
    {"granite", "embedding_multiplier: 12.0, attention_multiplier: 0.125,\n"
                "residual_multiplier: 0.22, logits_scaling: 8.0,\n"},
    {"olmo2", ""},
    {"smollm3", "no_rope_layers: [1, 0], no_rope_layer_interval: 2,\n"},
};

// The tiny Llama weights rearranged into `family`'s layout, in `kind`
// ("float32", "bfloat16" or "q4": 4 bits in groups of 32, bfloat16 scales).
fs::path writeFamilyModel(const Family& family, const std::string& kind) {
  auto weights = tinyWeights(5);
  if (std::string(family.modelType) == "olmo2") {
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
  if (kind == "bfloat16") {
    for (auto& [name, w] : weights) w = mx::astype(w, mx::bfloat16);
    extra += "torch_dtype: 'bfloat16',\n";
  } else if (kind == "q4") {
    std::unordered_map<std::string, mx::array> quantized;
    for (auto& [name, w] : weights) {
      auto b = mx::astype(w, mx::bfloat16);
      if (w.ndim() == 2 && name != "model.embed_tokens.weight") {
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
             ("velto-family-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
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
  for (int i = 0; i < length; ++i) s += static_cast<char>('a' + (i * 7 + seed * 13 + i / 5) % 26);
  return s;
}

TEST(FamilyScoring, PackedPassesGiveThePerChatScoresBitForBit) {
  // A shared system prompt, chats that are prefixes of one another, and one
  // longer than a pass.
  std::vector<Chat> chats;
  const std::string system = text(300, 1);
  for (int i = 0; i < 6; ++i)
    chats.push_back(chat({{"system", system}, {"user", text(4 + 5 * i, 10 + i)}}));
  chats.push_back(chat({{"user", "abc"}}));
  chats.push_back(chat({{"user", "abc"}, {"assistant", text(30, 3)}}));
  chats.push_back(chat({{"user", text(1100, 4)}}));

  ModelThread thread;
  ScriptedLoader loader;
  for (const auto& family : kFamilies) {
    for (std::string kind : {"float32", "bfloat16", "q4"}) {
      SCOPED_TRACE(std::string(family.modelType) + " " + kind);
      auto dir = writeFamilyModel(family, kind);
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
      });
      fs::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace velto::runtime::testing

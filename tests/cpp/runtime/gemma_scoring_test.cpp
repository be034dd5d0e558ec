// Gemma 2 and Gemma 3 on the CPU still offer packed passes: sliding windows,
// soft caps, the scaled embedding, GELU and the extra norms keep every row
// independent of the rest of the pass, so packed scores (chats sharing a
// prefix longer than the window, a chat longer than a pass) have the bits of
// one pass per chat.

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
  std::string extra;
  if (kind == "bfloat16") {
    for (auto& [name, w] : weights) w = mx::astype(w, mx::bfloat16);
    extra = "torch_dtype: 'bfloat16',\n";
  } else if (kind == "q4") {
    std::unordered_map<std::string, mx::array> quantized;
    for (auto& [name, w] : weights) {
      auto b = mx::astype(w, mx::bfloat16);
      if (w.ndim() == 2) {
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
    extra = "quantization: {group_size: 32, bits: 4},\n";
  }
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
  static std::atomic<int> serial{0};
  auto dir = fs::temp_directory_path() /
             ("velto-gemma-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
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

TEST(GemmaScoring, PackedPassesGiveThePerChatScoresBitForBit) {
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
      auto dir = writeGemmaModel(family, kind);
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

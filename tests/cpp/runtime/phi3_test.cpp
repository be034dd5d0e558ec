// Phi-3's fused projections, partial rotation and LongRoPE attention factor
// keep rows independent: the model packs passes on the CPU, with and without
// a LoRA adapter on the fused layers, and packed scores have the per-chat bits.

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "model/adapter_directory.h"
#include "model/scoring.h"
#include "runtime/adapter.h"
#include "runtime_fixtures.h"
#include "tests/cpp/adapters/fakes.h"

namespace velto::runtime::testing {
namespace {

using model::Chat;
using model::ScoringPasses;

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
  if (kind == "bfloat16") {
    for (auto& [name, w] : weights) w = mx::astype(w, mx::bfloat16);
    extra += "torch_dtype: 'bfloat16',\n";
  } else if (kind == "q4") {
    std::unordered_map<std::string, mx::array> quantized;
    for (auto& [name, w] : weights) {
      auto b = mx::astype(w, mx::bfloat16);
      if (w.ndim() == 2 && name != "model.embed_tokens.weight") {
        auto parts = mx::quantize(b, 32, 4);
        auto base = name.substr(0, name.size() - std::string(".weight").size());
        quantized.insert({name, parts[0]});
        quantized.insert({base + ".scales", parts[1]});
        quantized.insert({base + ".biases", parts[2]});
      } else {
        quantized.insert({name, b});
      }
    }
    weights = std::move(quantized);
    extra += "quantization: {group_size: 32, bits: 4},\n";
  }
  auto config = tinyConfig(extra);
  config.replace(config.find("'llama'"), 7, "'phi3'");
  static std::atomic<int> serial{0};
  auto dir = fs::temp_directory_path() /
             ("velto-phi3-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << config;
  mx::save_safetensors((dir / "model.safetensors").string(), weights);
  return dir;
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

Chat chat(std::initializer_list<std::pair<const char*, std::string>> messages) {
  Chat c;
  for (const auto& [role, content] : messages) c.push_back({{"role", role}, {"content", content}});
  return c;
}

std::string text(int length, int seed) {
  std::string s;
  for (int i = 0; i < length; ++i) s += static_cast<char>('a' + (i * 5 + seed * 11 + i / 7) % 26);
  return s;
}

TEST(Phi3, PacksAndPackedScoresHaveThePerChatBits) {
  // A shared system prompt, chats that are prefixes of one another, one
  // shorter than original_max_position_embeddings and one longer than a pass.
  std::vector<Chat> chats;
  const std::string system = text(300, 1);
  for (int i = 0; i < 5; ++i)
    chats.push_back(chat({{"system", system}, {"user", text(4 + 6 * i, 20 + i)}}));
  chats.push_back(chat({{"user", "ab"}}));
  chats.push_back(chat({{"user", "ab"}, {"assistant", text(30, 3)}}));
  chats.push_back(chat({{"user", text(1100, 4)}}));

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
      ASSERT_TRUE(context.model->packs());
      {
        AppliedAdapter applied(model::readAdapterDirectory(adapter.path()), *context.model);
        ASSERT_TRUE(context.model->packs()) << "adapted fused layers keep rows independent";
      }
      std::vector<float> base;
      for (std::optional<fs::path> path : {std::optional<fs::path>{}, std::optional{adapter.path()}}) {
        SCOPED_TRACE(path ? "lora" : "no adapter");
        auto packed = model::scoreChats(context, chats, path);
        auto alone = model::scoreChats(context, chats, path, ScoringPasses::perChat);
        ASSERT_EQ(packed.size(), alone.size());
        EXPECT_EQ(std::memcmp(packed.data(), alone.data(), packed.size() * sizeof(float)), 0);
        EXPECT_NE(*std::min_element(packed.begin(), packed.end()),
                  *std::max_element(packed.begin(), packed.end()));
        if (!path) base = packed;
        else EXPECT_NE(packed, base) << "the adapter changes the scores";
      }
    });
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace velto::runtime::testing

// Scores have the same bits however a call's forward passes are arranged:
// shared beginnings once and chats packed into passes, or one pass per chat
// over its whole prompt. Over mixes of chats, float32, bfloat16 and 4-bit
// models, on every CPU variant, and with LoRA and DoRA adapters.

#include <cstring>

#include <gtest/gtest.h>

#include "model/adapter_directory.h"
#include "model/scoring.h"
#include "runtime/adapters/adapter.h"
#include "runtime/cpu/isa.h"
#include "scoring_fixtures.h"
#include "tests/cpp/adapters/fakes.h"

namespace velto::runtime::testing {
namespace {

using model::Chat;
using model::ScoringPasses;

struct Mix {
  std::string name;
  std::vector<Chat> chats;
};

// The scripted tokenizer makes one token per byte of "role:content|".
std::vector<Mix> mixes() {
  const std::string system = text(700, 1), longSystem = text(2300, 2);
  std::vector<Mix> all;
  all.push_back({"no common prefix",
                 {chat({{"system", "alpha"}}), chat({{"user", "beta beta"}}),
                  chat({{"assistant", "gamma"}, {"user", "x"}})}});
  Mix shared{"a common system prompt", {}};
  for (int i = 0; i < 12; ++i)
    shared.chats.push_back(chat({{"system", system}, {"user", text(5 + 3 * i, 10 + i)}}));
  all.push_back(shared);
  const Chat a = chat({{"user", "abc"}});
  const Chat b = chat({{"user", "abc"}, {"user", text(40, 3)}});
  const Chat c = chat({{"user", "abc"}, {"user", text(40, 3)}, {"assistant", text(50, 4)}});
  all.push_back({"prefixes of one another", {c, a, b, chat({{"user", "ab"}})}});
  all.push_back({"identical chats", {b, b, a, b}});
  all.push_back({"one chat", {c}});
  Mix many{"many short chats", {}};
  for (int i = 0; i < 80; ++i) many.chats.push_back(chat({{"user", text(3 + i % 17, i)}}));
  all.push_back(many);
  all.push_back({"longer than a pass",
                 {chat({{"system", longSystem}, {"user", "one"}}),
                  chat({{"user", text(2600, 5)}}),
                  chat({{"system", longSystem}, {"user", "two, longer"}}),
                  chat({{"system", longSystem}})}});
  return all;
}

// LoRA or DoRA on the attention's q and v and the feed-forward's down
// projection of both blocks.
void writeTinyAdapter(const fs::path& dir, const std::string& type) {
  std::unordered_map<std::string, mx::array> tensors;
  std::uint64_t seed = 900;
  for (int b = 0; b < kLayers; ++b) {
    for (auto [name, in, out] : {std::tuple{"self_attn.q_proj", kHidden, kHeads * kHeadDim},
                                 std::tuple{"self_attn.v_proj", kHidden, kKvHeads * kHeadDim},
                                 std::tuple{"mlp.down_proj", kIntermediate, kHidden}}) {
      auto prefix = "model.layers." + std::to_string(b) + "." + name;
      tensors.emplace(prefix + ".lora_a", velto::testing::randomMatrix(in, 4, seed++));
      tensors.emplace(prefix + ".lora_b", velto::testing::randomMatrix(4, out, seed++));
      if (type == "dora")
        tensors.emplace(prefix + ".m", mx::add(mx::abs(velto::testing::randomMatrix(1, out, seed++)),
                                               mx::array(0.5f)));
    }
  }
  for (auto& [name, t] : tensors)
    if (name.ends_with(".m")) t = mx::reshape(t, {-1});
  velto::testing::writeAdapter(dir, {{"fine_tune_type", type}, {"num_layers", kLayers},
                                     {"lora_parameters", {{"rank", 4}, {"scale", 2.0}}}},
                               tensors);
}

TEST(ScoringPasses, PackedPassesGiveThePerChatScoresBitForBit) {
  ModelThread thread;
  ScriptedLoader loader;
  velto::testing::TemporaryDirectory adapters;
  for (std::string type : {"lora", "dora"}) {
    fs::create_directories(adapters.path() / type);
    writeTinyAdapter(adapters.path() / type, type);
  }
  const auto all = mixes();
  for (std::string kind : {"float32", "bfloat16", "q4"}) {
    SCOPED_TRACE(kind);
    auto dir = writeTinyModelOfKind(kind);
    auto container = onThread(thread, [&] { return loadModelContainer(dir, loader, thread); });
    auto context = contextOf(*container);
    onThread(thread, [&] {
      ASSERT_TRUE(context.model->packs());
      {
        const auto read = model::readAdapterDirectory(adapters.path() / "dora");
        AppliedAdapter applied(read, *context.model);
        ASSERT_TRUE(context.model->packs()) << "adapted layers keep rows independent";
      }
      std::vector<float> before;
      const auto native = cpu::activeIsa();
      for (auto isa : cpu::kAllIsas) {
        if (!cpu::isaSupported(isa)) continue;
        // Under the sanitizers every kernel runs several times slower; the
        // other variants' memory use is covered by the kernels' own tests.
        if (kSanitized && isa != native) continue;
        cpu::IsaOverride use(isa);
        // The adapters on the variant in use only.
        std::vector<std::optional<std::string>> adapterTypes{std::nullopt};
        if (isa == native) adapterTypes.insert(adapterTypes.end(), {"lora", "dora"});
        for (const auto& adapter : adapterTypes) {
          std::optional<fs::path> path;
          if (adapter) path = adapters.path() / *adapter;
          for (const auto& mix : all) {
            SCOPED_TRACE(std::string(cpu::isaName(isa)) + ", " + adapter.value_or("no adapter") +
                         ", " + mix.name);
            auto packed = model::scoreChats(context, mix.chats, path);
            auto alone = model::scoreChats(context, mix.chats, path, ScoringPasses::perChat);
            EXPECT_TRUE(sameBits(packed, alone));
            if (!adapter && mix.name == "a common system prompt") before = packed;
          }
        }
        // After the adapter calls, the base model's scores are as before.
        EXPECT_TRUE(sameBits(model::scoreChats(context, all[1].chats, std::nullopt), before));
      }
      // The scores say something: not all the same.
      auto scores = model::scoreChats(context, all[1].chats, std::nullopt);
      EXPECT_NE(*std::min_element(scores.begin(), scores.end()),
                *std::max_element(scores.begin(), scores.end()));
    });
  }
}

}  // namespace
}  // namespace velto::runtime::testing

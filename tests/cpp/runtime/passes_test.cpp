// A prompt position's logits have the same bits however the work is arranged:
// computed alone, as one row of a longer pass, after a cached prefix (in
// chunks or one token at a time), and with 1, 2 or all kernel threads, for
// float32, bfloat16 and 4-bit models and every CPU kernel variant. LFM2's
// short convolutions and Qwen3.5's gated delta rule layers carry their state
// from pass to pass in the cache, also through passes shorter than the state.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/isa.h"
#include "runtime/cpu/threads.h"
#include "runtime/passes/kv_cache.h"
#include "runtime_fixtures.h"

namespace velto::runtime::testing {
namespace {

bool sameBits(const mx::array& a, const mx::array& b) {
  if (a.shape() != b.shape() || a.dtype() != b.dtype()) return false;
  auto ca = mx::contiguous(a), cb = mx::contiguous(b);
  mx::eval(ca, cb);
  return std::memcmp(ca.data<char>(), cb.data<char>(), ca.nbytes()) == 0;
}

std::vector<std::int32_t> promptIds(int n) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back((i * 37 + 11) % (kVocab - 3) + 3);
  return ids;
}

mx::array slice(const mx::array& tokens, int begin, int end) {
  return mx::slice(tokens, {0, begin}, {1, end});
}

struct Fixture {
  std::string name;
  std::function<fs::path()> write;
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> all;
  for (std::string kind : {"float32", "bfloat16", "q4"}) {
    all.push_back({"llama " + kind, [kind] { return writeTinyModelOfKind(kind); }});
    all.push_back({"lfm2 " + kind, [kind] { return writeTinyLfm2OfKind(kind); }});
    all.push_back({"qwen3_5 " + kind, [kind] { return writeTinyQwen3_5OfKind(kind); }});
  }
  all.push_back({"lfm2 float32, width 4", [] { return writeTinyLfm2OfKind("float32", 4); }});
  return all;
}

TEST(RuntimePasses, APositionsLogitsDoNotDependOnHowThePromptIsRun) {
  ModelThread thread;
  ScriptedLoader loader;
  for (const auto& fixture : fixtures()) {
    SCOPED_TRACE(fixture.name);
    auto dir = fixture.write();
    auto container = onThread(thread, [&] { return loadModelContainer(dir, loader, thread); });
    auto context = contextOf(*container);
    onThread(thread, [&] {
      auto& model = *context.model;
      auto ids = promptIds(300);
      mx::array all(ids.begin(), {1, 300}, mx::int32);
      constexpr int kLength = 260;  // the position under test is 259, past a cache step
      for (auto isa : cpu::kAllIsas) {
        if (!cpu::isaSupported(isa)) continue;
        cpu::IsaOverride use(isa);
        SCOPED_TRACE(cpu::isaName(isa));
        auto alone = model.lastLogits(slice(all, 0, kLength), nullptr);
        mx::eval(alone);
        // One row of a longer pass.
        auto longer = model(all, nullptr);
        auto row = mx::reshape(mx::slice(longer, {0, kLength - 1, 0}, {1, kLength, kVocab}),
                               {1, kVocab});
        EXPECT_TRUE(sameBits(row, alone)) << "inside a pass of 300";
        // After a cached prefix: two passes, chunks then single tokens, and
        // single tokens from the start (passes shorter than a convolution's
        // state); with the cache's buffers in whole steps, exactly as long as
        // the prompt, or limited to fewer positions than it reaches; grown
        // chunk by chunk or reserved for the whole prompt at the first one.
        for (const std::vector<int>& cuts :
             {std::vector<int>{0, 131, kLength},
              std::vector<int>{0, 100, 200, 250, 251, 252, 253, 254, 255, 256, 257, 258, 259,
                               kLength},
              std::vector<int>{0, 1, 2, 3, 5, kLength}}) {
          for (int limit : {0, kLength, 150}) {
            for (int reserved : {0, kLength}) {
              auto cache = model.newCache();
              cache->limitCapacity(limit);
              cache->reserve(reserved);
              const int final = limit == kLength ? kLength : 512;
              std::optional<mx::array> logits;
              for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
                logits = model.lastLogits(slice(all, cuts[i], cuts[i + 1]), cache.get());
                if (i == 0 && reserved)
                  for (int positions : cache->capacities())
                    EXPECT_EQ(positions, final) << "after the first of " << cuts.size() - 1;
              }
              EXPECT_TRUE(sameBits(*logits, alone))
                  << cuts.size() - 1 << " passes, capacity limit " << limit << ", reserved "
                  << reserved;
              for (int positions : cache->capacities()) EXPECT_EQ(positions, final);
            }
          }
        }
        for (int threads : {1, 2}) {
          cpu::ThreadCountOverride team(threads);
          EXPECT_TRUE(sameBits(model.lastLogits(slice(all, 0, kLength), nullptr), alone))
              << threads << " threads";
        }
      }
    });
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace velto::runtime::testing

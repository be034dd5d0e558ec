// Off the CPU kernels, a sliding window or a soft cap of the logits is spelled
// out with MLX operations (masks, tanh); here, on the CPU, that form must agree
// with our kernel's options, also for queries after a cached prefix and for
// grouped heads.

#include <gtest/gtest.h>

#include "runtime/layers/layers.h"

namespace velto::runtime {
namespace {

mx::array random(const mx::Shape& shape, std::uint64_t seed) {
  return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

TEST(MaskedAttention, AgreesWithTheKernelsWindowAndSoftCap) {
  struct Case {
    int queries, keys, window;
    float softCap;
  };
  // Whole prompts, chunks after a prefix, one decoding step; windows shorter
  // and longer than the keys; with and without a cap.
  const Case cases[] = {{24, 24, 5, 0.0f}, {24, 24, 0, 2.0f},  {7, 30, 4, 1.5f},
                        {1, 30, 6, 0.0f},  {1, 30, 3, 50.0f}, {10, 12, 40, 3.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.queries) + " queries over " + std::to_string(c.keys) +
                 " keys, window " + std::to_string(c.window) + ", cap " +
                 std::to_string(c.softCap));
    auto q = random({1, 4, c.queries, 16}, 1);
    auto k = mx::multiply(random({1, 2, c.keys, 16}, 2), mx::array(2.0f));
    auto v = random({1, 2, c.keys, 16}, 3);
    AttentionOptions options{0.25f, c.window, c.softCap};
    auto ours = cpu::attention(q, k, v, options);
    auto masked = attendWithMask(q, k, v, options);
    EXPECT_TRUE(mx::allclose(ours, masked, 1e-5, 1e-5).item<bool>());
    // The window and the cap really change the result.
    if (c.window > 0 && c.window < c.keys) {
      auto unwindowed = cpu::attention(q, k, v, AttentionOptions{0.25f, 0, c.softCap});
      EXPECT_FALSE(mx::allclose(ours, unwindowed, 1e-3, 1e-3).item<bool>());
    }
  }
}

}  // namespace
}  // namespace velto::runtime

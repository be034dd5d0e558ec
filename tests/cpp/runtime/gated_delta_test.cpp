// Off the CPU kernels, the gated delta rule runs as MLX operations row after
// row; here, on the CPU, that form must agree with the kernel, also for runs
// that continue a state, grouped heads and several runs in one pass.

#include <gtest/gtest.h>

#include "runtime/families/gated_delta.h"

namespace velto::runtime {
namespace {

mx::array random(const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
  return mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed));
}

TEST(GatedDeltaOperations, AgreeWithTheKernel) {
  const int B = 1, L = 11, Hk = 2, Hv = 4, Dk = 8, Dv = 6;
  cpu::DeltaInputs in{random({B, L, Hk, Dk}, 1), random({B, L, Hk, Dk}, 2),
                      random({B, L, Hv, Dv}, 3), random({B, L, Hv}, 4),
                      random({B, L, Hv}, 5, 2.0f),
                      mx::log(mx::random::uniform(0.02f, 1.0f, {Hv}, mx::float32,
                                                  mx::random::key(6))),
                      random({Hv}, 7, 0.5f),
                      {mx::multiply(random({B, Hv, Dk, Dv}, 8), mx::array(0.3f))}};
  // A fresh run kept, a run from the given state kept, a fresh one dropped.
  const std::vector<cpu::DeltaRun> runs{{0, 4, -1, true}, {4, 5, 0, true}, {9, 2, -1, false}};
  auto kernel = cpu::gatedDeltaRule(in, runs);
  auto operations = deltaRuleWithOps(in, runs);
  ASSERT_EQ(kernel.size(), 3u);
  ASSERT_EQ(operations.size(), 3u);
  for (std::size_t i = 0; i < kernel.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kernel[i].shape(), operations[i].shape());
    EXPECT_TRUE(mx::allclose(kernel[i], operations[i], 1e-5, 1e-5).item<bool>());
  }
  // The given state matters.
  EXPECT_FALSE(mx::allclose(mx::slice(kernel[0], {0, 4, 0, 0}, {B, 9, Hv, Dv}),
                            mx::slice(cpu::gatedDeltaRule(in, {{0, 4, -1, true},
                                                               {4, 5, -1, true},
                                                               {9, 2, -1, false}})[0],
                                      {0, 4, 0, 0}, {B, 9, Hv, Dv}),
                            1e-3, 1e-3)
                   .item<bool>());
}

}  // namespace
}  // namespace velto::runtime

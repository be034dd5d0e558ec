// bfloat16 products sum in float32 on every variant. The kernels are asked for
// a float32 result, so that no rounding of the output hides how the sums were
// taken: a float32 sum of n products of random sign strays about sqrt(n)
// float32 steps of the sum of their magnitudes from the exact sum, while one
// rounding of a partial sum to bfloat16 (an accumulator kept in bfloat16, a
// chunk's sum rounded before it is added) strays by 2^-9 of that partial sum,
// a few hundred times more at these sizes.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_test_support.h"
#include "runtime/cpu/kernels.h"

namespace velto::runtime::cpu::testing {
namespace {

std::uint16_t toBf16(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return static_cast<std::uint16_t>((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

double fromBf16(std::uint16_t h) {
  const std::uint32_t u = std::uint32_t(h) << 16;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

TEST(CpuDense, Bfloat16ProductsSumInFloat32) {
  // 1 to 3 rows take the decoding form, 13 a tile of many rows and its rest;
  // 37 columns a whole panel and part of one; 4097 an odd last pair.
  const int cols = 37, inner = 4097;
  std::mt19937 random(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::uint16_t> w(static_cast<std::size_t>(cols) * inner);
  for (auto& v : w) v = toBf16(0.05f * normal(random));
  for (Isa isa : supportedIsas()) {
    for (int rows : {1, 2, 3, 13}) {
      SCOPED_TRACE(std::string(isaName(isa)) + ", " + std::to_string(rows) + " rows");
      std::vector<std::uint16_t> x(static_cast<std::size_t>(rows) * inner);
      for (auto& v : x) v = toBf16(normal(random));
      std::vector<float> out(static_cast<std::size_t>(rows) * cols);
      const DenseProblem p{x.data(),   ElementType::bf16, inner,    w.data(), ElementType::bf16,
                           inner,      nullptr,           ElementType::f32, out.data(),
                           ElementType::f32, cols, rows,  cols,     inner};
      kernels(isa).dense(p, Block{0, rows, 0, cols});
      double worst = 0.0;
      for (int m = 0; m < rows; ++m)
        for (int n = 0; n < cols; ++n) {
          double sum = 0.0, magnitude = 0.0;
          for (int k = 0; k < inner; ++k) {
            const double term = fromBf16(x[m * inner + k]) * fromBf16(w[n * inner + k]);
            sum += term;
            magnitude += std::fabs(term);
          }
          worst = std::fmax(worst, std::fabs(out[m * cols + n] - sum) / magnitude);
        }
      EXPECT_LE(worst, std::sqrt(double(inner)) * 0x1p-23);
    }
  }
}

}  // namespace
}  // namespace velto::runtime::cpu::testing

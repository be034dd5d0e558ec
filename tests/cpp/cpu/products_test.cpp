// Linear products through the CPU kernels: every instruction-set variant
// against a float32 reference built from MLX operations, and every row's
// result independent of the other rows, the team size and the variant's split.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "cpu_test_support.h"
#include "runtime/cpu/products.h"

namespace velto::runtime::cpu::testing {
namespace {

// |ours - reference| <= bound, where bound grows with the magnitudes summed:
// S = Σ|x·w| + |bias|, times the output's rounding plus float32 summation
// error (and, for quantized bfloat16 products, the weight's own rounding).
void expectClose(const mx::array& ours, const mx::array& reference, const mx::array& magnitude,
                 double relative) {
  auto o = mx::astype(ours, mx::float32);
  auto r = mx::astype(reference, mx::float32);
  auto bound = mx::add(mx::multiply(magnitude, mx::array(static_cast<float>(relative))),
                       mx::array(1e-30f));
  auto excess = mx::max(mx::divide(mx::abs(mx::subtract(o, r)), bound)).item<float>();
  EXPECT_LE(excess, 1.0f) << "worst error " << excess << " times the bound";
}

struct DenseCase {
  mx::Dtype x, w;
  int rows, cols, inner;
  bool bias;
};

TEST(CpuDense, EveryVariantMatchesTheReference) {
  const std::vector<DenseCase> cases = {
      {mx::float32, mx::float32, 7, 33, 4097, true}, {mx::float32, mx::float32, 1, 1, 1, false},
      {mx::bfloat16, mx::bfloat16, 33, 31, 255, true}, {mx::bfloat16, mx::bfloat16, 1, 255, 33, false},
      {mx::bfloat16, mx::bfloat16, 32, 7, 4097, false}, {mx::float16, mx::float16, 7, 33, 255, true},
      {mx::float32, mx::bfloat16, 5, 32, 100, false},   {mx::bfloat16, mx::float32, 3, 17, 31, true},
      {mx::float16, mx::float32, 2, 9, 64, false},      {mx::float32, mx::float16, 65, 70, 40, true},
  };
  onModelThread([&] {
    for (Isa isa : supportedIsas()) {
      IsaOverride use(isa);
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(isaName(isa)) + " x " + dtypeName(c.x) + " w " + dtypeName(c.w) +
                     " " + std::to_string(c.rows) + "x" + std::to_string(c.cols) + "x" +
                     std::to_string(c.inner));
        auto x = randomArray({c.rows, c.inner}, c.x, 1);
        auto w = randomArray({c.cols, c.inner}, c.w, 2, 0.1f);
        std::optional<mx::array> b;
        if (c.bias) b = randomArray({c.cols}, c.x, 3);
        auto ours = denseLinear(x, w, b);
        auto x32 = mx::astype(x, mx::float32), w32 = mx::astype(w, mx::float32);
        auto reference = mx::matmul(x32, mx::transpose(w32));
        auto magnitude = mx::matmul(mx::abs(x32), mx::transpose(mx::abs(w32)));
        if (b) {
          reference = mx::add(reference, mx::astype(*b, mx::float32));
          magnitude = mx::add(magnitude, mx::abs(mx::astype(*b, mx::float32)));
        }
        EXPECT_EQ(ours.dtype(), mx::promote_types(c.x, c.w));
        expectClose(ours, reference, magnitude, roundingOf(ours.dtype()) + 1e-5);
      }
    }
  });
}

TEST(CpuDense, StridedAndBatchedInputs) {
  onModelThread([] {
    auto x = randomArray({2, 40, 3, 64}, mx::bfloat16, 4);
    auto view = mx::slice(mx::transpose(x, {0, 2, 1, 3}), {0, 1, 3, 0}, {2, 3, 37, 64});
    auto w = randomArray({64, 96}, mx::bfloat16, 5);          // used transposed: 96 x 64
    auto wt = mx::transpose(w);
    auto ours = denseLinear(view, wt, std::nullopt);
    auto plain = denseLinear(mx::contiguous(view), mx::contiguous(wt), std::nullopt);
    EXPECT_EQ(ours.shape(), (mx::Shape{2, 2, 34, 96}));
    EXPECT_TRUE(sameBits(ours, plain));
  });
}

// Row r of a product must have the same bits whatever else is computed with it.
template <class Product>
void expectRowsIndependent(const mx::array& x, Product product) {
  const int rows = x.shape(0);
  auto whole = product(x);
  mx::eval(whole);
  for (Isa isa : supportedIsas()) {
    IsaOverride use(isa);
    auto reference = product(x);
    mx::eval(reference);
    for (int threads : {1, 2, availableCpus()}) {
      ThreadCountOverride team(threads);
      SCOPED_TRACE(std::string(isaName(isa)) + ", " + std::to_string(threads) + " threads");
      EXPECT_TRUE(sameBits(product(x), reference));
      for (auto [begin, end] : {std::pair{0, 1}, {rows - 1, rows}, {3, 10}, {64, 129}}) {
        auto part = mx::slice(x, {begin, 0}, {end, x.shape(1)});
        auto expected = mx::slice(reference, {begin, 0}, {end, reference.shape(1)});
        EXPECT_TRUE(sameBits(product(part), expected)) << "rows " << begin << ".." << end;
      }
    }
  }
}

TEST(CpuDense, RowsAreIndependentOfTheBatchAndTheTeam) {
  onModelThread([] {
    for (auto dtype : {mx::float32, mx::bfloat16, mx::float16}) {
      SCOPED_TRACE(dtypeName(dtype));
      auto x = randomArray({255, 1000}, dtype, 6);
      auto w = randomArray({301, 1000}, dtype, 7, 0.05f);
      auto b = randomArray({301}, dtype, 8);
      expectRowsIndependent(x, [&](const mx::array& rows) { return denseLinear(rows, w, b); });
    }
    // Many outputs: one row streams through blocks of several hundred
    // columns, ending within a step of six rows.
    auto x = randomArray({130, 520}, mx::bfloat16, 9);
    auto w = randomArray({3001, 520}, mx::bfloat16, 10, 0.05f);
    expectRowsIndependent(x, [&](const mx::array& rows) { return denseLinear(rows, w, std::nullopt); });
  });
}

struct QuantizedCase {
  mx::Dtype x, scales;
  int bits, group, rows, cols, inner;
};

TEST(CpuQuantized, EveryVariantMatchesTheDequantizedReference) {
  const std::vector<QuantizedCase> cases = {
      {mx::bfloat16, mx::bfloat16, 4, 64, 7, 33, 1024},  {mx::bfloat16, mx::bfloat16, 8, 32, 1, 31, 96},
      {mx::bfloat16, mx::bfloat16, 4, 128, 33, 7, 640},  {mx::float32, mx::float32, 4, 32, 5, 40, 544},
      {mx::float32, mx::float32, 8, 64, 1, 255, 192},    {mx::float16, mx::float16, 4, 64, 3, 10, 128},
      {mx::bfloat16, mx::float32, 4, 64, 2, 20, 256},    {mx::float32, mx::bfloat16, 8, 128, 4, 12, 4096},
  };
  onModelThread([&] {
    for (Isa isa : supportedIsas()) {
      IsaOverride use(isa);
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(isaName(isa)) + " x " + dtypeName(c.x) + " scales " +
                     dtypeName(c.scales) + " " + std::to_string(c.bits) + " bits, group " +
                     std::to_string(c.group) + ", " + std::to_string(c.rows) + "x" +
                     std::to_string(c.cols) + "x" + std::to_string(c.inner));
        auto x = randomArray({c.rows, c.inner}, c.x, 11);
        auto w = randomArray({c.cols, c.inner}, c.scales, 12, 0.1f);
        auto q = mx::quantize(w, c.group, c.bits);
        auto bias = randomArray({c.cols}, c.x, 13);
        auto ours = quantizedLinear(x, q[0], q[1], q[2], bias, c.group, c.bits);
        auto expected = mx::quantized_matmul(x, q[0], q[1], q[2], true, c.group, c.bits);
        EXPECT_EQ(ours.dtype(), expected.dtype());
        auto dq = mx::dequantize(q[0], mx::astype(q[1], mx::float32), mx::astype(q[2], mx::float32),
                                 c.group, c.bits);
        auto x32 = mx::astype(x, mx::float32);
        auto reference = mx::add(mx::matmul(x32, mx::transpose(dq)), mx::astype(bias, mx::float32));
        auto magnitude = mx::add(mx::matmul(mx::abs(x32), mx::transpose(mx::abs(dq))),
                                 mx::abs(mx::astype(bias, mx::float32)));
        // bfloat16 products round each dequantized weight to bfloat16 first.
        double weightRounding = ours.dtype() == mx::bfloat16 ? roundingOf(mx::bfloat16) : 0.0;
        expectClose(ours, reference, magnitude, roundingOf(ours.dtype()) + weightRounding + 1e-5);
      }
    }
  });
}

// The weights as the kernels must see them: fma(scale, q, bias) in float32,
// rounded to nearest even when the product runs in bfloat16.
mx::array dequantizedOnTheHost(const mx::array& packed, const mx::array& scales,
                               const mx::array& biases, int group, int bits, bool toBf16) {
  auto s = mx::astype(scales, mx::float32), b = mx::astype(biases, mx::float32);
  auto w = mx::contiguous(packed);
  mx::eval(s, b, w);
  const int rows = w.shape(0);
  const std::int64_t inner = static_cast<std::int64_t>(w.shape(1)) * 32 / bits;
  std::vector<float> values(static_cast<std::size_t>(rows * inner));
  std::vector<std::uint16_t> halves(values.size());
  for (int n = 0; n < rows; ++n)
    for (std::int64_t k = 0; k < inner; ++k) {
      const std::uint32_t word = w.data<std::uint32_t>()[n * w.shape(1) + k * bits / 32];
      const auto q = static_cast<float>((word >> (k * bits % 32)) & ((1u << bits) - 1u));
      const std::int64_t g = n * (inner / group) + k / group;
      const float v = std::fma(s.data<float>()[g], q, b.data<float>()[g]);
      std::uint32_t u;
      std::memcpy(&u, &v, sizeof u);
      const auto i = static_cast<std::size_t>(n * inner + k);
      values[i] = v;
      halves[i] = static_cast<std::uint16_t>((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
    }
  const mx::Shape shape{rows, static_cast<int>(inner)};
  if (!toBf16) return mx::array(values.data(), shape, mx::float32);
  return mx::view(mx::array(halves.data(), shape, mx::uint16), mx::bfloat16);
}

// The AVX2 variant's bfloat16 product over quantized weights, written out on
// the host: per row and group, x scaled by 2^-e (e from the group's largest
// magnitude in [2^E, 2^(E+1)): E - 14; 0 for an all-zero group) and rounded
// to an integer, the exact sums A = Σ xi·q and X = Σ xi, then
// out = fma(ldexp(s, e), A, out), out = fma(ldexp(b, e), X, out) over the
// groups in order, plus the layer's bias. Rows holding an infinity or a NaN
// are left to the float path: nullopt.
std::vector<std::optional<std::vector<float>>> integerProductOnTheHost(
    const mx::array& x, const mx::array& packed, const mx::array& scales, const mx::array& biases,
    const mx::array& bias, int group, int bits) {
  auto xf = mx::astype(x, mx::float32), s = mx::astype(scales, mx::float32);
  auto b = mx::astype(biases, mx::float32), lb = mx::astype(bias, mx::float32);
  auto w = mx::contiguous(packed);
  mx::eval(xf, s, b, lb, w);
  const int rows = x.shape(0), inner = x.shape(1), cols = w.shape(0), groups = inner / group;
  std::vector<std::optional<std::vector<float>>> out(static_cast<std::size_t>(rows));
  for (int m = 0; m < rows; ++m) {
    const float* xr = xf.data<float>() + static_cast<std::ptrdiff_t>(m) * inner;
    if (!std::all_of(xr, xr + inner, [](float v) { return std::isfinite(v); })) continue;
    std::vector<std::int64_t> xi(static_cast<std::size_t>(inner));
    std::vector<int> exponent(static_cast<std::size_t>(groups));
    for (int g = 0; g < groups; ++g) {
      float largest = 0.0f;
      for (int k = g * group; k < (g + 1) * group; ++k) largest = std::max(largest, std::fabs(xr[k]));
      int e = 0;
      if (largest != 0.0f) {
        std::frexp(largest, &e);  // largest in [2^(e-1), 2^e)
        e = e - 1 - 14;
      }
      exponent[g] = e;
      for (int k = g * group; k < (g + 1) * group; ++k)
        xi[k] = static_cast<std::int64_t>(std::nearbyint(std::ldexp(static_cast<double>(xr[k]), -e)));
    }
    std::vector<float> row(static_cast<std::size_t>(cols));
    for (int n = 0; n < cols; ++n) {
      float sum = 0.0f;
      for (int g = 0; g < groups; ++g) {
        std::int64_t a = 0, total = 0;
        for (int k = g * group; k < (g + 1) * group; ++k) {
          const std::uint32_t word = w.data<std::uint32_t>()[n * w.shape(1) + k * bits / 32];
          a += xi[k] * static_cast<std::int64_t>((word >> (k * bits % 32)) & ((1u << bits) - 1u));
          total += xi[k];
        }
        const int at = n * groups + g;
        sum = std::fma(std::ldexp(s.data<float>()[at], exponent[g]), static_cast<float>(a), sum);
        sum = std::fma(std::ldexp(b.data<float>()[at], exponent[g]), static_cast<float>(total), sum);
      }
      row[n] = sum + lb.data<float>()[n];
    }
    out[m] = std::move(row);
  }
  return out;
}

// x with the awkward cases in its groups: all zeros, subnormal and huge
// values beside ordinary ones, values far below their group's largest (and
// rounding ties of the scaled value), negative zeros; row 1 holds an
// infinity, row 2 a NaN (those rows take the float path).
mx::array awkwardRows(int rows, int inner, int group) {
  auto random = randomArray({rows, inner}, mx::float32, 22);
  mx::eval(random);
  std::vector<float> v(random.data<float>(), random.data<float>() + random.size());
  for (int m = 0; m < rows; ++m) {
    float* r = v.data() + static_cast<std::ptrdiff_t>(m) * inner;
    const int g = (m % 4) * group % inner;
    for (int k = 0; k < group; ++k) {
      float& at = r[(g + k) % inner];
      switch ((m + k / 8) % 5) {
        case 0: at = 0.0f; break;
        case 1: at *= 1e-39f; break;                   // subnormal
        case 2: at = k % 8 == 0 ? 1e30f : at; break;   // huge beside ordinary
        case 3: at = k % 8 == 0 ? 1.0f : (k % 3) * 0x1p-15f; break;  // ties at 2^-15
        case 4: at = k % 2 ? -0.0f : at * 1e-6f; break;
      }
    }
  }
  if (rows > 1) v[static_cast<std::size_t>(inner) + 5] = std::numeric_limits<float>::infinity();
  if (rows > 2) v[static_cast<std::size_t>(2 * inner) + 3 * inner / 4] = std::numeric_limits<float>::quiet_NaN();
  return mx::array(v.data(), {rows, inner}, mx::float32);
}

// A quantized product equals its definition's host reference bit for bit, in
// every variant and in the one-row and the many-row paths alike: the dense
// product over the weights dequantized as fma(scale, q, bias) in float32
// (rounded to bfloat16 when the product runs in bfloat16), including rounding
// ties, zero and subnormal scales and negative zero biases; on AVX2, a
// bfloat16 product is the integer sums above.
TEST(CpuQuantized, EqualsTheDenseProductOfItsDequantizedWeights) {
  struct Case {
    mx::Dtype x, scales;
    int bits, group, inner;
  };
  const std::vector<Case> cases = {
      {mx::bfloat16, mx::bfloat16, 4, 64, 512},  {mx::bfloat16, mx::bfloat16, 4, 32, 512},
      {mx::bfloat16, mx::bfloat16, 4, 32, 96},   {mx::bfloat16, mx::bfloat16, 4, 128, 384},
      {mx::bfloat16, mx::bfloat16, 8, 128, 512}, {mx::bfloat16, mx::bfloat16, 8, 64, 512},
      {mx::bfloat16, mx::bfloat16, 8, 32, 160},  {mx::bfloat16, mx::float32, 4, 128, 512},
      {mx::float32, mx::bfloat16, 8, 32, 512},   {mx::float32, mx::float16, 4, 64, 512},
      {mx::float16, mx::float32, 8, 64, 512},
  };
  onModelThread([&] {
    for (const auto& c : cases) {
      const int cols = 37, inner = c.inner;
      auto q = mx::quantize(randomArray({cols, inner}, c.scales, 21, 0.1f), c.group, c.bits);
      // Some groups with a zero, a subnormal or a large scale, or a -0 bias.
      auto scales = mx::astype(q[1], mx::float32), biases = mx::astype(q[2], mx::float32);
      mx::eval(scales, biases);
      std::vector<float> s(scales.data<float>(), scales.data<float>() + scales.size());
      std::vector<float> b(biases.data<float>(), biases.data<float>() + biases.size());
      const float specials[] = {0.0f, 1e-39f, 6e-8f, 3e4f};
      for (std::size_t g = 0; g < s.size(); g += 7) s[g] = specials[(g / 7) % 4];
      for (std::size_t g = 3; g < b.size(); g += 11) b[g] = -0.0f;
      scales = mx::astype(mx::array(s.data(), q[1].shape(), mx::float32), c.scales);
      biases = mx::astype(mx::array(b.data(), q[2].shape(), mx::float32), c.scales);
      const auto outType = mx::promote_types(c.x, c.scales);
      auto dq = dequantizedOnTheHost(q[0], scales, biases, c.group, c.bits,
                                     outType == mx::bfloat16);
      for (int rows : {1, 3, 6, 17}) {
        auto x = mx::astype(awkwardRows(rows, inner, c.group), c.x);
        auto bias = randomArray({cols}, outType, 23);
        for (Isa isa : supportedIsas()) {
          IsaOverride use(isa);
          SCOPED_TRACE(std::string(isaName(isa)) + " x " + dtypeName(c.x) + " scales " +
                       dtypeName(c.scales) + " " + std::to_string(c.bits) + " bits, group " +
                       std::to_string(c.group) + ", inner " + std::to_string(inner) + ", " +
                       std::to_string(rows) + " rows");
          auto ours = quantizedLinear(x, q[0], scales, biases, bias, c.group, c.bits);
          auto floatPath = denseLinear(x, dq, bias);
          if (isa != Isa::avx2 || outType != mx::bfloat16) {
            // Non-finite x only where the float path is the definition.
            EXPECT_TRUE(sameBits(ours, floatPath));
            continue;
          }
          const auto expected = integerProductOnTheHost(x, q[0], scales, biases, bias, c.group, c.bits);
          auto oursF = mx::astype(ours, mx::float32), floatF = mx::astype(floatPath, mx::float32);
          mx::eval(oursF, floatF);
          int wrong = 0;
          for (int m = 0; m < rows; ++m)
            for (int n = 0; n < cols; ++n) {
              const float got = oursF.data<float>()[m * cols + n];
              const float want = expected[m] ? static_cast<float>(static_cast<mx::bfloat16_t>((*expected[m])[n]))
                                             : floatF.data<float>()[m * cols + n];
              if (std::memcmp(&got, &want, sizeof got) != 0 && !(std::isnan(got) && std::isnan(want))) {
                if (++wrong <= 3) ADD_FAILURE() << "row " << m << " col " << n << ": " << got << " against " << want;
              }
            }
          EXPECT_EQ(wrong, 0);
        }
      }
    }
  });
}

TEST(CpuQuantized, RowsAreIndependentOfTheBatchAndTheTeam) {
  // The last cases have many outputs: one row streams through blocks of many
  // columns, the last ending within a step of eight weight rows (4-bit
  // groups of 32 also with half a 64-element span at the end of each row).
  struct Case {
    int bits, group, rows, cols, inner;
  };
  const Case cases[] = {{4, 64, 255, 130, 1024}, {8, 64, 255, 130, 1024}, {4, 64, 130, 3001, 1024},
                        {4, 32, 130, 3001, 544}, {8, 128, 130, 2053, 512}};
  onModelThread([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.bits) + " bits, group " + std::to_string(c.group) + ", " +
                   std::to_string(c.cols) + "x" + std::to_string(c.inner));
      auto x = randomArray({c.rows, c.inner}, mx::bfloat16, 14);
      auto q = mx::quantize(randomArray({c.cols, c.inner}, mx::bfloat16, 15, 0.05f), c.group, c.bits);
      expectRowsIndependent(x, [&](const mx::array& rows) {
        return quantizedLinear(rows, q[0], q[1], q[2], std::nullopt, c.group, c.bits);
      });
    }
  });
}

TEST(CpuLinearGroup, EachOutputIsItsLayersOwnProduct) {
  // Layers of different widths (one a single column, one with a bias) over
  // one input: every output holds the bits of the layer's own product, on
  // every variant and team size, for one row (the streaming kernels) and
  // several.
  onModelThread([] {
    for (Isa isa : supportedIsas()) {
      IsaOverride use(isa);
      for (int threads : {1, 3}) {
        ThreadCountOverride team(threads);
        for (int rows : {1, 2, 7}) {
          SCOPED_TRACE(std::string(isaName(isa)) + ", " + std::to_string(threads) + " threads, " +
                       std::to_string(rows) + " rows");
          for (auto dtype : {mx::bfloat16, mx::float32}) {
            auto x = randomArray({1, rows, 512}, dtype, 21);
            std::vector<LinearArrays> layers{{randomArray({1000, 512}, dtype, 22, 0.05f), {}, {}, {}},
                                             {randomArray({1, 512}, dtype, 23, 0.05f), {}, {}, {}},
                                             {randomArray({96, 512}, dtype, 24, 0.05f), {}, {}, randomArray({96}, dtype, 25)}};
            auto grouped = linearGroup(x, layers, 0, 0);
            ASSERT_EQ(grouped.size(), layers.size());
            for (std::size_t i = 0; i < layers.size(); ++i)
              EXPECT_TRUE(sameBits(grouped[i], denseLinear(x, layers[i].weight, layers[i].bias)))
                  << dtypeName(dtype) << " layer " << i;
          }
          for (auto [bits, group] : {std::pair{4, 64}, std::pair{8, 32}, std::pair{4, 128}}) {
            auto x = randomArray({1, rows, 512}, mx::bfloat16, 26);
            std::vector<LinearArrays> layers;
            for (int cols : {1000, 8, 200}) {
              auto q = mx::quantize(randomArray({cols, 512}, mx::bfloat16, 27 + cols, 0.05f), group, bits);
              std::optional<mx::array> bias;
              if (cols == 8) bias = randomArray({cols}, mx::bfloat16, 28);
              layers.push_back({q[0], q[1], q[2], bias});
            }
            auto grouped = linearGroup(x, layers, group, bits);
            for (std::size_t i = 0; i < layers.size(); ++i)
              EXPECT_TRUE(sameBits(grouped[i], quantizedLinear(x, layers[i].weight, *layers[i].scales,
                                                               *layers[i].biases, layers[i].bias, group, bits)))
                  << bits << " bits, group " << group << ", layer " << i;
          }
        }
      }
    }
  });
}

TEST(CpuLinearGroup, MismatchedLayersAreRefused) {
  onModelThread([] {
    auto x = randomArray({2, 64}, mx::bfloat16, 30);
    auto w = randomArray({8, 64}, mx::bfloat16, 31);
    auto q = mx::quantize(randomArray({8, 64}, mx::bfloat16, 32), 32, 4);
    const std::vector<std::pair<std::vector<LinearArrays>, std::pair<int, int>>> refused = {
        {{{w, {}, {}, {}}, {randomArray({8, 63}, mx::bfloat16, 33), {}, {}, {}}}, {0, 0}},
        {{{w, {}, {}, randomArray({7}, mx::bfloat16, 34)}}, {0, 0}},
        {{{q[0], q[1], q[2], {}}, {q[0], {}, {}, {}}}, {32, 4}},
        {{{q[0], q[1], q[2], {}}}, {64, 4}},
        {{{q[0], q[1], q[2], {}}}, {32, 8}},
    };
    for (const auto& [layers, quantization] : refused)
      EXPECT_THROW(linearGroup(x, layers, quantization.first, quantization.second), std::invalid_argument);
  });
}

TEST(CpuIsa, UnsupportedVariantsAreRefused) {
  for (Isa isa : kAllIsas) {
    if (isaSupported(isa)) continue;
    EXPECT_THROW(IsaOverride{isa}, std::invalid_argument) << isaName(isa);
  }
  EXPECT_TRUE(isaSupported(Isa::portable));
}

}  // namespace
}  // namespace velto::runtime::cpu::testing

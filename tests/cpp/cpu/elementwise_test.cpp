// SwiGLU's activation, RMS normalisation and the residual sum with its norm
// through the CPU kernels, every variant against MLX's own operations.

#include <algorithm>
#include <limits>

#include "cpu_test_support.h"
#include "runtime/cpu/elementwise.h"
#include "runtime/cpu/rope.h"

namespace velto::runtime::cpu::testing {
namespace {

// max |ours - reference| / max(|reference|, 1e-3) element by element.
float worstRelative(const mx::array& ours, const mx::array& reference) {
  auto o = mx::astype(ours, mx::float32), r = mx::astype(reference, mx::float32);
  auto denominator = mx::maximum(mx::abs(r), mx::array(1e-3f));
  return mx::max(mx::divide(mx::abs(mx::subtract(o, r)), denominator)).item<float>();
}

TEST(CpuElementwise, EveryVariantMatchesTheReference) {
  onModelThread([] {
    for (Isa isa : supportedIsas()) {
      IsaOverride use(isa);
      for (auto dtype : {mx::float32, mx::bfloat16, mx::float16}) {
        for (int cols : {1, 7, 33, 4097}) {
          SCOPED_TRACE(std::string(isaName(isa)) + " " + dtypeName(dtype) + " " +
                       std::to_string(cols) + " columns");
          // Gates far into both tails of the sigmoid, and values of every size.
          auto gate = randomArray({5, cols}, dtype, 1, 6.0f);
          auto up = randomArray({5, cols}, dtype, 2);
          auto g32 = mx::astype(gate, mx::float32), u32 = mx::astype(up, mx::float32);
          auto silu = mx::multiply(mx::multiply(g32, mx::sigmoid(g32)), u32);
          // One rounding of the float32 result (plus float32 noise).
          const float tolerance = static_cast<float>(roundingOf(dtype)) + 1e-5f;
          auto ours = swiGlu(gate, up);
          EXPECT_EQ(ours.dtype(), dtype);
          EXPECT_LE(worstRelative(ours, silu), tolerance);

          auto x = randomArray({5, cols}, dtype, 3, 3.0f);
          auto weight = randomArray({cols}, dtype, 4);
          auto normed = mx::fast::rms_norm(mx::astype(x, mx::float32),
                                           mx::astype(weight, mx::float32), 1e-5f);
          EXPECT_LE(worstRelative(rmsNorm(x, weight, 1e-5f), normed), tolerance);

          // The residual sum and its norm in one primitive: MLX's add and our
          // norm of its result, bit for bit.
          auto y = randomArray({5, cols}, dtype, 8, 3.0f);
          auto [sum, sumNormed] = addRmsNorm(x, y, weight, 1e-5f);
          auto added = mx::add(x, y);
          EXPECT_TRUE(sameBits(sum, added));
          EXPECT_TRUE(sameBits(sumNormed, rmsNorm(added, weight, 1e-5f)));
        }
      }
    }
  });
}

TEST(CpuElementwise, RowsNormaliseAlone) {
  onModelThread([] {
    auto x = randomArray({300, 1024}, mx::bfloat16, 5);
    auto weight = randomArray({1024}, mx::bfloat16, 6);
    auto y = randomArray({300, 1024}, mx::bfloat16, 7);
    auto whole = rmsNorm(x, weight, 1e-6f);
    auto [wholeSum, wholeSumNormed] = addRmsNorm(x, y, weight, 1e-6f);
    auto seventh = [](const mx::array& a) { return mx::slice(a, {7, 0}, {8, 1024}); };
    for (int threads : {1, 2, availableCpus()}) {
      ThreadCountOverride team(threads);
      EXPECT_TRUE(sameBits(rmsNorm(seventh(x), weight, 1e-6f), seventh(whole)))
          << threads << " threads";
      auto [sum, sumNormed] = addRmsNorm(seventh(x), seventh(y), weight, 1e-6f);
      EXPECT_TRUE(sameBits(sum, seventh(wholeSum))) << threads << " threads";
      EXPECT_TRUE(sameBits(sumNormed, seventh(wholeSumNormed))) << threads << " threads";
    }
  });
}

// The cache's update: MLX's slice update of the same positions, bit for bit,
// from a fresh (broadcast zero) buffer and from a written one, with the new
// positions as a transposed view or contiguous, on one thread and a team
// (large enough to be split). A buffer someone else still holds is copied,
// never written: its holder sees it unchanged.
TEST(CpuWritePositions, IsMlxsSliceUpdate) {
  onModelThread([] {
    for (int threads : {1, 4}) {
      ThreadCountOverride team(threads);
      for (auto dtype : {mx::float32, mx::bfloat16}) {
        for (auto [length, capacity] : {std::pair{1, 40}, {300, 512}}) {
          SCOPED_TRACE(dtypeName(dtype) + " " + std::to_string(length) + " positions, " +
                       std::to_string(threads) + " threads");
          const int offset = 7;
          auto fresh = mx::zeros({1, 4, capacity, 64}, dtype);
          auto rows = mx::transpose(randomArray({1, length, 4, 64}, dtype, 5), {0, 2, 1, 3});
          auto start = mx::Shape{0, 0, offset, 0}, stop = mx::Shape{1, 4, offset + length, 64};
          auto ours = cpu::writePositions(fresh, rows, offset);
          EXPECT_TRUE(sameBits(ours, mx::slice_update(fresh, rows, start, stop)));

          auto held = mx::add(randomArray({1, 4, capacity, 64}, dtype, 6), mx::array(0.0f, dtype));
          mx::eval(held);
          const std::vector<char> before(held.data<char>(), held.data<char>() + held.nbytes());
          auto contiguous = mx::contiguous(rows);
          auto again = cpu::writePositions(held, contiguous, offset + length / 2);
          EXPECT_TRUE(sameBits(again, mx::slice_update(held, contiguous, mx::Shape{0, 0, offset + length / 2, 0},
                                                       mx::Shape{1, 4, offset + length / 2 + length, 64})));
          EXPECT_TRUE(std::equal(before.begin(), before.end(), held.data<char>())) << "a held buffer was written";
        }
      }
      EXPECT_FALSE(cpu::writePositionsSupported(mx::zeros({1, 4, 8, 64}), mx::zeros({1, 4, 9, 64}), 0));
      EXPECT_FALSE(cpu::writePositionsSupported(mx::zeros({1, 4, 8, 64}), mx::zeros({1, 4, 2, 64}), 7));
      EXPECT_FALSE(cpu::writePositionsSupported(mx::zeros({1, 4, 8, 64}), mx::zeros({1, 2, 2, 64}), 0));
      EXPECT_THROW(cpu::writePositions(mx::zeros({1, 4, 8, 64}), mx::zeros({1, 4, 2, 64}), -1),
                   std::invalid_argument);
    }
  });
}

}  // namespace
}  // namespace velto::runtime::cpu::testing

namespace velto::runtime::cpu::testing {
namespace {

// Rotary embedding against MLX's own in float32: full and partial rotation,
// a base or explicit periods, a position scale and offset, strided input.
TEST(CpuRope, MatchesTheReference) {
  onModelThread([] {
    auto x = randomArray({2, 7, 3, 64}, mx::float32, 7);
    auto strided = mx::transpose(x, {0, 2, 1, 3});  // 2 x 3 x 7 x 64, not contiguous
    auto periods = mx::exp(mx::linspace(0.0f, 9.0f, 16));
    struct Case {
      int dims;
      float base, scale;
      int offset;
      bool withPeriods;
    };
    for (const Case& c : {Case{64, 10000.0f, 1.0f, 0, false}, Case{32, 500000.0f, 0.25f, 3000, false},
                          Case{32, 0.0f, 1.0f, 17, true}}) {
      SCOPED_TRACE(std::to_string(c.dims) + " dims, offset " + std::to_string(c.offset));
      std::optional<mx::array> p;
      if (c.withPeriods) p = periods;
      auto ours = rope(strided, c.dims, c.base, c.scale, c.offset, p);
      auto reference = c.withPeriods
          ? mx::fast::rope(strided, c.dims, false, std::nullopt, c.scale, c.offset, periods)
          : mx::fast::rope(strided, c.dims, false, c.base, c.scale, c.offset);
      auto worst = mx::max(mx::abs(mx::subtract(ours, reference))).item<float>();
      // Angles up to ~3000 radians: float32 rounding of the angle dominates.
      EXPECT_LE(worst, 2e-3f);
      // Positions of a later pass rotate as in one pass.
      auto tail = rope(mx::slice(strided, {0, 0, 4, 0}, {2, 3, 7, 64}), c.dims, c.base, c.scale,
                       c.offset + 4, p);
      EXPECT_TRUE(sameBits(tail, mx::slice(ours, {0, 0, 4, 0}, {2, 3, 7, 64})));
      // Rows at positions of their own (packed segments) rotate as at those
      // positions in the offset form.
      auto rows = [&](const mx::array& a, int begin, int end) {
        return mx::slice(a, {0, 0, begin, 0}, {2, 3, end, 64});
      };
      const int o = c.offset;
      auto packed = rope(strided, c.dims, c.base, c.scale,
                         std::vector<std::int64_t>{o + 2, o + 3, o + 4, o, o + 1, o + 2, o + 6}, p);
      EXPECT_TRUE(sameBits(rows(packed, 0, 3),
                           rope(rows(strided, 0, 3), c.dims, c.base, c.scale, o + 2, p)));
      EXPECT_TRUE(sameBits(rows(packed, 3, 6),
                           rope(rows(strided, 3, 6), c.dims, c.base, c.scale, o, p)));
      EXPECT_TRUE(sameBits(rows(packed, 6, 7), rope(rows(strided, 6, 7), c.dims, c.base, c.scale,
                                                    o + 6, p)));
    }
    EXPECT_THROW(rope(x, 64, 10000.0f, 1.0f, std::vector<std::int64_t>{0, 1}, std::nullopt),
                 std::invalid_argument);
  });
}

// One position at a time, as decoding rotates: calls that differ in one
// setting each, twice over (the second round finds the angles of the first),
// each the bits of the same rotation by explicit positions.
TEST(CpuRope, RepeatedRotationsKeepTheirBits) {
  onModelThread([] {
    auto x = randomArray({1, 4, 1, 64}, mx::bfloat16, 9);
    auto periods = mx::exp(mx::linspace(0.0f, 9.0f, 32));
    auto otherPeriods = mx::exp(mx::linspace(0.0f, 8.0f, 32));
    struct Case {
      int dims;
      float base, scale;
      int offset;
      const mx::array* periods;
    };
    const Case cases[] = {{64, 10000.0f, 1.0f, 5, nullptr},   {64, 10000.0f, 1.0f, 6, nullptr},
                          {64, 20000.0f, 1.0f, 6, nullptr},   {64, 20000.0f, 0.5f, 6, nullptr},
                          {32, 20000.0f, 0.5f, 6, nullptr},   {64, 0.0f, 1.0f, 6, &periods},
                          {64, 0.0f, 1.0f, 6, &otherPeriods}, {64, 10000.0f, 1.0f, 5, nullptr}};
    for (int round = 0; round < 2; ++round)
      for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dims) + " dims, base " + std::to_string(c.base) + ", offset " +
                     std::to_string(c.offset) + ", round " + std::to_string(round));
        std::optional<mx::array> p;
        if (c.periods) p = mx::slice(*c.periods, {0}, {c.dims / 2});
        auto ours = rope(x, c.dims, c.base, c.scale, c.offset, p);
        auto fresh = rope(x, c.dims, c.base, c.scale, std::vector<std::int64_t>{c.offset}, p);
        EXPECT_TRUE(sameBits(ours, fresh));
      }
  });
}

// A projection's heads normed and rotated in one primitive: the bits of the
// reshape, the per-head norm, the transpose and the rotation apart, in every
// variant, one position and several, at an offset and at positions per row;
// without a weight, the bits of the reshape and the rotation.
TEST(CpuNormRope, MatchesTheNormThenTheRotation) {
  onModelThread([] {
    struct Case {
      mx::Dtype dtype;
      int length, heads, features, dims;
      bool normed, perRow, withPeriods;
    };
    const Case cases[] = {
        {mx::bfloat16, 1, 16, 128, 128, true, false, false},
        {mx::float32, 1, 8, 64, 64, true, false, true},
        {mx::bfloat16, 7, 4, 64, 32, true, false, false},
        {mx::float32, 5, 3, 48, 48, true, true, false},
        {mx::bfloat16, 6, 2, 64, 64, true, true, true},
        {mx::bfloat16, 1, 4, 64, 64, false, false, false},
        {mx::float32, 4, 2, 32, 16, false, true, false},
    };
    for (Isa isa : supportedIsas()) {
      IsaOverride use(isa);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(isaName(isa)) + " " + dtypeName(c.dtype) + " length " +
                     std::to_string(c.length) + " dims " + std::to_string(c.dims) +
                     (c.normed ? " normed" : "") + (c.perRow ? " per row" : ""));
        const int B = 2, L = c.length, n = c.heads, D = c.features;
        auto y = randomArray({B, L, n * D}, c.dtype, 11, 3.0f);
        std::optional<mx::array> weight;
        if (c.normed) weight = randomArray({D}, c.dtype, 12);
        std::optional<mx::array> periods;
        if (c.withPeriods) periods = mx::exp(mx::linspace(0.0f, 9.0f, c.dims / 2));
        std::vector<std::int64_t> positions;
        for (int l = 0; l < L; ++l) positions.push_back((l * 5) % 7 + 30);
        const int offset = 300;
        auto heads = mx::reshape(y, {B, L, n, D});
        if (weight) heads = rmsNorm(heads, *weight, 1e-6f);
        heads = mx::transpose(heads, {0, 2, 1, 3});
        auto apart = c.perRow ? rope(heads, c.dims, 1e6f, 1.0f, positions, periods)
                              : rope(heads, c.dims, 1e6f, 1.0f, offset, periods);
        ASSERT_TRUE(normRopeSupported(y, n, weight, c.dims));
        auto together =
            c.perRow ? normRope(y, n, weight, 1e-6f, c.dims, 1e6f, 1.0f, positions, periods)
                     : normRope(y, n, weight, 1e-6f, c.dims, 1e6f, 1.0f, offset, periods);
        EXPECT_TRUE(sameBits(together, apart));
      }
    }
    auto y = randomArray({1, 1, 96}, mx::bfloat16, 13);
    EXPECT_FALSE(normRopeSupported(y, 5, std::nullopt, 16));                     // 96 / 5
    EXPECT_FALSE(normRopeSupported(y, 2, std::nullopt, 50));                     // dims > D
    EXPECT_FALSE(normRopeSupported(y, 2, randomArray({48}, mx::float32, 1), 48));  // weight type
    EXPECT_THROW(normRope(y, 2, std::nullopt, 0.0f, 48, 1e4f, 1.0f,
                          std::vector<std::int64_t>{0, 1}, std::nullopt),
                 std::invalid_argument);
  });
}

TEST(CpuArgmax, AgreesWithMlx) {
  // Rows long enough to be split among the team, with the largest value
  // twice (in different pieces), a NaN after the largest, a NaN first, every
  // element -inf, and plain random rows; short rows too.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    int cols;
    std::vector<std::pair<int, float>> set;  // (column, value) over random values
  };
  const std::vector<Case> cases = {
      {151936, {}},
      {151936, {{100000, 50.0f}, {140000, 50.0f}}},
      {151936, {{3, 50.0f}, {120000, nan}, {130000, nan}}},
      {151936, {{0, nan}}},
      {70000, {{69999, 50.0f}}},
      {5, {{2, nan}}},
      {1, {}},
  };
  onModelThread([&] {
    for (int threads : {1, 4}) {
      ThreadCountOverride team(threads);
      for (auto dtype : {mx::float32, mx::bfloat16, mx::float16}) {
        for (std::size_t c = 0; c < cases.size(); ++c) {
          SCOPED_TRACE(dtypeName(dtype) + " case " + std::to_string(c) + ", " + std::to_string(threads) + " threads");
          const int cols = cases[c].cols;
          auto values = mx::astype(randomArray({3, cols}, mx::float32, 40 + static_cast<int>(c)), mx::float32);
          mx::eval(values);
          std::vector<float> host(values.data<float>(), values.data<float>() + values.size());
          // The settings go into the middle row; the last row is all -inf.
          for (auto [column, value] : cases[c].set) host[static_cast<std::size_t>(cols + column)] = value;
          std::fill(host.begin() + 2 * cols, host.end(), -inf);
          auto x = mx::astype(mx::array(host.data(), {3, cols}, mx::float32), dtype);
          auto ours = cpu::argmax(x);
          auto theirs = mx::argmax(x, -1);
          EXPECT_TRUE(sameBits(ours, theirs)) << "ours " << ours << " MLX's " << theirs;
          auto flat = mx::reshape(x, {3 * cols});
          EXPECT_TRUE(sameBits(cpu::argmax(flat), mx::argmax(flat, -1)));
        }
      }
    }
  });
}

}  // namespace
}  // namespace velto::runtime::cpu::testing

// The portable attention variant: plain C++ loops over 8 float32 lanes (arm64
// Linux and macOS, old x86). Multiplies and adds stay separate roundings
// (no fused multiply-add is assumed).

#include <cmath>

#include "runtime/cpu/attention_blocks.h"
#include "runtime/cpu/attention_kernels.h"

namespace velto::runtime::cpu {
namespace {
namespace attention {
namespace portable {

constexpr int kLanes = 8;
constexpr int kBlock = 64;

struct Lanes {
  alignas(32) float v[kLanes];
};

template <class F>
Lanes map(F&& f) {
  Lanes out;
  for (int l = 0; l < kLanes; ++l) out.v[l] = f(l);
  return out;
}

// e^x as the vector variants compute it: x = n·ln2 + r, Cephes' expf
// polynomial for e^r, exact scaling by 2^n; +0 below -104.
float expLane(float x) {
  // A NaN goes back at once, since it would fail both range tests below and then reach the cast to
  // int, which has no defined result for it.
  if (std::isnan(x)) return x;
  // The -infinity that keepVisible gives a hidden key ends here, so its weight is exactly 0.
  if (x < -104.0f) return 0.0f;
  // The cap keeps the result finite: 88.7 gives n = 128 and a value near 3.3e38, just under the
  // float maximum.
  if (x > 88.7f) x = 88.7f;
  const float n = std::nearbyint(x * 1.44269504088896341f);
  // ln2 is taken off in two parts. The first constant has so few bits that n times it is exact,
  // and the second line corrects the remainder. For x = 1, n is 1 and r = 1 - 0.693359375 +
  // 0.000212194 = 0.306853.
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float y = 1.9875691500e-4f;
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * (r * r) + r;
  y = y + 1.0f;
  // ldexp copes with n = 128 and with n below -126, where 2^n itself is no normal float.
  return std::ldexp(y, static_cast<int>(n));
}

// Two ranges: from 0.625 up the exponential form, with the sign put back at the end, and below
// that an odd polynomial, because 1 - 2/(e^2a + 1) would cancel most of its digits near 0. For x =
// 1 the first gives 1 - 2/8.389 = 0.7616. A NaN fails the comparison and passes through the
// polynomial.
float tanhLane(float x) {
  const float a = std::fabs(x);
  if (a >= 0.625f) {
    const float t = 1.0f - 2.0f / (expLane(a + a) + 1.0f);
    return std::copysign(t, x);
  }
  const float z = x * x;
  float y = -5.70498872745e-3f;
  y = y * z + 2.06390887954e-2f;
  y = y * z - 5.37397155531e-2f;
  y = y * z + 1.33314422036e-1f;
  y = y * z - 3.33332819422e-1f;
  return (y * z) * x + x;
}

struct Mode {
  using Vec = Lanes;
  // The qualification matters: a bare kLanes here would name the member being defined.
  static constexpr int kLanes = portable::kLanes;
  static constexpr int kRows = 4;
  static constexpr int kKeyBlock = kBlock;
  static constexpr int kKeyGranule = 1;

  static Vec set1(float f) { return map([&](int) { return f; }); }
  static Vec load(const float* p) { return map([&](int l) { return p[l]; }); }
  static void store(float* p, const Vec& v) {
    for (int l = 0; l < kLanes; ++l) p[l] = v.v[l];
  }
  static Vec add(const Vec& a, const Vec& b) { return map([&](int l) { return a.v[l] + b.v[l]; }); }
  static Vec sub(const Vec& a, const Vec& b) { return map([&](int l) { return a.v[l] - b.v[l]; }); }
  static Vec mul(const Vec& a, const Vec& b) { return map([&](int l) { return a.v[l] * b.v[l]; }); }
  // Not symmetric for NaN: the comparison is then false and the lane takes b.
  static Vec max(const Vec& a, const Vec& b) {
    return map([&](int l) { return a.v[l] > b.v[l] ? a.v[l] : b.v[l]; });
  }
  static Vec fma(const Vec& a, const Vec& b, const Vec& c) {
    return map([&](int l) { return a.v[l] * b.v[l] + c.v[l]; });
  }
  static Vec probability(const Vec& p) { return p; }
  static Vec exp(const Vec& x) { return map([&](int l) { return expLane(x.v[l]); }); }
  static Vec tanh(const Vec& x) { return map([&](int l) { return tanhLane(x.v[l]); }); }
  // Lane l stands for key first + l. With first = 8, lo = 10 and hi = 14, lanes 2 to 5 keep their
  // scores and the others become -infinity.
  static Vec keepVisible(const Vec& v, int first, int lo, int hi) {
    return map([&](int l) {
      const int key = first + l;
      return key >= lo && key < hi ? v.v[l] : -INFINITY;
    });
  }
  static Vec roundTo(ElementType type, const Vec& v) {
    return map([&](int l) { return attention::roundTo(type, v.v[l]); });
  }
  static float maxOf(const Vec& v) {
    float h[4];
    for (int l = 0; l < 4; ++l) h[l] = v.v[l] > v.v[l + 4] ? v.v[l] : v.v[l + 4];
    const float a = h[0] > h[2] ? h[0] : h[2], b = h[1] > h[3] ? h[1] : h[3];
    return a > b ? a : b;
  }
  // The order of additions is fixed as ((0+4)+(2+6))+((1+5)+(3+7)); another order may round
  // differently and change the result's bits.
  static float sumOf(const Vec& v) {
    float h[4];
    for (int l = 0; l < 4; ++l) h[l] = v.v[l] + v.v[l + 4];
    return (h[0] + h[2]) + (h[1] + h[3]);
  }

  static void storeRow(const AttentionProblem& p, std::int64_t start, const float* o, float total) {
    storeRowScalar(p, start, o, total);
  }

  static std::int64_t queryFloats(std::int64_t dims) { return dims; }
  static void prepareQuery(const AttentionProblem& p, const void* row, float* dst) {
    scaledQuery(p, row, dst);
  }

  // Keys transposed: dst[d][j].
  static std::int64_t keyFloats(std::int64_t dims) { return dims * kBlock; }
  // Keys past `count` are filled with zeros so that scores can run over full blocks. Such a key
  // scores 0, not -infinity, so it still has to be masked before the softmax.
  static void prepareKeys(const AttentionProblem& p, const void* first, std::int64_t count,
                          float* dst) {
    const std::int64_t size = p.type == ElementType::f32 ? 4 : 2;
    for (std::int64_t j = 0; j < kBlock; ++j) {
      const char* row = static_cast<const char*>(first) + size * j * p.kStride[2];
      for (std::int64_t d = 0; d < p.qkDim; ++d)
        dst[d * kBlock + j] = j < count ? loadAsFloat(row, p.type, d * p.kStride[3]) : 0.0f;
    }
  }

  // Each of the 64 sums takes its dimensions in ascending order, one multiply and add at a time,
  // so a key's score depends neither on the other keys of the block nor on `rows`.
  static void scores(const float* q, std::int64_t qStride, const float* keys, std::int64_t dims,
                     int rows, float* s) {
    for (int r = 0; r < rows; ++r) {
      float acc[kBlock] = {};
      for (std::int64_t d = 0; d < dims; ++d) {
        const float x = q[r * qStride + d];
        const float* k = keys + d * kBlock;
        for (int j = 0; j < kBlock; ++j) acc[j] = acc[j] + x * k[j];
      }
      for (int j = 0; j < kBlock; ++j) s[r * kBlock + j] = acc[j];
    }
  }

  static ValueRows prepareValues(const AttentionProblem& p, const void* first, std::int64_t count,
                                 float* buffer) {
    // Contiguous float32 values are read in place and `buffer` stays untouched; otherwise the
    // returned rows point into `buffer`, which must outlive them.
    if (p.type == ElementType::f32 && p.vStride[3] == 1)
      return {static_cast<const float*>(first), p.vStride[2]};
    const std::int64_t width = aligned(p.vDim);
    const std::int64_t size = p.type == ElementType::f32 ? 4 : 2;
    for (std::int64_t j = 0; j < count; ++j)
      loadRow(p, static_cast<const char*>(first) + size * j * p.vStride[2], p.vStride[3], p.vDim,
              buffer + j * width);
    return {buffer, width};
  }

  // Adds to what `o` already holds, in ascending key order, so successive blocks continue one sum
  // and the caller must clear `o` first. j counts within the block, for the weights and the values
  // alike.
  static void accumulate(const float* prob, const ValueRows& values, int j0, int j1, float* o,
                         std::int64_t oStride, std::int64_t dims, int rows) {
    for (int r = 0; r < rows; ++r) {
      float* out = o + r * oStride;
      for (int j = j0; j < j1; ++j) {
        const float w = prob[r * kBlock + j];
        const float* v = values.base + j * values.stride;
        for (std::int64_t d = 0; d < dims; ++d) out[d] = out[d] + w * v[d];
      }
    }
  }
};

}  // namespace portable
}  // namespace attention
}  // namespace

const AttentionKernelTable& portableAttention() {
  using Mode = attention::portable::Mode;
  return attention::ByType<Mode, Mode>::table();
}

const AttentionKernelTable& attentionKernels(Isa isa) {
  switch (isa) {
    case Isa::avx2: return avx2Attention();
    case Isa::avx512: return avx512Attention();
    case Isa::avx512bf16: return avx512Bf16Attention();
    case Isa::portable: break;
  }
  return portableAttention();
}

}  // namespace velto::runtime::cpu

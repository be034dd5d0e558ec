// The AVX2 attention variant (with FMA and F16C): 8 float32 lanes, keys
// transposed so that a vector holds one dimension of 8 keys. The driver hands
// over strips of 24 rows; the kernels walk a strip in register tiles of up to 6
// rows, with the tile loop inside the loop over 16 keys (scores) or 16 value
// dimensions (values), so that the slice of keys or values a tile reads stays
// in the first-level cache for the whole strip instead of streaming from the
// second level for every few rows.

#include "runtime/cpu/attention_kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include <immintrin.h>

#include <cstring>

#include "runtime/cpu/attention_blocks.h"

namespace velto::runtime::cpu {
namespace {
namespace attention {
namespace avx2 {

constexpr int kBlock = 64;
constexpr int kStripRows = 24;
constexpr int kTileRows = 6;  // 12 accumulators of 16 keys or dimensions

struct Ops {
  using Vec = __m256;
  static constexpr int kLanes = 8;
  static Vec set1(float f) { return _mm256_set1_ps(f); }
  static Vec load(const float* p) { return _mm256_load_ps(p); }
  static void store(float* p, Vec v) { _mm256_store_ps(p, v); }
  static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  static Vec max(Vec a, Vec b) { return _mm256_max_ps(a, b); }
  static Vec fma(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
  static Vec probability(Vec p) { return p; }

  // e^x as in the AVX-512 variant (Cephes' expf polynomial), the power of two
  // built in the exponent bits; results below the normal range are +0.
  static Vec exp(Vec x) {
    const Vec tiny = _mm256_cmp_ps(x, _mm256_set1_ps(-87.33f), _CMP_LT_OQ);
    x = _mm256_max_ps(_mm256_set1_ps(-87.33f), x);  // NaN passes (second operand)
    x = _mm256_min_ps(_mm256_set1_ps(88.3f), x);
    const Vec n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                  _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    Vec r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    Vec y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(r, r), r);
    y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
    const __m256i bits =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(tiny, _mm256_mul_ps(y, _mm256_castsi256_ps(bits)));
  }

  static Vec tanh(Vec x) {
    const Vec sign = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(int(0x80000000u))));
    const Vec a = _mm256_xor_ps(x, sign);
    const Vec z = _mm256_mul_ps(x, x);
    Vec small = _mm256_set1_ps(-5.70498872745e-3f);
    small = _mm256_fmadd_ps(small, z, _mm256_set1_ps(2.06390887954e-2f));
    small = _mm256_fmadd_ps(small, z, _mm256_set1_ps(-5.37397155531e-2f));
    small = _mm256_fmadd_ps(small, z, _mm256_set1_ps(1.33314422036e-1f));
    small = _mm256_fmadd_ps(small, z, _mm256_set1_ps(-3.33332819422e-1f));
    small = _mm256_fmadd_ps(_mm256_mul_ps(small, z), x, x);
    const Vec e = exp(_mm256_add_ps(a, a));
    const Vec large = _mm256_or_ps(
        _mm256_sub_ps(_mm256_set1_ps(1.0f),
                      _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f)))),
        sign);
    return _mm256_blendv_ps(small, large, _mm256_cmp_ps(a, _mm256_set1_ps(0.625f), _CMP_GE_OQ));
  }

  static Vec keepVisible(Vec v, int first, int lo, int hi) {
    const __m256i index =
        _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i visible =
        _mm256_and_si256(_mm256_cmpgt_epi32(index, _mm256_set1_epi32(lo - 1)),
                         _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), index));
    return _mm256_blendv_ps(_mm256_set1_ps(-__builtin_inff()), v, _mm256_castsi256_ps(visible));
  }

  static Vec roundTo(ElementType type, Vec v) {
    if (type == ElementType::f16)
      return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    const __m256i u = _mm256_castps_si256(v);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    const __m256i rounded = _mm256_and_si256(
        _mm256_add_epi32(u, _mm256_add_epi32(odd, _mm256_set1_epi32(0x7fff))),
        _mm256_set1_epi32(int(0xffff0000u)));
    return _mm256_blendv_ps(_mm256_castsi256_ps(rounded), v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  }

  static float maxOf(Vec v) {
    const __m128 q = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 p = _mm_max_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_max_ss(p, _mm_movehdup_ps(p)));
  }

  static float sumOf(Vec v) {
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 p = _mm_add_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_add_ss(p, _mm_movehdup_ps(p)));
  }
};

// Eight elements of a unit-stride row as float32 (all eight exist).
struct FloatElements {
  using Element = float;
  static __m256 load(const float* p) { return _mm256_loadu_ps(p); }
};
struct Bf16Elements {
  using Element = std::uint16_t;
  static __m256 load(const std::uint16_t* p) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 16));
  }
};
struct F16Elements {
  using Element = std::uint16_t;
  static __m256 load(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
};

// Calls f(E{}) with the loader of `type`'s elements.
template <class F>
decltype(auto) withElements(ElementType type, F&& f) {
  switch (type) {
    case ElementType::bf16: return f(Bf16Elements{});
    case ElementType::f16: return f(F16Elements{});
    case ElementType::f32: break;
  }
  return f(FloatElements{});
}

// Up to 8 elements of a unit-stride row as float32, zero past n (short rows
// are copied into zeros: AVX2 has no masked 16-bit loads).
inline __m256 loadFloats(ElementType type, const void* p, std::int64_t n) {
  alignas(32) std::uint16_t padded[16] = {};
  if (n < 8) {
    std::memcpy(padded, p, static_cast<std::size_t>(n) * (type == ElementType::f32 ? 4 : 2));
    p = padded;
  }
  return withElements(type, [&](auto e) {
    using E = decltype(e);
    return E::load(static_cast<const typename E::Element*>(p));
  });
}

// A block's value rows as accumulate reads them: widened float32 rows, or the
// rows where they are stored (unit stride, `stride` elements apart).
struct Values {
  const void* base;
  std::int64_t stride;
  ElementType type;  // f32 for widened rows
};

[[gnu::always_inline]] inline void transpose8(__m256 r[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0x44);
    u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0xee);
    u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
    u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xee);
  }
  for (int c = 0; c < 4; ++c) {
    r[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
    r[c + 4] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
  }
}

// o[r][d] += prob[r][j] · value[j][d] for R rows and C vectors of dimensions,
// over keys [j0, j1) in order.
template <int R, int C, class E>
[[gnu::always_inline]] inline void accumulateTile(const float* prob, const typename E::Element* values,
                                                  std::int64_t stride, int j0, int j1, float* o,
                                                  std::int64_t oStride) {
  __m256 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_load_ps(o + r * oStride + 8 * c);
  const auto* row = values + j0 * stride;
  for (int j = j0; j < j1; ++j, row += stride) {
    __m256 v[C];
    for (int c = 0; c < C; ++c) v[c] = E::load(row + 8 * c);
    for (int r = 0; r < R; ++r) {
      const __m256 pr = _mm256_broadcast_ss(prob + r * kBlock + j);
      for (int c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(pr, v[c], acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) _mm256_store_ps(o + r * oStride + 8 * c, acc[r][c]);
}

// A tile of `rows` (at most kTileRows) rows and C vectors of dimensions.
template <int C, class E>
void accumulateTileOf(int rows, const float* prob, const typename E::Element* values,
                      std::int64_t stride, int j0, int j1, float* o, std::int64_t oStride) {
  switch (rows) {
    case 6: accumulateTile<6, C, E>(prob, values, stride, j0, j1, o, oStride); break;
    case 5: accumulateTile<5, C, E>(prob, values, stride, j0, j1, o, oStride); break;
    case 4: accumulateTile<4, C, E>(prob, values, stride, j0, j1, o, oStride); break;
    case 3: accumulateTile<3, C, E>(prob, values, stride, j0, j1, o, oStride); break;
    case 2: accumulateTile<2, C, E>(prob, values, stride, j0, j1, o, oStride); break;
    default: accumulateTile<1, C, E>(prob, values, stride, j0, j1, o, oStride); break;
  }
}

// A strip's rows against keys [j0, j1): 16 dimensions at a time, every tile
// of rows over them before the next 16.
template <class E>
void accumulateStrip(const float* prob, const typename E::Element* values, std::int64_t stride,
                     int j0, int j1, float* o, std::int64_t oStride, std::int64_t dims, int rows) {
  if (rows == 1) {  // one row: eight accumulators so the chains overlap
    std::int64_t d = 0;
    for (; d + 64 <= dims; d += 64)
      accumulateTile<1, 8, E>(prob, values + d, stride, j0, j1, o + d, oStride);
    for (; d + 16 <= dims; d += 16)
      accumulateTile<1, 2, E>(prob, values + d, stride, j0, j1, o + d, oStride);
    if (d < dims) accumulateTile<1, 1, E>(prob, values + d, stride, j0, j1, o + d, oStride);
    return;
  }
  std::int64_t d = 0;
  if (rows == 2) {  // two rows: four vectors each, eight chains
    for (; d + 32 <= dims; d += 32)
      accumulateTile<2, 4, E>(prob, values + d, stride, j0, j1, o + d, oStride);
  }
  for (; d + 16 <= dims; d += 16)
    for (int r = 0; r < rows; r += kTileRows)
      accumulateTileOf<2, E>(rows - r < kTileRows ? rows - r : kTileRows, prob + r * kBlock,
                             values + d, stride, j0, j1, o + r * oStride + d, oStride);
  if (d < dims)
    for (int r = 0; r < rows; r += kTileRows)
      accumulateTileOf<1, E>(rows - r < kTileRows ? rows - r : kTileRows, prob + r * kBlock,
                             values + d, stride, j0, j1, o + r * oStride + d, oStride);
}

// Scores of `rows` rows against a block's keys read where they are stored:
// eight keys by eight dimensions loaded and transposed in registers, so each
// lane takes its key's chain of multiply-adds over the dimension in order,
// from zero, as scoreTile does over the transposed block. The partial sums
// live in `s` between the groups of eight dimensions; keys past `count`
// repeat the last one (their lanes are masked later).
template <int R, class E>
void storedScoresOf(const float* q, std::int64_t qStride, const typename E::Element* keys,
                    std::int64_t kStride, std::int64_t count, std::int64_t dims, float* s) {
  const std::int64_t groups = (count + 7) / 8;
  for (std::int64_t d0 = 0; d0 < dims; d0 += 8) {
    for (std::int64_t g = 0; g < groups; ++g) {
      __m256 k[8];
      for (int j = 0; j < 8; ++j) {
        const std::int64_t key = 8 * g + j < count ? 8 * g + j : count - 1;
        k[j] = E::load(keys + key * kStride + d0);
      }
      transpose8(k);
      for (int r = 0; r < R; ++r) {
        float* sr = s + r * kBlock + 8 * g;
        const float* qr = q + r * qStride + d0;
        __m256 acc = d0 == 0 ? _mm256_setzero_ps() : _mm256_load_ps(sr);
        for (int x = 0; x < 8; ++x) acc = _mm256_fmadd_ps(_mm256_broadcast_ss(qr + x), k[x], acc);
        _mm256_store_ps(sr, acc);
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (std::int64_t j = 8 * groups; j < kBlock; ++j) s[r * kBlock + j] = 0.0f;
}

// Scores of R rows against 16 keys (`keys` at the first of them). Always
// inlined: a tile compiled on its own may keep its accumulators in memory.
template <int R>
[[gnu::always_inline]] inline void scoreTile(const float* q, std::int64_t qStride, const float* keys, std::int64_t dims,
               float* s) {
  __m256 lo[R], hi[R];
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  for (std::int64_t d = 0; d < dims; ++d) {
    const float* k = keys + d * kBlock;
    const __m256 k0 = _mm256_load_ps(k), k1 = _mm256_load_ps(k + 8);
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(q + r * qStride + d);
      lo[r] = _mm256_fmadd_ps(x, k0, lo[r]);
      hi[r] = _mm256_fmadd_ps(x, k1, hi[r]);
    }
  }
  for (int r = 0; r < R; ++r) {
    _mm256_store_ps(s + r * kBlock, lo[r]);
    _mm256_store_ps(s + r * kBlock + 8, hi[r]);
  }
}

void scoreStrip(const float* q, std::int64_t qStride, const float* keys, std::int64_t dims,
                int rows, float* s) {
  for (int g = 0; g < kBlock; g += 16)
    for (int r = 0; r < rows; r += kTileRows) {
      const float* qr = q + r * qStride;
      float* sr = s + r * kBlock + g;
      switch (rows - r < kTileRows ? rows - r : kTileRows) {
        case 6: scoreTile<6>(qr, qStride, keys + g, dims, sr); break;
        case 5: scoreTile<5>(qr, qStride, keys + g, dims, sr); break;
        case 4: scoreTile<4>(qr, qStride, keys + g, dims, sr); break;
        case 3: scoreTile<3>(qr, qStride, keys + g, dims, sr); break;
        case 2: scoreTile<2>(qr, qStride, keys + g, dims, sr); break;
        default: scoreTile<1>(qr, qStride, keys + g, dims, sr); break;
      }
    }
}

struct Mode : Ops {
  static constexpr int kRows = kStripRows;
  static constexpr int kKeyBlock = kBlock;
  static constexpr int kKeyGranule = 1;

  // Divides in vectors (the same correctly rounded quotients as one at a time).
  static void storeRow(const AttentionProblem& p, std::int64_t start, const float* o, float total) {
    if (p.outStride[3] != 1 || p.type == ElementType::f16) {
      storeRowScalar(p, start, o, total);
      return;
    }
    const __m256 t = _mm256_set1_ps(total);
    std::int64_t d = 0;
    for (; d + 8 <= p.vDim; d += 8) {
      const __m256 v = _mm256_div_ps(_mm256_load_ps(o + d), t);
      if (p.type == ElementType::f32) {
        _mm256_storeu_ps(static_cast<float*>(p.out) + start + d, v);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<std::uint16_t*>(p.out) + start + d),
                         bf16Bits(v));
      }
    }
    for (; d < p.vDim; ++d) storeFromFloat(p.out, p.type, start + d, o[d] / total);
  }

  // The bfloat16 bits of 8 floats, rounded to nearest even; NaN becomes the
  // quiet NaN (as floatToBf16).
  static __m128i bf16Bits(__m256 v) {
    const __m256i u = _mm256_castps_si256(v);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    const __m256i rounded = _mm256_add_epi32(u, _mm256_add_epi32(odd, _mm256_set1_epi32(0x7fff)));
    const __m256i nan = _mm256_cmpgt_epi32(
        _mm256_and_si256(u, _mm256_set1_epi32(0x7fffffff)), _mm256_set1_epi32(0x7f800000));
    const __m256i bits =
        _mm256_srli_epi32(_mm256_blendv_epi8(rounded, _mm256_set1_epi32(0x7fc00000), nan), 16);
    return _mm_packus_epi32(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
  }

  static std::int64_t queryFloats(std::int64_t dims) { return dims; }
  // The scaled query as scaledQuery computes it, 8 elements at a time.
  static void prepareQuery(const AttentionProblem& p, const void* row, float* dst) {
    if (p.qStride[3] != 1 || p.type == ElementType::f16) {
      scaledQuery(p, row, dst);
      return;
    }
    const std::int64_t size = p.type == ElementType::f32 ? 4 : 2;
    const __m256 scale = _mm256_set1_ps(attention::roundTo(p.type, p.scale));
    for (std::int64_t d = 0; d < p.qkDim; d += 8) {
      const std::int64_t n = atMost(8, p.qkDim - d);
      __m256 v = _mm256_mul_ps(loadFloats(p.type, static_cast<const char*>(row) + size * d, n),
                               scale);
      if (p.type == ElementType::bf16)
        v = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bf16Bits(v)), 16));
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, v);
      for (std::int64_t x = 0; x < n; ++x) dst[d + x] = lanes[x];
    }
  }

  static std::int64_t keyFloats(std::int64_t dims) { return dims * kBlock; }
  static void prepareKeys(const AttentionProblem& p, const void* first, std::int64_t count,
                          float* dst) {
    const std::int64_t size = p.type == ElementType::f32 ? 4 : 2;
    for (int g = 0; g < kBlock; g += 8) {
      for (std::int64_t d0 = 0; d0 < p.qkDim; d0 += 8) {
        const std::int64_t n = atMost(8, p.qkDim - d0);
        __m256 r[8];
        for (int j = 0; j < 8; ++j) {
          const char* row = static_cast<const char*>(first) + size * (g + j) * p.kStride[2];
          if (g + j >= count) {
            r[j] = _mm256_setzero_ps();
          } else if (p.kStride[3] == 1) {
            r[j] = loadFloats(p.type, row + size * d0, n);
          } else {
            alignas(32) float tmp[8] = {};
            loadRow(p, row + size * d0 * p.kStride[3], p.kStride[3], n, tmp);
            r[j] = _mm256_load_ps(tmp);
          }
        }
        transpose8(r);
        for (std::int64_t x = 0; x < n; ++x) _mm256_store_ps(dst + (d0 + x) * kBlock + g, r[x]);
      }
    }
  }

  static void scores(const float* q, std::int64_t qStride, const float* keys, std::int64_t dims,
                     int rows, float* s) {
    scoreStrip(q, qStride, keys, dims, rows, s);
  }

  static constexpr int kStoredRows = kTileRows;
  static bool readsStored(const AttentionProblem& p) {
    return p.kStride[3] == 1 && p.vStride[3] == 1 && p.qkDim % 8 == 0 && p.vDim % 8 == 0;
  }
  static void storedScores(const float* q, std::int64_t qStride, const AttentionProblem& p,
                           const void* keys, std::int64_t count, int rows, float* s) {
    withElements(p.type, [&](auto e) {
      using E = decltype(e);
      const auto* k = static_cast<const typename E::Element*>(keys);
      switch (rows) {
        case 6: storedScoresOf<6, E>(q, qStride, k, p.kStride[2], count, p.qkDim, s); break;
        case 5: storedScoresOf<5, E>(q, qStride, k, p.kStride[2], count, p.qkDim, s); break;
        case 4: storedScoresOf<4, E>(q, qStride, k, p.kStride[2], count, p.qkDim, s); break;
        case 3: storedScoresOf<3, E>(q, qStride, k, p.kStride[2], count, p.qkDim, s); break;
        case 2: storedScoresOf<2, E>(q, qStride, k, p.kStride[2], count, p.qkDim, s); break;
        default: storedScoresOf<1, E>(q, qStride, k, p.kStride[2], count, p.qkDim, s); break;
      }
    });
  }
  static Values storedValues(const AttentionProblem& p, const void* first) {
    return {first, p.vStride[2], p.type};
  }

  static Values prepareValues(const AttentionProblem& p, const void* first, std::int64_t count,
                              float* buffer) {
    if (p.type == ElementType::f32 && p.vStride[3] == 1 && p.vDim % 8 == 0)
      return {first, p.vStride[2], ElementType::f32};
    const std::int64_t width = aligned(p.vDim);
    const std::int64_t size = p.type == ElementType::f32 ? 4 : 2;
    for (std::int64_t j = 0; j < count; ++j) {
      const char* row = static_cast<const char*>(first) + size * j * p.vStride[2];
      float* dst = buffer + j * width;
      if (p.vStride[3] == 1) {
        for (std::int64_t d = 0; d < width; d += 8)
          _mm256_store_ps(dst + d, d < p.vDim ? loadFloats(p.type, row + size * d, p.vDim - d)
                                              : _mm256_setzero_ps());
      } else {
        for (std::int64_t d = 0; d < width; ++d)
          dst[d] = d < p.vDim ? loadAsFloat(row, p.type, d * p.vStride[3]) : 0.0f;
      }
    }
    return {buffer, width, ElementType::f32};
  }

  static void accumulate(const float* prob, const Values& values, int j0, int j1, float* o,
                         std::int64_t oStride, std::int64_t dims, int rows) {
    withElements(values.type, [&](auto e) {
      using E = decltype(e);
      accumulateStrip<E>(prob, static_cast<const typename E::Element*>(values.base), values.stride,
                         j0, j1, o, oStride, dims, rows);
    });
  }
};

}  // namespace avx2
}  // namespace attention
}  // namespace

const AttentionKernelTable& avx2Attention() {
  using Mode = attention::avx2::Mode;
  return attention::ByType<Mode, Mode>::table();
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const AttentionKernelTable& avx2Attention() { return portableAttention(); }
}  // namespace velto::runtime::cpu

#endif

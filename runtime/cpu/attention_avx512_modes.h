#pragma once
// AVX-512 attention modes shared by the avx512 and avx512bf16 variants (see
// attention_blocks.h): 16 float32 lanes, keys transposed so that a vector
// holds one dimension of 16 keys. Scores are then plain multiply-add chains
// over the dimension with the query element broadcast, and a strip of 6 rows
// by 64 keys stays in registers. Internal linkage: each variant compiles its
// own copy for its instruction set.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "runtime/cpu/attention_blocks.h"

namespace velto::runtime::cpu {
namespace {
namespace attention {
namespace avx512 {

inline __mmask16 lanes16(std::int64_t n) {
  return n >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << n) - 1u);
}

// The float32 vector operations of the driver.
struct Ops {
  using Vec = __m512;
  static constexpr int kLanes = 16;
  static Vec set1(float f) { return _mm512_set1_ps(f); }
  static Vec load(const float* p) { return _mm512_load_ps(p); }
  static void store(float* p, Vec v) { _mm512_store_ps(p, v); }
  static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
  // The zero-masked forms leave out the undefined vectors GCC 12 warns about.
  static Vec max(Vec a, Vec b) { return _mm512_maskz_max_ps(0xffff, a, b); }
  static Vec fma(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
  static Vec probability(Vec p) { return p; }

  // e^x: x = n·ln2 + r with |r| <= ln2/2, a degree-7 polynomial for e^r
  // (Cephes' expf coefficients), then exact scaling by 2^n. Below -104 the
  // result is +0 (so -inf gives exactly 0); NaN stays NaN.
  static Vec exp(Vec x) {
    x = _mm512_max_ps(_mm512_set1_ps(-104.0f), x);  // NaN passes (second operand)
    x = _mm512_min_ps(_mm512_set1_ps(88.7f), x);
    const Vec n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                       _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    Vec r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    Vec y = _mm512_set1_ps(1.9875691500e-4f);
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.3981999507e-3f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(8.3334519073e-3f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(4.1665795894e-2f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.6666665459e-1f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(5.0000001201e-1f));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(r, r), r);
    y = _mm512_add_ps(y, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(y, n);
  }

  // tanh: an odd polynomial below 0.625 (Cephes' tanhf), 1 - 2 / (e^2|x| + 1) above.
  static Vec tanh(Vec x) {
    const Vec a = _mm512_abs_ps(x);
    const Vec z = _mm512_mul_ps(x, x);
    Vec small = _mm512_set1_ps(-5.70498872745e-3f);
    small = _mm512_fmadd_ps(small, z, _mm512_set1_ps(2.06390887954e-2f));
    small = _mm512_fmadd_ps(small, z, _mm512_set1_ps(-5.37397155531e-2f));
    small = _mm512_fmadd_ps(small, z, _mm512_set1_ps(1.33314422036e-1f));
    small = _mm512_fmadd_ps(small, z, _mm512_set1_ps(-3.33332819422e-1f));
    small = _mm512_fmadd_ps(_mm512_mul_ps(small, z), x, x);
    const Vec e = exp(_mm512_add_ps(a, a));
    Vec large = _mm512_sub_ps(_mm512_set1_ps(1.0f),
                              _mm512_div_ps(_mm512_set1_ps(2.0f), _mm512_add_ps(e, _mm512_set1_ps(1.0f))));
    large = _mm512_castsi512_ps(_mm512_or_si512(
        _mm512_castps_si512(large),
        _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(int(0x80000000u)))));
    return _mm512_mask_mov_ps(small, _mm512_cmp_ps_mask(a, _mm512_set1_ps(0.625f), _CMP_GE_OQ), large);
  }

  static Vec keepVisible(Vec v, int first, int lo, int hi) {
    const __m512i index = _mm512_add_epi32(
        _mm512_set1_epi32(first),
        _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    const __mmask16 visible = _mm512_cmpge_epi32_mask(index, _mm512_set1_epi32(lo)) &
                              _mm512_cmplt_epi32_mask(index, _mm512_set1_epi32(hi));
    return _mm512_mask_mov_ps(_mm512_set1_ps(-__builtin_inff()), visible, v);
  }

  static Vec roundTo(ElementType type, Vec v) {
    if (type == ElementType::f16)
      return _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    const __m512i u = _mm512_castps_si512(v);
    const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    const __m512i rounded = _mm512_and_si512(
        _mm512_add_epi32(u, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7fff))),
        _mm512_set1_epi32(int(0xffff0000u)));
    // NaN stays NaN (the addition could carry it into infinity).
    return _mm512_mask_mov_ps(_mm512_castsi512_ps(rounded), _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), v);
  }

  static __m256 half(Vec v, int which) {
    const __m512d d = _mm512_castps_pd(v);
    return _mm256_castpd_ps(which ? _mm512_maskz_extractf64x4_pd(0xff, d, 1)
                                  : _mm512_maskz_extractf64x4_pd(0xff, d, 0));
  }

  static float maxOf(Vec v) {
    const __m256 h = _mm256_max_ps(half(v, 0), half(v, 1));
    const __m128 q = _mm_max_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    const __m128 p = _mm_max_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_max_ss(p, _mm_movehdup_ps(p)));
  }

  static float sumOf(Vec v) {
    const __m256 h = _mm256_add_ps(half(v, 0), half(v, 1));
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    const __m128 p = _mm_add_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_add_ss(p, _mm_movehdup_ps(p)));
  }
};

// 16 float32 lanes rounded to bfloat16 (nearest even, NaN kept a quiet NaN),
// as floatToBf16 rounds one.
inline __m256i bf16Bits(__m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  __m512i r = _mm512_srli_epi32(_mm512_add_epi32(u, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7fff))), 16);
  r = _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), _mm512_set1_epi32(0x7fc0));
  return _mm512_maskz_cvtepi32_epi16(0xffff, r);
}

// Up to 16 elements of a row with unit stride as float32, zero past n.
inline __m512 loadFloats(ElementType type, const void* p, std::int64_t n) {
  if (n >= 16) {  // whole vectors without masks: masked loads cost more here
    switch (type) {
      case ElementType::f32: return _mm512_loadu_ps(p);
      case ElementType::bf16:
        return _mm512_castsi512_ps(_mm512_slli_epi32(
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(static_cast<const __m256i*>(p))), 16));
      case ElementType::f16: return _mm512_cvtph_ps(_mm256_loadu_si256(static_cast<const __m256i*>(p)));
    }
  }
  const __mmask16 m = lanes16(n);
  switch (type) {
    case ElementType::f32: return _mm512_maskz_loadu_ps(m, p);
    case ElementType::bf16:
      return _mm512_castsi512_ps(
          _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, p)), 16));
    case ElementType::f16: return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
  }
  return _mm512_setzero_ps();
}

// Transposes 16 vectors of 16 32-bit elements in place: r[i][j] becomes r[j][i].
inline void transpose16(__m512 r[16]) {
  __m512 t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // u[4q + c] holds column c (of each 128-bit lane) of rows 4q..4q+3.
  for (int q = 0; q < 4; ++q) {
    const __m512d a = _mm512_castps_pd(t[4 * q]), b = _mm512_castps_pd(t[4 * q + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * q + 2]), d = _mm512_castps_pd(t[4 * q + 3]);
    u[4 * q + 0] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    u[4 * q + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    u[4 * q + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    u[4 * q + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
  for (int c = 0; c < 4; ++c) {
    const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
    const __m512 v1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xdd);
    const __m512 v2 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
    const __m512 v3 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xdd);
    r[c] = _mm512_shuffle_f32x4(v0, v2, 0x88);
    r[c + 8] = _mm512_shuffle_f32x4(v0, v2, 0xdd);
    r[c + 4] = _mm512_shuffle_f32x4(v1, v3, 0x88);
    r[c + 12] = _mm512_shuffle_f32x4(v1, v3, 0xdd);
  }
}

inline constexpr int kKeyBlock = 64;
inline constexpr int kStripRows = 6;

// Writes `count` key rows of `units` 32-bit units each (`load(key, unit, n)`
// gives n <= 16 units of a row from `unit` on) transposed into dst[unit][key],
// zero past `count`.
template <class Load>
void transposeKeys(std::int64_t count, std::int64_t units, float* dst, Load&& load) {
  for (int g = 0; g < kKeyBlock / 16; ++g) {
    for (std::int64_t u0 = 0; u0 < units; u0 += 16) {
      const std::int64_t n = attention::atMost(16, units - u0);
      __m512 r[16];
      for (int j = 0; j < 16; ++j) {
        const std::int64_t key = g * 16 + j;
        r[j] = key < count ? load(key, u0, n) : _mm512_setzero_ps();
      }
      transpose16(r);
      for (std::int64_t x = 0; x < n; ++x) _mm512_store_ps(dst + (u0 + x) * kKeyBlock + g * 16, r[x]);
    }
  }
}

// The score strip: acc[r][c] over keys 16c..16c+15, one chain per element.
template <int R, class Step>
void scoreStrip(std::int64_t units, float* s, Step&& step) {
  __m512 acc[R][4];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_setzero_ps();
  for (std::int64_t u = 0; u < units; ++u) step(u, acc);
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < 4; ++c) _mm512_store_ps(s + r * kKeyBlock + 16 * c, acc[r][c]);
}

// Value rows as the accumulation reads them: float32 in place or in the
// widened buffer, or bfloat16 in place (widened as they are read: half the
// bytes through the cache of a widened buffer, and no buffer to fill).
struct Values {
  const char* base;     // row of the block's first key
  std::int64_t stride;  // bytes between rows
  bool bf16;
};

template <bool Bf16>
inline __m512 valueAt(const char* row, int c) {
  if constexpr (Bf16)
    return _mm512_castsi512_ps(_mm512_slli_epi32(
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row) + c)), 16));
  else
    return _mm512_loadu_ps(reinterpret_cast<const float*>(row) + 16 * c);
}

// o[r][0 .. 16C) += Σ_j prob[r][j] · value[j][...] over j in [j0, j1), in order.
template <int R, int C, bool Bf16>
void accumulateTile(const float* prob, const char* base, std::int64_t stride, int j0, int j1,
                    float* o, std::int64_t oStride) {
  __m512 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm512_load_ps(o + r * oStride + 16 * c);
  const char* row = base + j0 * stride;
  for (int j = j0; j < j1; ++j, row += stride) {
    __m512 v[C];
    for (int c = 0; c < C; ++c) v[c] = valueAt<Bf16>(row, c);
    for (int r = 0; r < R; ++r) {
      const __m512 pr = _mm512_set1_ps(prob[r * kKeyBlock + j]);
      for (int c = 0; c < C; ++c) acc[r][c] = _mm512_fmadd_ps(pr, v[c], acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) _mm512_store_ps(o + r * oStride + 16 * c, acc[r][c]);
}

template <int R, bool Bf16>
void accumulateRows(const float* prob, const Values& values, int j0, int j1, float* o,
                    std::int64_t oStride, std::int64_t dims) {
  const std::int64_t size = Bf16 ? 2 : 4;
  std::int64_t d = 0;
  for (; d + 64 <= dims; d += 64)
    accumulateTile<R, 4, Bf16>(prob, values.base + size * d, values.stride, j0, j1, o + d, oStride);
  const char* rest = values.base + size * d;
  switch ((dims - d + 15) / 16) {
    case 3: accumulateTile<R, 3, Bf16>(prob, rest, values.stride, j0, j1, o + d, oStride); break;
    case 2: accumulateTile<R, 2, Bf16>(prob, rest, values.stride, j0, j1, o + d, oStride); break;
    case 1: accumulateTile<R, 1, Bf16>(prob, rest, values.stride, j0, j1, o + d, oStride); break;
    default: break;
  }
}

template <int R>
void accumulateRows(const float* prob, const Values& values, int j0, int j1, float* o,
                    std::int64_t oStride, std::int64_t dims) {
  if (values.bf16) accumulateRows<R, true>(prob, values, j0, j1, o, oStride, dims);
  else accumulateRows<R, false>(prob, values, j0, j1, o, oStride, dims);
}

// Calls f.template operator()<R>() for R = rows (1 .. kStripRows).
template <class F>
void withRows(int rows, F&& f) {
  switch (rows) {
    case 6: f.template operator()<6>(); break;
    case 5: f.template operator()<5>(); break;
    case 4: f.template operator()<4>(); break;
    case 3: f.template operator()<3>(); break;
    case 2: f.template operator()<2>(); break;
    default: f.template operator()<1>(); break;
  }
}

// What every layout of the scores shares: values, accumulation, block sizes.
struct Common : Ops {
  static constexpr int kRows = kStripRows;
  static constexpr int kKeyBlock = avx512::kKeyBlock;
  static constexpr int kKeyGranule = 1;

  static Values prepareValues(const AttentionProblem& p, const void* first, std::int64_t count,
                              float* buffer) {
    const bool whole = p.vStride[3] == 1 && p.vDim % 16 == 0;
    if (whole && p.type == ElementType::f32)
      return {static_cast<const char*>(first), 4 * p.vStride[2], false};
    if (whole && p.type == ElementType::bf16)
      return {static_cast<const char*>(first), 2 * p.vStride[2], true};
    const std::int64_t width = aligned(p.vDim);
    const std::int64_t size = p.type == ElementType::f32 ? 4 : 2;
    for (std::int64_t j = 0; j < count; ++j) {
      const char* row = static_cast<const char*>(first) + size * j * p.vStride[2];
      float* dst = buffer + j * width;
      if (p.vStride[3] == 1) {
        for (std::int64_t d = 0; d < width; d += 16)
          _mm512_store_ps(dst + d, loadFloats(p.type, row + size * d, p.vDim - d));
      } else {
        for (std::int64_t d = 0; d < width; ++d)
          dst[d] = d < p.vDim ? loadAsFloat(row, p.type, d * p.vStride[3]) : 0.0f;
      }
    }
    return {reinterpret_cast<const char*>(buffer), 4 * width, false};
  }

  static void accumulate(const float* prob, const Values& values, int j0, int j1, float* o,
                         std::int64_t oStride, std::int64_t dims, int rows) {
    withRows(rows, [&]<int R>() { accumulateRows<R>(prob, values, j0, j1, o, oStride, dims); });
  }

  // The scaled query (as scaledQuery computes it) in float32, 16 elements at a
  // time; returns false for rows without unit stride.
  template <class Emit>
  static bool scaledQueryVectors(const AttentionProblem& p, const void* row, Emit&& emit) {
    if (p.qStride[3] != 1) return false;
    const std::int64_t size = p.type == ElementType::f32 ? 4 : 2;
    const __m512 scale = _mm512_set1_ps(attention::roundTo(p.type, p.scale));
    for (std::int64_t d = 0; d < p.qkDim; d += 16) {
      __m512 v = _mm512_mul_ps(loadFloats(p.type, static_cast<const char*>(row) + size * d, p.qkDim - d), scale);
      if (p.type != ElementType::f32) v = roundTo(p.type, v);
      emit(d, v);
    }
    return true;
  }

  // Divides in vectors (the same correctly rounded quotients as one at a time).
  static void storeRow(const AttentionProblem& p, std::int64_t start, const float* o, float total) {
    if (p.outStride[3] != 1) {
      storeRowScalar(p, start, o, total);
      return;
    }
    const __m512 t = _mm512_set1_ps(total);
    for (std::int64_t d = 0; d < p.vDim; d += 16) {
      const __mmask16 m = lanes16(p.vDim - d);
      const __m512 v = _mm512_div_ps(_mm512_load_ps(o + d), t);
      switch (p.type) {
        case ElementType::f32:
          _mm512_mask_storeu_ps(static_cast<float*>(p.out) + start + d, m, v);
          break;
        case ElementType::bf16:
          _mm256_mask_storeu_epi16(static_cast<std::uint16_t*>(p.out) + start + d, m,
                                   bf16Bits(v));
          break;
        case ElementType::f16:
          _mm256_mask_storeu_epi16(
              static_cast<std::uint16_t*>(p.out) + start + d, m,
              _mm512_maskz_cvtps_ph(0xffff, v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
          break;
      }
    }
  }
};

// Scores in float32 from keys widened to float32: dst[d][key].
struct FloatMode : Common {
  static std::int64_t queryFloats(std::int64_t dims) { return dims; }

  static void prepareQuery(const AttentionProblem& p, const void* row, float* dst) {
    if (!scaledQueryVectors(p, row, [&](std::int64_t d, __m512 v) { _mm512_store_ps(dst + d, v); }))
      scaledQuery(p, row, dst);
  }

  static std::int64_t keyFloats(std::int64_t dims) { return dims * kKeyBlock; }

  static void prepareKeys(const AttentionProblem& p, const void* first, std::int64_t count,
                          float* dst) {
    const std::int64_t size = p.type == ElementType::f32 ? 4 : 2;
    transposeKeys(count, p.qkDim, dst, [&](std::int64_t key, std::int64_t d0, std::int64_t n) {
      const char* row = static_cast<const char*>(first) + size * key * p.kStride[2];
      if (p.kStride[3] == 1) return loadFloats(p.type, row + size * d0, n);
      alignas(64) float tmp[16] = {};
      loadRow(p, row + size * d0 * p.kStride[3], p.kStride[3], n, tmp);
      return _mm512_load_ps(tmp);
    });
  }

  static void scores(const float* q, std::int64_t qStride, const float* keys, std::int64_t dims,
                     int rows, float* s) {
    withRows(rows, [&]<int R>() {
      scoreStrip<R>(dims, s, [&](std::int64_t d, __m512 (&acc)[R][4]) {
        const float* k = keys + d * kKeyBlock;
        const __m512 k0 = _mm512_load_ps(k), k1 = _mm512_load_ps(k + 16);
        const __m512 k2 = _mm512_load_ps(k + 32), k3 = _mm512_load_ps(k + 48);
        for (int r = 0; r < R; ++r) {
          const __m512 x = _mm512_set1_ps(q[r * qStride + d]);
          acc[r][0] = _mm512_fmadd_ps(x, k0, acc[r][0]);
          acc[r][1] = _mm512_fmadd_ps(x, k1, acc[r][1]);
          acc[r][2] = _mm512_fmadd_ps(x, k2, acc[r][2]);
          acc[r][3] = _mm512_fmadd_ps(x, k3, acc[r][3]);
        }
      });
    });
  }
};

// bfloat16 keys kept as pairs: dimensions 2i and 2i+1 of a key share one 32-bit
// word, dst[i][key]. Transposing pairs moves half the data widened keys would.
struct PairKeys {
  static std::int64_t keyFloats(std::int64_t dims) { return (dims + 1) / 2 * kKeyBlock; }

  static void prepareKeys(const AttentionProblem& p, const void* first, std::int64_t count,
                          float* dst) {
    transposeKeys(count, (p.qkDim + 1) / 2, dst, [&](std::int64_t key, std::int64_t w0, std::int64_t) {
      const auto* row = static_cast<const std::uint16_t*>(first) + key * p.kStride[2];
      const std::int64_t n = attention::atMost(32, p.qkDim - 2 * w0);  // elements, odd tail zero
      if (p.kStride[3] == 1) {
        if (n >= 32) return _mm512_castsi512_ps(_mm512_loadu_si512(row + 2 * w0));
        return _mm512_castsi512_ps(
            _mm512_maskz_loadu_epi16(static_cast<__mmask32>((1u << n) - 1u), row + 2 * w0));
      }
      alignas(64) std::uint16_t tmp[32] = {};
      for (std::int64_t e = 0; e < n; ++e) tmp[e] = row[(2 * w0 + e) * p.kStride[3]];
      return _mm512_load_ps(reinterpret_cast<const float*>(tmp));
    });
  }
};

// Scores in float32 from bfloat16 key pairs, each pair split into its even and
// odd dimension: the same chain over the dimensions as FloatMode, in half the
// transposition work.
struct PairMode : Common, PairKeys {
  using PairKeys::keyFloats;
  using PairKeys::prepareKeys;
  static std::int64_t queryFloats(std::int64_t dims) { return dims; }

  static void prepareQuery(const AttentionProblem& p, const void* row, float* dst) {
    if (!scaledQueryVectors(p, row, [&](std::int64_t d, __m512 v) { _mm512_store_ps(dst + d, v); }))
      scaledQuery(p, row, dst);
  }

  static void scores(const float* q, std::int64_t qStride, const float* keys, std::int64_t dims,
                     int rows, float* s) {
    const __m512i high = _mm512_set1_epi32(int(0xffff0000u));
    withRows(rows, [&]<int R>() {
      scoreStrip<R>((dims + 1) / 2, s, [&](std::int64_t w, __m512 (&acc)[R][4]) {
        const __m512i* k = reinterpret_cast<const __m512i*>(keys + w * kKeyBlock);
        __m512 part[4];
        for (int c = 0; c < 4; ++c) part[c] = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_load_si512(k + c), 16));
        for (int r = 0; r < R; ++r) {
          const __m512 x = _mm512_set1_ps(q[r * qStride + 2 * w]);
          for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_fmadd_ps(x, part[c], acc[r][c]);
        }
        if (2 * w + 1 >= dims) return;
        for (int c = 0; c < 4; ++c) part[c] = _mm512_castsi512_ps(_mm512_and_si512(_mm512_load_si512(k + c), high));
        for (int r = 0; r < R; ++r) {
          const __m512 x = _mm512_set1_ps(q[r * qStride + 2 * w + 1]);
          for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_fmadd_ps(x, part[c], acc[r][c]);
        }
      });
    });
  }
};

}  // namespace avx512
}  // namespace attention
}  // namespace
}  // namespace velto::runtime::cpu

#pragma once
// AVX-512 pieces shared by the avx512 and avx512bf16 variants: float32 modes,
// the emulated bfloat16 pair mode and vectorised dequantization. Internal
// linkage: each variant compiles its own copy for its instruction set.

#include <immintrin.h>

#include <cstdint>

#include "runtime/cpu/product_blocks.h"

namespace velto::runtime::cpu {
namespace {
namespace avx512 {

inline float reduce(__m512 acc) {
  const __m256 half = _mm256_add_ps(_mm512_castps512_ps256(acc),
                                    _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)));
  const __m128 quarter = _mm_add_ps(_mm256_castps256_ps128(half), _mm256_extractf128_ps(half, 1));
  const __m128 pairs = _mm_add_ps(quarter, _mm_movehl_ps(quarter, quarter));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

inline __mmask16 mask16(int n) { return static_cast<__mmask16>((1u << n) - 1u); }

// 16 elements of each storage type as float32.
inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
inline __m512 load16(const float* p, int n) { return _mm512_maskz_loadu_ps(mask16(n), p); }
struct Bf16Tag {};
struct F16Tag {};
inline __m512 widenBf16(__m256i h) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

template <class T>
struct Float16Loads;  // std::uint16_t storage, told apart by tag
template <>
struct Float16Loads<Bf16Tag> {
  static __m512 load(const std::uint16_t* p) {
    return widenBf16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static __m512 load(const std::uint16_t* p, int n) {
    return widenBf16(_mm256_maskz_loadu_epi16(mask16(n), p));
  }
};
template <>
struct Float16Loads<F16Tag> {
  static __m512 load(const std::uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static __m512 load(const std::uint16_t* p, int n) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask16(n), p));
  }
};

// Storage type and float32 loads for float, bfloat16 and float16.
template <class T>
struct Source {
  using Storage = std::uint16_t;
  static __m512 load(const Storage* p) { return Float16Loads<T>::load(p); }
  static __m512 load(const Storage* p, int n) { return Float16Loads<T>::load(p, n); }
};
template <>
struct Source<float> {
  using Storage = float;
  static __m512 load(const float* p) { return load16(p); }
  static __m512 load(const float* p, int n) { return load16(p, n); }
};

// Float32 products: 16 lanes, one fused multiply-add per chunk.
template <class XT, class WT>
struct FloatDot {
  using X = typename Source<XT>::Storage;
  using W = typename Source<WT>::Storage;
  using Acc = __m512;
  using XReg = __m512;
  using WReg = __m512;
  static constexpr int kStep = 16;
  static Acc zero() { return _mm512_setzero_ps(); }
  static XReg loadX(const X* p) { return Source<XT>::load(p); }
  static XReg loadXTail(const X* p, int n) { return Source<XT>::load(p, n); }
  static WReg loadW(const W* p) { return Source<WT>::load(p); }
  static WReg loadWTail(const W* p, int n) { return Source<WT>::load(p, n); }
  static Acc madd(Acc acc, XReg x, WReg w) { return _mm512_fmadd_ps(x, w, acc); }
  static float reduce(Acc acc) { return avx512::reduce(acc); }
};

template <class XT>
void denseFloatX(const DenseProblem& p, const Block& block) {
  switch (p.wType) {
    case ElementType::f32: denseBlock<FloatDot<XT, float>, 4, 6>(p, block); break;
    case ElementType::bf16: denseBlock<FloatDot<XT, Bf16Tag>, 4, 6>(p, block); break;
    case ElementType::f16: denseBlock<FloatDot<XT, F16Tag>, 4, 6>(p, block); break;
  }
}

inline void denseFloat(const DenseProblem& p, const Block& block) {
  switch (p.xType) {
    case ElementType::f32: denseFloatX<float>(p, block); break;
    case ElementType::bf16: denseFloatX<Bf16Tag>(p, block); break;
    case ElementType::f16: denseFloatX<F16Tag>(p, block); break;
  }
}

// bfloat16 pairs without the dot-product instruction: even and odd elements
// widened to float32, two fused multiply-adds per chunk of 32.
struct Bf16Pairs {
  struct Pair {
    __m512 even, odd;
  };
  using X = std::uint16_t;
  using W = std::uint16_t;
  using Acc = __m512;
  using XReg = Pair;
  using WReg = Pair;
  static constexpr int kStep = 32;
  static Pair split(__m512i v) {
    return {_mm512_castsi512_ps(_mm512_slli_epi32(v, 16)),
            _mm512_castsi512_ps(_mm512_and_si512(v, _mm512_set1_epi32(int(0xffff0000u))))};
  }
  static Acc zero() { return _mm512_setzero_ps(); }
  static XReg loadX(const X* p) { return split(_mm512_loadu_si512(p)); }
  static XReg loadXTail(const X* p, int n) {
    return split(_mm512_maskz_loadu_epi16(static_cast<__mmask32>((1ull << n) - 1), p));
  }
  static WReg loadW(const W* p) { return loadX(p); }
  static WReg loadWTail(const W* p, int n) { return loadXTail(p, n); }
  static Acc madd(Acc acc, const XReg& x, const WReg& w) {
    return _mm512_fmadd_ps(x.odd, w.odd, _mm512_fmadd_ps(x.even, w.even, acc));
  }
  static float reduce(Acc acc) { return avx512::reduce(acc); }
};

// 16 quantized values of row `n` from element k (a multiple of 16) as float32.
inline __m512 unpack16(const QuantizedProblem& p, std::int64_t n, std::int64_t k) {
  const std::uint32_t* row = p.w + n * p.wStride;
  if (p.bits == 8) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k / 4));
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes));
  }
  // 4 bits: 16 values in 8 bytes; value e is the low (e even) or high nibble of byte e/2.
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k / 8));
  const __m512i wide = _mm512_cvtepu8_epi32(bytes);
  const __m512i index = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
  const __m512i shift = _mm512_set_epi32(4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0);
  const __m512i values = _mm512_and_si512(
      _mm512_srlv_epi32(_mm512_permutexvar_epi32(index, wide), shift), _mm512_set1_epi32(15));
  return _mm512_cvtepi32_ps(values);
}

// Row n's elements [k0, k1) dequantized in float32: scale · q + bias, fused.
// `emit(k, vector)` takes 16 at a time; the remainder goes through `scalar`.
template <class Emit, class Scalar>
inline void dequantizeRow(const QuantizedProblem& p, std::int64_t n, std::int64_t k0,
                          std::int64_t k1, Emit&& emit, Scalar&& scalar) {
  std::int64_t k = k0;
  for (; k + 16 <= k1; k += 16) {
    const std::int64_t group = n * p.scaleStride + k / p.groupSize;
    const __m512 scale = _mm512_set1_ps(loadAsFloat(p.scales, p.scaleType, group));
    const __m512 bias = _mm512_set1_ps(loadAsFloat(p.biases, p.scaleType, group));
    emit(k, _mm512_fmadd_ps(scale, unpack16(p, n, k), bias));
  }
  for (; k < k1; ++k) scalar(k, dequantizeScalar(p, n, k));
}

// Rounds 16 float32 lanes to bfloat16 exactly as floatToBf16 does.
inline __m256i roundToBf16(__m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  __m512i rounded = _mm512_srli_epi32(
      _mm512_add_epi32(u, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7fff))), 16);
  const __mmask16 nan = _mm512_cmpgt_epu32_mask(
      _mm512_and_si512(u, _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(0x7f800000));
  rounded = _mm512_mask_mov_epi32(rounded, nan, _mm512_set1_epi32(0x7fc0));
  return _mm512_cvtepi32_epi16(rounded);
}

inline void dequantizeBf16(const QuantizedProblem& p, std::int64_t n, std::int64_t k0,
                           std::int64_t k1, std::uint16_t* out) {
  dequantizeRow(
      p, n, k0, k1,
      [&](std::int64_t k, __m512 v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (k - k0)), roundToBf16(v));
      },
      [&](std::int64_t k, float v) { out[k - k0] = floatToBf16(v); });
}

inline void dequantizeFloat(const QuantizedProblem& p, std::int64_t n, std::int64_t k0,
                            std::int64_t k1, float* out) {
  dequantizeRow(
      p, n, k0, k1, [&](std::int64_t k, __m512 v) { _mm512_storeu_ps(out + (k - k0), v); },
      [&](std::int64_t k, float v) { out[k - k0] = v; });
}

// Quantized products in float32 (x of any of the three types, widened).
inline void quantizedFloat(const QuantizedProblem& p, const Block& block) {
  auto dequantize = [](const QuantizedProblem& q, std::int64_t n, std::int64_t k0,
                       std::int64_t k1, float* out) { dequantizeFloat(q, n, k0, k1, out); };
  switch (p.xType) {
    case ElementType::f32: quantizedBlock<FloatDot<float, float>, 4, 6>(p, block, dequantize); break;
    case ElementType::bf16: quantizedBlock<FloatDot<Bf16Tag, float>, 4, 6>(p, block, dequantize); break;
    case ElementType::f16: quantizedBlock<FloatDot<F16Tag, float>, 4, 6>(p, block, dequantize); break;
  }
}

}  // namespace avx512
}  // namespace
}  // namespace velto::runtime::cpu

#pragma once
// AVX-512 pieces shared by the avx512 and avx512bf16 variants: float32 modes,
// the emulated bfloat16 pair mode and vectorised dequantization. Internal
// linkage: each variant compiles its own copy for its instruction set.

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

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
  using WRow = const W*;
  using Acc = __m512;
  using XReg = __m512;
  using WReg = __m512;
  static constexpr int kStep = 16;
  static Acc zero() { return _mm512_setzero_ps(); }
  static XReg loadX(const X* p) { return Source<XT>::load(p); }
  static XReg loadXTail(const X* p, int n) { return Source<XT>::load(p, n); }
  static WReg loadW(WRow r, std::int64_t k) { return Source<WT>::load(r + k); }
  static WReg loadWTail(WRow r, std::int64_t k, int n) { return Source<WT>::load(r + k, n); }
  static Acc madd(Acc acc, XReg x, WReg w) { return _mm512_fmadd_ps(x, w, acc); }
  static float reduce(Acc acc) { return avx512::reduce(acc); }
  static WReg fromChunk(__m512 v) { return v; }
};

inline void denseFloat(const DenseProblem& p, const Block& block) {
  cpu::denseFloat<FloatDot, Bf16Tag, F16Tag, 4, 6>(p, block);
}

// bfloat16 pairs without the dot-product instruction: even and odd elements
// widened to float32, two fused multiply-adds per chunk of 32.
struct Bf16Pairs {
  struct Pair {
    __m512 even, odd;
  };
  using X = std::uint16_t;
  using W = std::uint16_t;
  using WRow = const W*;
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
  static WReg loadW(WRow r, std::int64_t k) { return loadX(r + k); }
  static WReg loadWTail(WRow r, std::int64_t k, int n) { return loadXTail(r + k, n); }
  static Acc madd(Acc acc, const XReg& x, const WReg& w) {
    return _mm512_fmadd_ps(x.odd, w.odd, _mm512_fmadd_ps(x.even, w.even, acc));
  }
  static float reduce(Acc acc) { return avx512::reduce(acc); }
  static WReg fromChunk(__m512i v) { return split(v); }
};

// A group's scale or bias in float32, by storage type.
template <class S>
inline float scaleAt(const void* base, std::int64_t i);
template <>
inline float scaleAt<float>(const void* base, std::int64_t i) {
  return static_cast<const float*>(base)[i];
}
template <>
inline float scaleAt<Bf16Tag>(const void* base, std::int64_t i) {
  return bf16ToFloat(static_cast<const std::uint16_t*>(base)[i]);
}
template <>
inline float scaleAt<F16Tag>(const void* base, std::int64_t i) {
  return _cvtsh_ss(static_cast<const std::uint16_t*>(base)[i]);
}

// Rounds float32 lanes to bfloat16 as floatToBf16 does, leaving the result in
// each lane's upper 16 bits.
inline __m512i roundToBf16High(__m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  const __m512i rounded = _mm512_add_epi32(u, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7fff)));
  const __mmask16 nan = _mm512_cmpgt_epu32_mask(
      _mm512_and_si512(u, _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(0x7f800000));
  return _mm512_mask_mov_epi32(rounded, nan, _mm512_set1_epi32(0x7fc00000));
}

// Bits-wide values with scales stored as S. Whole chunks are vectorised; the
// scalar dequantizeScalar, which gives the same values, takes the rest.
template <int Bits, class S>
struct Dequantize {
  // The chunk's even and odd elements (a chunk of 32 from k, a multiple of 32)
  // as integers in the dwords of two vectors: element 2l in dword l of `even`.
  static void unpackPairs(const QuantizedRow& r, std::int64_t k, __m512i& even, __m512i& odd) {
    if constexpr (Bits == 8) {
      const __m512i pairs = _mm512_cvtepu16_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.words + k / 4)));
      even = _mm512_and_si512(pairs, _mm512_set1_epi32(0xff));
      odd = _mm512_srli_epi32(pairs, 8);
    } else {
      const __m512i bytes =
          _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.words + k / 8)));
      even = _mm512_and_si512(bytes, _mm512_set1_epi32(15));
      odd = _mm512_srli_epi32(bytes, 4);
    }
  }
  static __m512 scale(const QuantizedRow& r, std::int64_t k) {
    return _mm512_set1_ps(scaleAt<S>(r.problem->scales, r.groups + (k >> r.groupShift)));
  }
  static __m512 bias(const QuantizedRow& r, std::int64_t k) {
    return _mm512_set1_ps(scaleAt<S>(r.problem->biases, r.groups + (k >> r.groupShift)));
  }
};

// bfloat16: 32 weights from k (a multiple of 32, inside one group) as the 32
// bfloat16 words of one vector, in order.
template <int Bits, class S>
struct DequantizeBf16 : Dequantize<Bits, S> {
  using Base = Dequantize<Bits, S>;
  static constexpr bool kChunks = true;
  static __m512i chunk(const QuantizedRow& r, std::int64_t k) {
    __m512i even, odd;
    Base::unpackPairs(r, k, even, odd);
    const __m512 scale = Base::scale(r, k), bias = Base::bias(r, k);
    const __m512i low = roundToBf16High(_mm512_fmadd_ps(scale, _mm512_cvtepi32_ps(even), bias));
    const __m512i high = roundToBf16High(_mm512_fmadd_ps(scale, _mm512_cvtepi32_ps(odd), bias));
    // (low >> 16) | (high & 0xffff0000)
    return _mm512_ternarylogic_epi32(_mm512_srli_epi32(low, 16), high,
                                     _mm512_set1_epi32(int(0xffff0000u)), 0xf8);
  }
  static void range(const QuantizedProblem& p, std::int64_t n, std::int64_t k0, std::int64_t k1,
                    std::uint16_t* out) {
    const QuantizedRow r = quantizedRow(p, n);
    std::int64_t k = k0;
    for (; k % 32 != 0 && k < k1; ++k) out[k - k0] = floatToBf16(dequantizeScalar(p, n, k));
    for (; k + 32 <= k1; k += 32) _mm512_storeu_si512(out + (k - k0), chunk(r, k));
    for (; k < k1; ++k) out[k - k0] = floatToBf16(dequantizeScalar(p, n, k));
  }
};

// float32: 16 consecutive weights from k (a multiple of 16).
template <int Bits, class S>
struct DequantizeFloat : Dequantize<Bits, S> {
  using Base = Dequantize<Bits, S>;
  static constexpr bool kChunks = true;
  static __m512 chunk(const QuantizedRow& r, std::int64_t k) {
    __m512i values;
    if constexpr (Bits == 8) {
      values = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.words + k / 4)));
    } else {
      // 16 values in 8 bytes; value e is the low (e even) or high nibble of byte e/2.
      const __m512i wide =
          _mm512_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.words + k / 8)));
      const __m512i index = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
      const __m512i shift = _mm512_set_epi32(4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0);
      values = _mm512_and_si512(_mm512_srlv_epi32(_mm512_permutexvar_epi32(index, wide), shift),
                                _mm512_set1_epi32(15));
    }
    return _mm512_fmadd_ps(Base::scale(r, k), _mm512_cvtepi32_ps(values), Base::bias(r, k));
  }
  static void range(const QuantizedProblem& p, std::int64_t n, std::int64_t k0, std::int64_t k1,
                    float* out) {
    const QuantizedRow r = quantizedRow(p, n);
    std::int64_t k = k0;
    for (; k % 16 != 0 && k < k1; ++k) out[k - k0] = dequantizeScalar(p, n, k);
    for (; k + 16 <= k1; k += 16) _mm512_storeu_ps(out + (k - k0), chunk(r, k));
    for (; k < k1; ++k) out[k - k0] = dequantizeScalar(p, n, k);
  }
};

// Calls run.template operator()<Bits, S>() for the problem's bits and scale type.
template <class Run>
inline void byFormat(const QuantizedProblem& p, Run&& run) {
  auto withScales = [&](auto bits) {
    constexpr int kBits = decltype(bits)::value;
    switch (p.scaleType) {
      case ElementType::f32: run.template operator()<kBits, float>(); break;
      case ElementType::bf16: run.template operator()<kBits, Bf16Tag>(); break;
      case ElementType::f16: run.template operator()<kBits, F16Tag>(); break;
    }
  };
  if (p.bits == 8) withScales(std::integral_constant<int, 8>{});
  else withScales(std::integral_constant<int, 4>{});
}

// Quantized products in float32 (x of any of the three types, widened).
inline void quantizedFloat(const QuantizedProblem& p, const Block& block) {
  byFormat(p, [&]<int Bits, class S>() {
    cpu::quantizedFloat<FloatDot, Bf16Tag, F16Tag, DequantizeFloat<Bits, S>, 4, 6, 8>(p, block);
  });
}

}  // namespace avx512
}  // namespace
}  // namespace velto::runtime::cpu

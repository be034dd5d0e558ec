// The AVX2 variant (with FMA and F16C): 8 float32 lanes; bfloat16 pairs are
// widened to float32.

#include "runtime/cpu/kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include <immintrin.h>

#include <cstring>

#include "runtime/cpu/elementwise_kernels.h"
#include "runtime/cpu/product_blocks.h"

namespace velto::runtime::cpu {
namespace {

float reduce(__m256 acc) {
  const __m128 quarter = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 pairs = _mm_add_ps(quarter, _mm_movehl_ps(quarter, quarter));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

// A short chunk, copied into zeros (AVX2 has no masked 16-bit loads).
template <class T, int Step>
struct Padded {
  alignas(32) T v[Step];
  Padded(const T* p, int n) {
    std::memset(v, 0, sizeof v);
    std::memcpy(v, p, sizeof(T) * static_cast<std::size_t>(n));
  }
};

struct Bf16Tag {};
struct F16Tag {};
template <class T>
struct Source;
template <>
struct Source<float> {
  using Storage = float;
  static __m256 load(const float* p) { return _mm256_loadu_ps(p); }
};
template <>
struct Source<Bf16Tag> {
  using Storage = std::uint16_t;
  static __m256 load(const std::uint16_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
};
template <>
struct Source<F16Tag> {
  using Storage = std::uint16_t;
  static __m256 load(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
};

template <class XT, class WT>
struct FloatDot {
  using X = typename Source<XT>::Storage;
  using W = typename Source<WT>::Storage;
  using WRow = const W*;
  using Acc = __m256;
  using XReg = __m256;
  using WReg = __m256;
  static constexpr int kStep = 8;
  static Acc zero() { return _mm256_setzero_ps(); }
  static XReg loadX(const X* p) { return Source<XT>::load(p); }
  static XReg loadXTail(const X* p, int n) { return Source<XT>::load(Padded<X, 8>(p, n).v); }
  static WReg loadW(WRow r, std::int64_t k) { return Source<WT>::load(r + k); }
  static WReg loadWTail(WRow r, std::int64_t k, int n) { return Source<WT>::load(Padded<W, 8>(r + k, n).v); }
  static Acc madd(Acc acc, XReg x, WReg w) { return _mm256_fmadd_ps(x, w, acc); }
  static float reduce(Acc acc) { return cpu::reduce(acc); }
  static WReg fromChunk(__m256 v) { return v; }
};

struct Bf16Pairs {
  struct Pair {
    __m256 even, odd;
  };
  using X = std::uint16_t;
  using W = std::uint16_t;
  using WRow = const W*;
  using Acc = __m256;
  using XReg = Pair;
  using WReg = Pair;
  static constexpr int kStep = 16;
  static Pair split(__m256i v) {
    return {_mm256_castsi256_ps(_mm256_slli_epi32(v, 16)),
            _mm256_castsi256_ps(_mm256_and_si256(v, _mm256_set1_epi32(int(0xffff0000u))))};
  }
  static Acc zero() { return _mm256_setzero_ps(); }
  static XReg loadX(const X* p) {
    return split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static XReg loadXTail(const X* p, int n) { return loadX(Padded<X, 16>(p, n).v); }
  static WReg loadW(WRow r, std::int64_t k) { return loadX(r + k); }
  static WReg loadWTail(WRow r, std::int64_t k, int n) { return loadX(Padded<W, 16>(r + k, n).v); }
  static Acc madd(Acc acc, const XReg& x, const WReg& w) {
    return _mm256_fmadd_ps(x.odd, w.odd, _mm256_fmadd_ps(x.even, w.even, acc));
  }
  static float reduce(Acc acc) { return cpu::reduce(acc); }
};

// One row of bfloat16 times bfloat16 weights (decoding): the sums of
// denseBlock<Bf16Pairs, ...> (per output element one accumulator over chunks
// of 16 in order, a short last chunk padded with zeros), kRows weight rows at
// a time with their chains interleaved, x split into even and odd float32
// vectors once per block.
//
// The weight streams from memory once per token, so the loop is bound by how
// many cache lines are in flight. The block's rows are read as one sequential
// stream: each chunk step prefetches its share of the bytes kPrefetchAhead
// beyond the current rows (the block's start is prefetched up front), never
// past the block's end, which another thread may be reading.
void decodeDenseBf16(const DenseProblem& p, const Block& block) {
  constexpr int kRows = 6;
  constexpr std::int64_t kPrefetchAhead = 16 * 1024;
  constexpr std::int64_t kLine = 64;
  const std::int64_t inner = p.inner;
  const std::int64_t whole = inner / 16 * 16;
  const std::int64_t chunks = (inner + 15) / 16;
  auto* split = static_cast<float*>(threadScratch(static_cast<std::size_t>(chunks) * 16 * sizeof(float)));
  const auto* x = static_cast<const std::uint16_t*>(p.x) + block.rowBegin * p.xStride;
  for (std::int64_t c = 0; c < chunks; ++c) {
    const std::int64_t k = 16 * c;
    const Bf16Pairs::Pair pair = k < whole ? Bf16Pairs::loadX(x + k) : Bf16Pairs::loadXTail(x + k, static_cast<int>(inner - k));
    _mm256_storeu_ps(split + 16 * c, pair.even);
    _mm256_storeu_ps(split + 16 * c + 8, pair.odd);
  }
  const auto* w = static_cast<const std::uint16_t*>(p.w);
  const auto store = storeWithBias(p);
  const auto* bytes = reinterpret_cast<const char*>(w);
  const std::int64_t rowBytes = p.wStride * static_cast<std::int64_t>(sizeof(std::uint16_t));
  const std::int64_t blockEnd = block.colEnd * rowBytes;
  // Bytes of the stream each chunk step prefetches: kRows rows over `chunks`
  // steps, in whole lines.
  const std::int64_t perStep = ((kRows * rowBytes + chunks - 1) / chunks + kLine - 1) / kLine * kLine;
  const std::int64_t first = block.colBegin * rowBytes;
  for (std::int64_t at = first; at < minOf(blockEnd, first + kPrefetchAhead); at += kLine)
    _mm_prefetch(bytes + at, _MM_HINT_T0);
  for (std::int64_t n0 = block.colBegin; n0 < block.colEnd; n0 += kRows) {
    const int count = static_cast<int>(minOf(kRows, block.colEnd - n0));
    const std::uint16_t* rows[kRows];
    for (int j = 0; j < kRows; ++j) rows[j] = w + (n0 + (j < count ? j : count - 1)) * p.wStride;
    std::int64_t ahead = n0 * rowBytes + kPrefetchAhead;
    __m256 acc[kRows];
    for (auto& a : acc) a = _mm256_setzero_ps();
    std::int64_t k = 0;
    for (; k < whole; k += 16) {
      const float* xs = split + k;
      for (std::int64_t end = minOf(blockEnd, ahead + perStep); ahead < end; ahead += kLine)
        _mm_prefetch(bytes + ahead, _MM_HINT_T0);
      for (int j = 0; j < kRows; ++j) {
        const Bf16Pairs::Pair wv = Bf16Pairs::loadW(rows[j], k);
        acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(xs), wv.even, acc[j]);
        acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(xs + 8), wv.odd, acc[j]);
      }
    }
    if (k < inner)
      for (int j = 0; j < kRows; ++j) {
        const Bf16Pairs::Pair wv = Bf16Pairs::loadWTail(rows[j], k, static_cast<int>(inner - k));
        acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(split + k), wv.even, acc[j]);
        acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(split + k + 8), wv.odd, acc[j]);
      }
    for (int j = 0; j < count; ++j) store(block.rowBegin, n0 + j, cpu::reduce(acc[j]));
  }
}

void dense(const DenseProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.wType == ElementType::bf16) {
    if (block.rowEnd - block.rowBegin == 1) decodeDenseBf16(p, block);
    else denseBlock<Bf16Pairs, 2, 3>(p, block);
    return;
  }
  denseFloat<FloatDot, Bf16Tag, F16Tag, 2, 4>(p, block);
}

// ---- Quantized weights
//
// Vectorised dequantization giving the bits of dequantizeScalar (and, for
// bfloat16, of floatToBf16 after it): w = fma(scale, q, bias) in float32 for
// every element, rounded to nearest even. A group goes through the vector code
// when its weights are known to be zero or of a magnitude within
// [2^-126, 2^111) (vectorRounds), the range where roundToBf16 equals
// floatToBf16; other groups (huge, tiny or non-finite scales) take the scalar
// code.

// A group's scale or bias in float32, by storage type (the conversions are
// exact, as loadAsFloat's).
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
  return f16ToFloat(static_cast<const std::uint16_t*>(base)[i]);
}

// Whether every fma(scale, q, bias), q < 2^bits, is zero or of a magnitude
// within [2^-126, 2^111). With |scale| and |bias| each zero or at least
// 2^-100, the exact s·q + b is a multiple of 2^-123, so zero or at least that
// (and so is its rounding); the upper bound keeps it below 2^110. Fails for
// NaN and infinities.
inline bool vectorRounds(float scale, float bias, int bits) {
  const float s = __builtin_fabsf(scale), b = __builtin_fabsf(bias);
  constexpr float kSmall = 0x1p-100f, kLarge = 0x1p110f;
  return (s == 0.0f || s >= kSmall) && (b == 0.0f || b >= kSmall) &&
         s * static_cast<float>((1 << bits) - 1) + b < kLarge;
}

// floatToBf16 of finite float32 lanes of magnitude zero or within
// [2^-126, 2^111), as float32 (the lower 16 bits zero): Veltkamp's splitting
// with the factor 2^16 + 1 rounds to the 8 leading bits to nearest, ties to
// even (checked against floatToBf16 for every float32 of that range). Three
// floating-point operations in place of five integer ones.
inline __m256 roundToBf16(__m256 v) {
  const __m256 scaled = _mm256_mul_ps(v, _mm256_set1_ps(65537.0f));
  return _mm256_sub_ps(scaled, _mm256_sub_ps(scaled, v));
}

inline __m256i roundToBf16High(__m256 v) {
  const __m256i u = _mm256_castps_si256(v);
  const __m256i bit = _mm256_set1_epi32(0x10000);
  const __m256i odd = _mm256_cmpeq_epi32(_mm256_and_si256(u, bit), bit);
  return _mm256_sub_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7fff)), odd);
}

// 4 bits: the group's 16 possible weights, for vpshufb: lane 0 holds the low
// bytes of the 16 bfloat16 values (byte q for value q), lane 1 their high bytes.
inline __m256i nibbleTable(float scale, float bias) {
  const __m256 s = _mm256_set1_ps(scale), b = _mm256_set1_ps(bias);
  const __m256i r0 = roundToBf16High(_mm256_fmadd_ps(s, _mm256_setr_ps(0, 1, 2, 3, 8, 9, 10, 11), b));
  const __m256i r1 = roundToBf16High(_mm256_fmadd_ps(s, _mm256_setr_ps(4, 5, 6, 7, 12, 13, 14, 15), b));
  // Per lane, quadword 0 takes the low bytes of the lane's eight values (four
  // of r0, then four of r1), quadword 1 their high bytes: lane 0 holds values
  // 0..7, lane 1 values 8..15. The permutation then gathers the low bytes in
  // lane 0 and the high bytes in lane 1.
  const __m256i pick0 = _mm256_setr_epi8(2, 6, 10, 14, -1, -1, -1, -1, 3, 7, 11, 15, -1, -1, -1, -1,
                                         2, 6, 10, 14, -1, -1, -1, -1, 3, 7, 11, 15, -1, -1, -1, -1);
  const __m256i pick1 = _mm256_setr_epi8(-1, -1, -1, -1, 2, 6, 10, 14, -1, -1, -1, -1, 3, 7, 11, 15,
                                         -1, -1, -1, -1, 2, 6, 10, 14, -1, -1, -1, -1, 3, 7, 11, 15);
  const __m256i both = _mm256_or_si256(_mm256_shuffle_epi8(r0, pick0), _mm256_shuffle_epi8(r1, pick1));
  return _mm256_permute4x64_epi64(both, 0xd8);
}

// 4 bits: 32 weights from 16 bytes (element 2i in the low nibble of byte i,
// 2i+1 in its high nibble) as the even and odd float32 vectors of Bf16Pairs'
// two chunks of 16: e0/o0 for elements 0..15, e1/o1 for 16..31.
struct Weights32 {
  __m256 e0, o0, e1, o1;
};
inline Weights32 lookupNibbles(__m256i table, const void* bytes) {
  // The 16 bytes in both lanes, their dwords in the order 0, 2, 1, 3: bytes
  // 0..3 and 8..11 first (the lane-0 halves of the two chunks), then 4..7
  // and 12..15.
  const __m256i v = _mm256_shuffle_epi32(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(bytes))), 0xd8);
  const __m256i nibble = _mm256_set1_epi8(15);
  const __m256i low = _mm256_and_si256(v, nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  // Lane 0 takes the low bytes of the nibbles' values, lane 1 their high
  // bytes; the permutation then puts both bytes of the values a lane needs
  // side by side: per lane the low bytes of eight values, then their high
  // bytes (lane 0: bytes 0..3 and 8..11, lane 1: bytes 4..7 and 12..15).
  const __m256i lows = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(table, low), 0xd8);
  const __m256i highs = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(table, high), 0xd8);
  const __m256i first = _mm256_setr_epi8(-1, -1, 0, 8, -1, -1, 1, 9, -1, -1, 2, 10, -1, -1, 3, 11,
                                         -1, -1, 0, 8, -1, -1, 1, 9, -1, -1, 2, 10, -1, -1, 3, 11);
  const __m256i second = _mm256_setr_epi8(-1, -1, 4, 12, -1, -1, 5, 13, -1, -1, 6, 14, -1, -1, 7, 15,
                                          -1, -1, 4, 12, -1, -1, 5, 13, -1, -1, 6, 14, -1, -1, 7, 15);
  return {_mm256_castsi256_ps(_mm256_shuffle_epi8(lows, first)),
          _mm256_castsi256_ps(_mm256_shuffle_epi8(highs, first)),
          _mm256_castsi256_ps(_mm256_shuffle_epi8(lows, second)),
          _mm256_castsi256_ps(_mm256_shuffle_epi8(highs, second))};
}

// 8 bits: 16 weights from 16 bytes as Bf16Pairs' even and odd vectors.
inline Bf16Pairs::Pair dequantizeBytes(__m256 scale, __m256 bias, const void* bytes) {
  const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(static_cast<const __m128i*>(bytes)));
  const __m256i even = _mm256_and_si256(v, _mm256_set1_epi32(0xffff));
  const __m256i odd = _mm256_srli_epi32(v, 16);
  return {roundToBf16(_mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(even), bias)),
          roundToBf16(_mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(odd), bias))};
}

// 16 bfloat16 weights in order from Bf16Pairs' even and odd vectors.
inline __m256i interleave(const Bf16Pairs::Pair& w) {
  return _mm256_blend_epi16(_mm256_srli_epi32(_mm256_castps_si256(w.even), 16),
                            _mm256_castps_si256(w.odd), 0xaa);
}

template <int Bits, class S>
struct QuantizedFormat {
  static float scale(const QuantizedProblem& p, std::int64_t group) {
    return scaleAt<S>(p.scales, group);
  }
  static float bias(const QuantizedProblem& p, std::int64_t group) {
    return scaleAt<S>(p.biases, group);
  }
  // Bytes of packed values from element k (a multiple of 8) of a row.
  static const std::uint8_t* bytesAt(const std::uint32_t* row, std::int64_t k) {
    return reinterpret_cast<const std::uint8_t*>(row) + k * Bits / 8;
  }
};

// bfloat16 dequantization of whole rows into the many-row panels.
template <int Bits, class S>
struct DequantizeBf16 : QuantizedFormat<Bits, S> {
  using F = QuantizedFormat<Bits, S>;
  static constexpr bool kChunks = false;
  static void range(const QuantizedProblem& p, std::int64_t n, std::int64_t k0, std::int64_t k1,
                    std::uint16_t* out) {
    const std::uint32_t* row = p.w + n * p.wStride;
    const int shift = groupShift(p);
    std::int64_t k = k0;
    for (; k % 32 != 0 && k < k1; ++k) out[k - k0] = floatToBf16(dequantizeScalar(p, n, k));
    std::int64_t current = -1;
    bool vector = false;
    __m256i table = _mm256_setzero_si256();
    __m256 s = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    for (; k + 32 <= k1; k += 32) {
      const std::int64_t group = n * p.scaleStride + (k >> shift);
      if (group != current) {
        current = group;
        const float scale = F::scale(p, group), bias = F::bias(p, group);
        vector = vectorRounds(scale, bias, Bits);
        if constexpr (Bits == 4) table = nibbleTable(scale, bias);
        s = _mm256_set1_ps(scale);
        b = _mm256_set1_ps(bias);
      }
      std::uint16_t* o = out + (k - k0);
      if (!vector) {
        for (int i = 0; i < 32; ++i) o[i] = floatToBf16(dequantizeScalar(p, n, k + i));
        continue;
      }
      if constexpr (Bits == 4) {
        const Weights32 w = lookupNibbles(table, F::bytesAt(row, k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), interleave({w.e0, w.o0}));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16), interleave({w.e1, w.o1}));
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                            interleave(dequantizeBytes(s, b, F::bytesAt(row, k))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16),
                            interleave(dequantizeBytes(s, b, F::bytesAt(row, k + 16))));
      }
    }
    for (; k < k1; ++k) out[k - k0] = floatToBf16(dequantizeScalar(p, n, k));
  }
};

// Eight consecutive scales or biases from index i as float32 (exact).
template <class S>
inline __m256 loadScales(const void* base, std::int64_t i);
template <>
inline __m256 loadScales<float>(const void* base, std::int64_t i) {
  return _mm256_loadu_ps(static_cast<const float*>(base) + i);
}
template <>
inline __m256 loadScales<Bf16Tag>(const void* base, std::int64_t i) {
  return Source<Bf16Tag>::load(static_cast<const std::uint16_t*>(base) + i);
}
template <>
inline __m256 loadScales<F16Tag>(const void* base, std::int64_t i) {
  return Source<F16Tag>::load(static_cast<const std::uint16_t*>(base) + i);
}

// vectorRounds on eight groups at once: all ones where it holds.
inline __m256 vectorRoundsMask(__m256 scale, __m256 bias, int bits) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 s = _mm256_and_ps(scale, magnitude), b = _mm256_and_ps(bias, magnitude);
  const __m256 zero = _mm256_setzero_ps(), small = _mm256_set1_ps(0x1p-100f);
  const __m256 okS = _mm256_or_ps(_mm256_cmp_ps(s, zero, _CMP_EQ_OQ), _mm256_cmp_ps(s, small, _CMP_GE_OQ));
  const __m256 okB = _mm256_or_ps(_mm256_cmp_ps(b, zero, _CMP_EQ_OQ), _mm256_cmp_ps(b, small, _CMP_GE_OQ));
  const __m256 top = _mm256_add_ps(_mm256_mul_ps(s, _mm256_set1_ps(static_cast<float>((1 << bits) - 1))), b);
  return _mm256_and_ps(_mm256_and_ps(okS, okB), _mm256_cmp_ps(top, _mm256_set1_ps(0x1p110f), _CMP_LT_OQ));
}

// One to three rows of bfloat16 times a quantized weight: the products of
// Fused<Bf16Pairs, ...> (one accumulator per output element, taking the chunks
// of 16 in order, even then odd elements), with the dequantization done a
// group at a time. kRows weight rows at a time, interleaved chunk by chunk so
// that their accumulators' chains of fused multiply-adds overlap. x is split
// into its even and odd float32 vectors once per block, and the scales and
// biases of kRows rows converted to float32 (with each group's vectorRounds
// for all of them) once per kRows rows. Needs whole groups (inner a multiple
// of the group size).
template <int Bits, class S>
void decodeBf16(const QuantizedProblem& p, const Block& block) {
  using F = QuantizedFormat<Bits, S>;
  constexpr int kRows = 8;
  const std::int64_t group = p.groupSize;
  const std::int64_t groups = p.inner / group;
  const auto store = storeWithBias(p);
  // x as Bf16Pairs splits it: per chunk of 16, 8 even then 8 odd floats;
  // then per row the groups' scales and biases, and a flag per group.
  const std::int64_t padded = (groups + 7) / 8 * 8;
  auto* split = static_cast<float*>(threadScratch(
      static_cast<std::size_t>(2 * p.inner + (2 * kRows + 1) * padded) * sizeof(float)));
  float* scales = split + 2 * p.inner;
  float* biases = scales + kRows * padded;
  float* vector = biases + kRows * padded;
  for (std::int64_t m = block.rowBegin; m < block.rowEnd; ++m) {
    const auto* x = static_cast<const std::uint16_t*>(p.x) + m * p.xStride;
    for (std::int64_t k = 0; k < p.inner; k += 16) {
      const Bf16Pairs::Pair pair = Bf16Pairs::loadX(x + k);
      _mm256_storeu_ps(split + 2 * k, pair.even);
      _mm256_storeu_ps(split + 2 * k + 8, pair.odd);
    }
    for (std::int64_t n0 = block.colBegin; n0 < block.colEnd; n0 += kRows) {
      const int count = static_cast<int>(minOf(kRows, block.colEnd - n0));
      std::int64_t row[kRows];
      const std::uint8_t* bytes[kRows];
      for (std::int64_t g = 0; g < padded; g += 8)
        _mm256_storeu_ps(vector + g, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
      for (int j = 0; j < kRows; ++j) {
        row[j] = n0 + (j < count ? j : count - 1);
        bytes[j] = F::bytesAt(p.w + row[j] * p.wStride, 0);
        const std::int64_t first = row[j] * p.scaleStride;
        float* s = scales + j * padded;
        float* b = biases + j * padded;
        std::int64_t g = 0;
        for (; g + 8 <= groups; g += 8) {
          const __m256 sv = loadScales<S>(p.scales, first + g), bv = loadScales<S>(p.biases, first + g);
          _mm256_storeu_ps(s + g, sv);
          _mm256_storeu_ps(b + g, bv);
          _mm256_storeu_ps(vector + g, _mm256_and_ps(_mm256_loadu_ps(vector + g),
                                                     vectorRoundsMask(sv, bv, Bits)));
        }
        for (; g < groups; ++g) {
          s[g] = F::scale(p, first + g);
          b[g] = F::bias(p, first + g);
          if (!vectorRounds(s[g], b[g], Bits)) vector[g] = 0.0f;
        }
      }
      // The next kRows weight rows of the block, fetched while these run: rows
      // are short (512 bytes for 1024 4-bit weights), too short for the
      // hardware prefetchers to follow eight of them at once.
      const std::int64_t next = n0 + kRows < block.colEnd ? kRows * p.wStride * 4 : 0;
      __m256 acc[kRows];
      for (auto& a : acc) a = _mm256_setzero_ps();
      for (std::int64_t g = 0; g < groups; ++g) {
        const std::int64_t k0 = g * group;
        const float* xs = split + 2 * k0;
        if (next)
          for (int j = 0; j < kRows; ++j)
            for (std::int64_t b = 0; b < group * Bits / 8; b += 64)
              _mm_prefetch(reinterpret_cast<const char*>(bytes[j] + next + k0 * Bits / 8 + b), _MM_HINT_T0);
        if (bitsOf(vector[g]) == 0) {
          // Some weight of the group may be out of the vector rounding's range.
          for (int j = 0; j < kRows; ++j) {
            alignas(32) std::uint16_t w[128];
            for (std::int64_t i = 0; i < group; ++i)
              w[i] = floatToBf16(dequantizeScalar(p, row[j], k0 + i));
            for (std::int64_t i = 0; i < group; i += 16) {
              const Bf16Pairs::Pair wv = Bf16Pairs::loadX(w + i);
              acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(xs + 2 * i), wv.even, acc[j]);
              acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(xs + 2 * i + 8), wv.odd, acc[j]);
            }
          }
          continue;
        }
        if constexpr (Bits == 4) {
          alignas(32) __m256i table[kRows];
          for (int j = 0; j < kRows; ++j)
            table[j] = nibbleTable(scales[j * padded + g], biases[j * padded + g]);
          for (std::int64_t i = 0; i < group; i += 32) {
            const float* xi = xs + 2 * i;
            for (int j = 0; j < kRows; ++j) {
              const Weights32 w = lookupNibbles(table[j], bytes[j] + (k0 + i) / 2);
              acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(xi), w.e0, acc[j]);
              acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(xi + 8), w.o0, acc[j]);
              acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(xi + 32), w.e1, acc[j]);
              acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(xi + 40), w.o1, acc[j]);
            }
          }
        } else {
          for (std::int64_t i = 0; i < group; i += 16) {
            const float* xi = xs + 2 * i;
            for (int j = 0; j < kRows; ++j) {
              const Bf16Pairs::Pair w = dequantizeBytes(_mm256_broadcast_ss(scales + j * padded + g),
                                                        _mm256_broadcast_ss(biases + j * padded + g),
                                                        bytes[j] + k0 + i);
              acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(xi), w.even, acc[j]);
              acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(xi + 8), w.odd, acc[j]);
            }
          }
        }
      }
      for (int j = 0; j < count; ++j) store(m, n0 + j, cpu::reduce(acc[j]));
    }
  }
}

// float32 dequantization: 8 weights from k (a multiple of 8) in registers.
template <int Bits, class S>
struct DequantizeFloat : QuantizedFormat<Bits, S> {
  using F = QuantizedFormat<Bits, S>;
  static constexpr bool kChunks = true;
  static __m256 chunk(const QuantizedProblem& p, const std::uint32_t* row, std::int64_t group,
                      std::int64_t k) {
    __m256i values;
    if constexpr (Bits == 8) {
      values = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(F::bytesAt(row, k))));
    } else {
      values = _mm256_and_si256(
          _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(row[k / 8])),
                            _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)),
          _mm256_set1_epi32(15));
    }
    return _mm256_fmadd_ps(_mm256_set1_ps(F::scale(p, group)), _mm256_cvtepi32_ps(values),
                           _mm256_set1_ps(F::bias(p, group)));
  }
  static __m256 chunk(const QuantizedRow& r, std::int64_t k) {
    return chunk(*r.problem, r.words, r.groups + (k >> r.groupShift), k);
  }
  static void range(const QuantizedProblem& p, std::int64_t n, std::int64_t k0, std::int64_t k1,
                    float* out) {
    const std::uint32_t* row = p.w + n * p.wStride;
    const int shift = groupShift(p);
    std::int64_t k = k0;
    for (; k % 8 != 0 && k < k1; ++k) out[k - k0] = dequantizeScalar(p, n, k);
    for (; k + 8 <= k1; k += 8)
      _mm256_storeu_ps(out + (k - k0), chunk(p, row, n * p.scaleStride + (k >> shift), k));
    for (; k < k1; ++k) out[k - k0] = dequantizeScalar(p, n, k);
  }
};

// Calls run.template operator()<Bits, S>() for the problem's bits and scale type.
template <class Run>
void byFormat(const QuantizedProblem& p, Run&& run) {
  auto withScales = [&]<int Bits>() {
    switch (p.scaleType) {
      case ElementType::f32: run.template operator()<Bits, float>(); break;
      case ElementType::bf16: run.template operator()<Bits, Bf16Tag>(); break;
      case ElementType::f16: run.template operator()<Bits, F16Tag>(); break;
    }
  };
  if (p.bits == 8) withScales.template operator()<8>();
  else withScales.template operator()<4>();
}

void quantized(const QuantizedProblem& p, const Block& block) {
  byFormat(p, [&]<int Bits, class S>() {
    if (p.xType == ElementType::bf16 && p.outType == ElementType::bf16) {
      if (block.rowEnd - block.rowBegin >= 4)
        panelBlock<Bf16Pairs, DequantizeBf16<Bits, S>, 2, 3>(p, block);
      else if (p.inner % p.groupSize == 0)
        decodeBf16<Bits, S>(p, block);
      else
        quantizedBlock<Bf16Pairs, ScalarDequantize<std::uint16_t>, 2, 3, 4>(p, block);
      return;
    }
    quantizedFloat<FloatDot, Bf16Tag, F16Tag, DequantizeFloat<Bits, S>, 2, 4, 4>(p, block);
  });
}

}  // namespace

const KernelTable& avx2Kernels() {
  static const KernelTable table{dense, quantized, elementwise::swiGlu, elementwise::rmsNorm};
  return table;
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const KernelTable& avx2Kernels() { return portableKernels(); }
}  // namespace velto::runtime::cpu

#endif

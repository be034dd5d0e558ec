// The AVX2 variant (with FMA and F16C): 8 float32 lanes; bfloat16 pairs are
// widened to float32.

#include "runtime/cpu/kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include <immintrin.h>

#include <cstddef>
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
  // The odd elements by two shifts rather than a mask, which would hold a
  // register through the many-row tile's loop (it has none to spare).
  static Pair split(__m256i v) {
    return {_mm256_castsi256_ps(_mm256_slli_epi32(v, 16)),
            _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_srli_epi32(v, 16), 16))};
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

// Bf16Pairs with x split beforehand into its even and odd float32 vectors,
// 16 floats per chunk of 16 elements (a short last chunk padded with zeros),
// so that element k of a row sits at float k.
struct SplitBf16Pairs : Bf16Pairs {
  using X = float;
  static XReg loadX(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  static XReg loadXTail(const float* p, int) { return loadX(p); }
};

// Two or more rows of bfloat16 times bfloat16 weights: the sums of
// denseBlock<Bf16Pairs, ...>, with each pass of kSplitRows rows split once
// into float32 (what Bf16Pairs splits on every load), so that the tiles spend
// their vector operations on fused multiply-adds: kSplitRows rows x 2 weight
// rows, only the weights split as they are loaded.
void manyRowsDenseBf16(const DenseProblem& p, const Block& block) {
  constexpr int kSplitRows = 6;
  const std::int64_t inner = p.inner;
  const std::int64_t padded = (inner + 15) / 16 * 16;
  auto* split = static_cast<float*>(threadScratch(static_cast<std::size_t>(kSplitRows * padded) * sizeof(float)));
  const auto* x = static_cast<const std::uint16_t*>(p.x);
  const auto* w = static_cast<const std::uint16_t*>(p.w);
  const auto store = storeWithBias(p);
  const std::int64_t whole = inner / 16 * 16;
  for (std::int64_t r0 = block.rowBegin; r0 < block.rowEnd; r0 += kSplitRows) {
    const std::int64_t rows = minOf(kSplitRows, block.rowEnd - r0);
    for (std::int64_t i = 0; i < rows; ++i) {
      const std::uint16_t* row = x + (r0 + i) * p.xStride;
      float* out = split + i * padded;
      for (std::int64_t k = 0; k < padded; k += 16) {
        const Bf16Pairs::Pair pair = k < whole ? Bf16Pairs::loadX(row + k)
                                               : Bf16Pairs::loadXTail(row + k, static_cast<int>(inner - k));
        _mm256_storeu_ps(out + k, pair.even);
        _mm256_storeu_ps(out + k + 8, pair.odd);
      }
    }
    productBlock<SplitBf16Pairs, kSplitRows, 2>(
        split, padded, inner, {0, rows, block.colBegin, block.colEnd},
        [&](std::int64_t n) { return w + n * p.wStride; },
        [&](std::int64_t row, std::int64_t col, float sum) { store(r0 + row, col, sum); });
  }
}

void dense(const DenseProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.wType == ElementType::bf16) {
    if (block.rowEnd - block.rowBegin == 1) decodeDenseBf16(p, block);
    else manyRowsDenseBf16(p, block);
    return;
  }
  denseFloat<FloatDot, Bf16Tag, F16Tag, 2, 4>(p, block);
}

// ---- Quantized weights
//
// Float32 x, and bfloat16 rows holding an infinity or a NaN, meet weights
// dequantized as below; other bfloat16 rows take the integer sums further on.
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

// The float path of bfloat16 rows times a quantized weight, one row at a time
// (the rows holding an infinity or a NaN, which the integer kernels below
// cannot scale): the products of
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

// ---- bfloat16 x times quantized weights in integers
//
// Per row of x and per weight group g, x is scaled by a power of two 2^-e
// chosen from the group's largest magnitude (in [2^E, 2^(E+1)) gives
// e = E - 14; an all-zero group takes e = 0) and rounded to int16 xi (nearest
// even). The group's two sums A = Σ xi·q and X = Σ xi are exact in int32, so
// they do not depend on how they are summed; the output is then the chain
// out = fma(s_g·2^e, A, out); out = fma(b_g·2^e, X, out) over the groups in
// order, from out = 0 (s_g·2^e and b_g·2^e are float32 products, correctly
// rounded). A row with an infinity or a NaN cannot be scaled to integers and
// takes the float path (decodeBf16) as a whole. The one-row kernel and the
// many-row panels compute exactly these operations, so their bits agree.
//
// Bounds: |xi| <= 255·2^7 (the group's largest element has 8 significant
// bits), q <= 255 and groups of at most 128 elements keep every partial sum
// below 2^31.

// 2^e as float32 for e in [-149, 127] (exact; subnormal below -126).
inline float powerOfTwo(int e) {
  return e >= -126 ? floatOf(static_cast<std::uint32_t>(e + 127) << 23) : floatOf(1u << (e + 149));
}

// The exponent e of a group whose largest bfloat16 magnitude has the bits
// `largest` (finite, sign cleared).
inline int groupExponent(std::uint16_t largest) {
  if (largest == 0) return 0;
  const int field = largest >> 7;
  const int top = field ? field - 127 : (31 - __builtin_clz(largest)) - 133;
  return top - 14;
}

// The largest of 16 unsigned 16-bit lanes.
inline std::uint16_t largestLane(__m256i v) {
  const __m128i half = _mm_max_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::uint16_t>(~_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(half, _mm_set1_epi32(-1)))));
}

inline std::int32_t laneSum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// One row of x in integers: xi in order (inner elements), and per group 2^e
// and float(X). False (and nothing usable written) when the row holds an
// infinity or a NaN.
struct IntegerRow {
  std::int16_t* xi;
  float* power;
  float* sum;
};

inline bool integerRow(const std::uint16_t* x, std::int64_t inner, int group, const IntegerRow& out) {
  const __m256i magnitude = _mm256_set1_epi16(0x7fff), ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  for (std::int64_t g = 0, k0 = 0; k0 < inner; ++g, k0 += group) {
    __m256i top = zero;
    for (int i = 0; i < group; i += 16)
      top = _mm256_max_epu16(top, _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k0 + i)), magnitude));
    const std::uint16_t largest = largestLane(top);
    if (largest >= 0x7f80) return false;
    const int e = groupExponent(largest);
    // x·2^-e in one or two exact steps (2^-e alone may exceed float32's range).
    const __m256 first = _mm256_set1_ps(powerOfTwo(-e <= 127 ? -e : 127));
    const __m256 second = _mm256_set1_ps(powerOfTwo(-e <= 127 ? 0 : -e - 127));
    __m256i sum = zero;
    for (int i = 0; i < group; i += 16) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k0 + i));
      // Elements 0-3 and 8-11, then 4-7 and 12-15; the saturating pack puts
      // them back in order.
      const __m256 lo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, v));
      const __m256 hi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, v));
      const __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(_mm256_mul_ps(lo, first), second)),
                                                _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_mul_ps(hi, first), second)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.xi + k0 + i), packed);
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(packed, ones));
    }
    out.power[g] = powerOfTwo(e);
    out.sum[g] = static_cast<float>(laneSum(sum));
  }
  return true;
}

// Transposes an 8x8 block of 32-bit values in place.
[[gnu::always_inline]] inline void transpose8(__m256* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The scales (or biases) of eight weight rows times their group's 2^e, per
// group side by side: out[8g + j] for row first[j] / scaleStride, g < groups.
template <class S>
[[gnu::always_inline]] inline void groupsByRow(const void* base, const std::int64_t* first, std::int64_t groups,
                                               const float* power, float* out) {
  std::int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    __m256 r[8];
    const __m256 p = _mm256_loadu_ps(power + g);
    for (int j = 0; j < 8; ++j) r[j] = _mm256_mul_ps(loadScales<S>(base, first[j] + g), p);
    transpose8(r);
    for (int t = 0; t < 8; ++t) _mm256_storeu_ps(out + 8 * (g + t), r[t]);
  }
  for (; g < groups; ++g)
    for (int j = 0; j < 8; ++j) out[8 * g + j] = scaleAt<S>(base, first[j] + g) * power[g];
}

// Eight int32 vectors a[j] to two vectors whose lane j holds the sum of the
// low 128-bit half of a[j] (low) and of its high half (high).
[[gnu::always_inline]] inline void sumRows(const __m256i* a, __m256i& low, __m256i& high) {
  const __m256i h0123 = _mm256_hadd_epi32(_mm256_hadd_epi32(a[0], a[1]), _mm256_hadd_epi32(a[2], a[3]));
  const __m256i h4567 = _mm256_hadd_epi32(_mm256_hadd_epi32(a[4], a[5]), _mm256_hadd_epi32(a[6], a[7]));
  low = _mm256_permute2x128_si256(h0123, h4567, 0x20);
  high = _mm256_permute2x128_si256(h0123, h4567, 0x31);
}

// xi in the one-row kernels' order. 4 bits: per 64 elements, vector r
// (r < 4) holds in lane j element 4j + r, matching the 16-bit lanes of 32
// packed bytes (lane j holds weights 4j..4j+3, one per nibble). 8 bits: per
// 32 elements, vector r (r < 2) holds in lane j element 2j + r (the low and
// high bytes of lane j). `count` is a multiple of 64 (4 bits) or 32.
template <int Bits>
inline void decodeOrder(const std::int16_t* xi, std::int64_t count, std::int16_t* out) {
  if constexpr (Bits == 4) {
    // Per 128-bit lane, element r of both 64-bit words side by side; then a
    // 4x4 transpose of 32-bit units across four vectors, and the units put in
    // order of j.
    const __m256i spread = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                            0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (std::int64_t c = 0; c < count; c += 64) {
      __m256i t[4];
      for (int v = 0; v < 4; ++v)
        t[v] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xi + c + 16 * v)), spread);
      const __m256i a = _mm256_unpacklo_epi32(t[0], t[1]), b = _mm256_unpackhi_epi32(t[0], t[1]);
      const __m256i d = _mm256_unpacklo_epi32(t[2], t[3]), e = _mm256_unpackhi_epi32(t[2], t[3]);
      const __m256i r[4] = {_mm256_unpacklo_epi64(a, d), _mm256_unpackhi_epi64(a, d),
                            _mm256_unpacklo_epi64(b, e), _mm256_unpackhi_epi64(b, e)};
      for (int v = 0; v < 4; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c + 16 * v), _mm256_permutevar8x32_epi32(r[v], order));
    }
  } else {
    const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                           0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (std::int64_t c = 0; c < count; c += 32) {
      const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xi + c)), split);
      const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xi + c + 16)), split);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xd8));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c + 16), _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xd8));
    }
  }
}

// Rows of the block whose x holds an infinity or a NaN, done by the float
// path once the integer kernels are finished with their scratch.
struct FloatRows {
  std::int64_t rows[kMaxBlockRows];
  int count = 0;
};

template <int Bits, class S>
void floatRows(const QuantizedProblem& p, const Block& block, const FloatRows& rest) {
  for (int i = 0; i < rest.count; ++i)
    decodeBf16<Bits, S>(p, {rest.rows[i], rest.rows[i] + 1, block.colBegin, block.colEnd});
}

// One to three rows (decoding): eight weight rows at a time, each 32-byte load
// of packed weights split into int16 vectors by shifts and masks alone.
//
// A of weight row `bytes` over `Count` elements from k0 (64 for 4 bits, 32 for
// 8; 32 of 4-bit weights when Half, from a 16-byte load), as eight int32 lanes.
template <int Bits, int Count, bool Half = false>
[[gnu::always_inline]] inline __m256i rowSum(const std::uint8_t* bytes, const std::int16_t* xs) {
  __m256i a = _mm256_setzero_si256();
  if constexpr (Bits == 4) {
    const __m256i nibble = _mm256_set1_epi16(0xf);
    for (int c = 0; c < Count; c += 64) {
      const std::uint8_t* at = bytes + c / 2;
      const __m256i v = Half ? _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)))
                             : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      const auto* x = reinterpret_cast<const __m256i*>(xs + c);
      const __m256i s01 = _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(v, nibble), _mm256_loadu_si256(x)),
                                           _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(v, 4), nibble),
                                                             _mm256_loadu_si256(x + 1)));
      const __m256i s23 = _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(v, 8), nibble),
                                                             _mm256_loadu_si256(x + 2)),
                                           _mm256_madd_epi16(_mm256_srli_epi16(v, 12), _mm256_loadu_si256(x + 3)));
      a = _mm256_add_epi32(a, _mm256_add_epi32(s01, s23));
    }
  } else {
    const __m256i byte = _mm256_set1_epi16(0xff);
    for (int c = 0; c < Count; c += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + c));
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + c));
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + c + 16));
      a = _mm256_add_epi32(a, _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(v, byte), x0),
                                               _mm256_madd_epi16(_mm256_srli_epi16(v, 8), x1)));
    }
  }
  return a;
}

// The weight rows of a step: eight pointers (the block's last step, whose
// missing rows repeat its last one), or the first row and the distance
// between rows (every full step: fewer registers than eight pointers).
struct RowPointers {
  const std::uint8_t* const* bytes;
  [[gnu::always_inline]] const std::uint8_t* operator()(int j, std::int64_t at) const { return bytes[j] + at; }
};
struct RowStride {
  const std::uint8_t* first;
  std::int64_t stride;
  [[gnu::always_inline]] const std::uint8_t* operator()(int j, std::int64_t at) const { return first + at + j * stride; }
};

// The eight rows' sums over Count elements from byte offset `at`, reduced
// pairwise as they come (sumRows' transposing additions), so that few
// accumulators are live at once.
template <int Bits, int Count, bool Half = false, class Rows>
[[gnu::always_inline]] inline void eightRowSums(const Rows& rows, std::int64_t at, const std::int16_t* xs,
                                                __m256i& low, __m256i& high) {
  const __m256i h01 = _mm256_hadd_epi32(rowSum<Bits, Count, Half>(rows(0, at), xs),
                                        rowSum<Bits, Count, Half>(rows(1, at), xs));
  const __m256i h23 = _mm256_hadd_epi32(rowSum<Bits, Count, Half>(rows(2, at), xs),
                                        rowSum<Bits, Count, Half>(rows(3, at), xs));
  const __m256i h0123 = _mm256_hadd_epi32(h01, h23);
  const __m256i h45 = _mm256_hadd_epi32(rowSum<Bits, Count, Half>(rows(4, at), xs),
                                        rowSum<Bits, Count, Half>(rows(5, at), xs));
  const __m256i h67 = _mm256_hadd_epi32(rowSum<Bits, Count, Half>(rows(6, at), xs),
                                        rowSum<Bits, Count, Half>(rows(7, at), xs));
  const __m256i h4567 = _mm256_hadd_epi32(h45, h67);
  low = _mm256_permute2x128_si256(h0123, h4567, 0x20);
  high = _mm256_permute2x128_si256(h0123, h4567, 0x31);
}

// The two fused multiply-adds of group g for eight outputs: their sums A, and
// their scales and biases times 2^e side by side.
[[gnu::always_inline]] inline __m256 finishGroup(__m256 out, const float* scales, const float* biases,
                                                 const float* sumX, std::int64_t g, __m256i sums) {
  out = _mm256_fmadd_ps(_mm256_loadu_ps(scales + 8 * g), _mm256_cvtepi32_ps(sums), out);
  return _mm256_fmadd_ps(_mm256_loadu_ps(biases + 8 * g), _mm256_set1_ps(sumX[g]), out);
}

// Bytes per element of scales and biases stored as S.
template <class S>
inline constexpr std::int64_t kScaleBytes = sizeof(typename Source<S>::Storage);

// A row of x prepared for the one-row kernels: xi in their order (zeros up
// to a multiple of 64), per group 2^e and float(X), and whether the row is
// finite (else nothing else usable). Made once per product by
// prepareQuantized.
struct DecodeRow {
  std::int16_t* ordered;
  float* power;
  float* sum;
  std::int32_t* finite;
};

inline std::int64_t decodePadded(std::int64_t inner) { return (inner + 63) / 64 * 64; }

inline std::size_t decodeRowBytes(std::int64_t inner, std::int64_t groups) {
  return static_cast<std::size_t>(decodePadded(inner) * 2 + (groups * 8 + 31) / 32 * 32 + 32);
}

inline DecodeRow decodeRow(const void* base, std::int64_t inner, std::int64_t groups, std::int64_t index) {
  auto* at = static_cast<std::byte*>(const_cast<void*>(base)) + decodeRowBytes(inner, groups) * static_cast<std::size_t>(index);
  auto* power = reinterpret_cast<float*>(at + decodePadded(inner) * 2);
  return {reinterpret_cast<std::int16_t*>(at), power, power + groups,
          reinterpret_cast<std::int32_t*>(power + (groups * 2 + 7) / 8 * 8)};
}

// `natural` holds decodePadded(inner) int16 of scratch.
inline void prepareDecodeRow(const QuantizedProblem& p, std::int64_t m, const DecodeRow& row, std::int16_t* natural) {
  const std::int64_t inner = p.inner, padded = decodePadded(inner);
  const auto* x = static_cast<const std::uint16_t*>(p.x) + m * p.xStride;
  *row.finite = integerRow(x, inner, p.groupSize, {natural, row.power, row.sum});
  if (!*row.finite) return;
  if (padded > inner) std::memset(natural + inner, 0, static_cast<std::size_t>(padded - inner) * sizeof(std::int16_t));
  if (p.bits == 4) decodeOrder<4>(natural, padded, row.ordered);
  else decodeOrder<8>(natural, inner, row.ordered);
}

// storeWithBias for eight consecutive columns of a bfloat16 output: the
// layer's bias added in float32, then floatToBf16 (nearest even, NaN as the
// quiet NaN) lane by lane.
[[gnu::always_inline]] inline void storeEightBf16(const QuantizedProblem& p, std::int64_t row, std::int64_t col,
                                                  __m256 sums) {
  if (p.bias) {
    __m256 bias = _mm256_setzero_ps();
    switch (p.biasType) {
      case ElementType::f32: bias = _mm256_loadu_ps(static_cast<const float*>(p.bias) + col); break;
      case ElementType::bf16: bias = Source<Bf16Tag>::load(static_cast<const std::uint16_t*>(p.bias) + col); break;
      case ElementType::f16: bias = Source<F16Tag>::load(static_cast<const std::uint16_t*>(p.bias) + col); break;
    }
    sums = _mm256_add_ps(sums, bias);
  }
  const __m256i u = _mm256_castps_si256(sums);
  const __m256i rounded = _mm256_add_epi32(
      _mm256_add_epi32(u, _mm256_set1_epi32(0x7fff)), _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1)));
  const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7fffffff)), _mm256_set1_epi32(0x7f800000));
  const __m256i bits = _mm256_srli_epi32(_mm256_blendv_epi8(rounded, _mm256_set1_epi32(0x7fc00000), nan), 16);
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(bits, bits), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<std::uint16_t*>(p.out) + row * p.outStride + col),
                   _mm256_castsi256_si128(packed));
}

// One row of x (prepared) over the block's columns, eight weight rows per
// step. The packed weights, the scales and the biases are three sequential
// streams (the block's rows lie one after another in each): the weights are
// prefetched kPrefetchAhead bytes beyond the rows being summed, each span
// fetching its share of a step's bytes, and the scales and biases as many rows
// ahead, one step's rows at a time; nothing past the block's prefetch end
// (the block's end, or the columns this thread will likely take next).
template <int Bits, class S, int Group>
void decodeIntegerRow(const QuantizedProblem& p, const Block& block, std::int64_t m, const DecodeRow& row,
                      float* scales, float* biases) {
  constexpr int kRows = 8;
  constexpr std::int64_t kPrefetchAhead = 16 * 1024;
  constexpr std::int64_t kLine = 64;
  const std::int64_t inner = p.inner, groups = inner / Group;
  const std::int16_t* ordered = row.ordered;
  const float* power = row.power;
  const float* sumX = row.sum;
  const auto store = storeWithBias(p);
  // Per step, Span elements: a whole group, or two groups of 32 of 4-bit
  // weights (one 32-byte load holds both).
  constexpr int kSpan = Bits == 4 && Group == 32 ? 64 : Group;
  const std::int64_t whole = inner / kSpan * kSpan;
  const std::int64_t spans = (inner + kSpan - 1) / kSpan;
  const auto* weights = reinterpret_cast<const char*>(p.w);
  const auto* scaleBytes = static_cast<const char*>(p.scales);
  const auto* biasBytes = static_cast<const char*>(p.biases);
  const std::int64_t rowBytes = p.wStride * 4, scaleRow = p.scaleStride * kScaleBytes<S>;
  const std::int64_t reach = block.prefetchEnd > block.colEnd ? block.prefetchEnd : block.colEnd;
  const std::int64_t end = reach * rowBytes, scaleEnd = reach * scaleRow;
  const std::int64_t aheadRows = (kPrefetchAhead + rowBytes - 1) / rowBytes;
  // Bytes of weights each span prefetches: a step's kRows rows over its
  // spans, in whole lines.
  const std::int64_t perSpan = ((kRows * rowBytes + spans - 1) / spans + kLine - 1) / kLine * kLine;
  {
    const std::int64_t first = block.colBegin * rowBytes;
    for (std::int64_t at = first; at < minOf(end, first + kPrefetchAhead); at += kLine)
      _mm_prefetch(weights + at, _MM_HINT_T0);
  }
  std::int64_t scaleAhead = block.colBegin * scaleRow / kLine * kLine;
  for (const std::int64_t stop = minOf(scaleEnd, (block.colBegin + aheadRows) * scaleRow); scaleAhead < stop;
       scaleAhead += kLine) {
    _mm_prefetch(scaleBytes + scaleAhead, _MM_HINT_T0);
    _mm_prefetch(biasBytes + scaleAhead, _MM_HINT_T0);
  }
  for (std::int64_t n0 = block.colBegin; n0 < block.colEnd; n0 += kRows) {
    const int count = static_cast<int>(minOf(kRows, block.colEnd - n0));
    for (const std::int64_t stop = minOf(scaleEnd, (n0 + kRows + aheadRows) * scaleRow); scaleAhead < stop;
         scaleAhead += kLine) {
      _mm_prefetch(scaleBytes + scaleAhead, _MM_HINT_T0);
      _mm_prefetch(biasBytes + scaleAhead, _MM_HINT_T0);
    }
    const std::uint8_t* bytes[kRows];
    std::int64_t first[kRows];
    for (int j = 0; j < kRows; ++j) {
      const std::int64_t n = n0 + (j < count ? j : count - 1);
      bytes[j] = reinterpret_cast<const std::uint8_t*>(p.w + n * p.wStride);
      first[j] = n * p.scaleStride;
    }
    groupsByRow<S>(p.scales, first, groups, power, scales);
    groupsByRow<S>(p.biases, first, groups, power, biases);
    std::int64_t ahead = n0 * rowBytes + kPrefetchAhead;
    const auto sums = [&](const auto& rows) {
      __m256 out = _mm256_setzero_ps();
      std::int64_t g = 0, k0 = 0;
      for (; k0 < whole; k0 += kSpan) {
        for (const std::int64_t stop = minOf(end, ahead + perSpan); ahead < stop; ahead += kLine)
          _mm_prefetch(weights + ahead, _MM_HINT_T0);
        __m256i low, high;
        eightRowSums<Bits, kSpan>(rows, k0 * Bits / 8, ordered + k0, low, high);
        if constexpr (kSpan == Group) {
          out = finishGroup(out, scales, biases, sumX, g++, _mm256_add_epi32(low, high));
        } else {
          out = finishGroup(out, scales, biases, sumX, g++, low);
          out = finishGroup(out, scales, biases, sumX, g++, high);
        }
      }
      if constexpr (kSpan != Group) {
        if (k0 < inner) {  // a last group of 32 alone
          for (const std::int64_t stop = minOf(end, ahead + perSpan); ahead < stop; ahead += kLine)
            _mm_prefetch(weights + ahead, _MM_HINT_T0);
          __m256i low, high;
          eightRowSums<Bits, 64, true>(rows, k0 / 2, ordered + k0, low, high);
          out = finishGroup(out, scales, biases, sumX, g, low);
        }
      }
      return out;
    };
    const __m256 out = count == kRows ? sums(RowStride{bytes[0], rowBytes}) : sums(RowPointers{bytes});
    if (count == kRows && p.outType == ElementType::bf16) {
      storeEightBf16(p, m, n0, out);
      continue;
    }
    alignas(32) float results[kRows];
    _mm256_store_ps(results, out);
    for (int j = 0; j < count; ++j) store(m, n0 + j, results[j]);
  }
}

// One to three rows: x comes prepared (prepareQuantized, once per product).
template <int Bits, class S, int Group>
void decodeIntegerBf16(const QuantizedProblem& p, const Block& block) {
  const std::int64_t inner = p.inner, groups = inner / Group;
  // The eight rows' scales and biases times 2^e.
  auto* scales = static_cast<float*>(threadScratch(static_cast<std::size_t>(16 * groups) * sizeof(float)));
  float* biases = scales + 8 * groups;
  FloatRows rest;
  for (std::int64_t m = block.rowBegin; m < block.rowEnd; ++m) {
    const DecodeRow row = decodeRow(p.prepared, inner, groups, m);
    if (!*row.finite) {
      rest.rows[rest.count++] = m;
      continue;
    }
    decodeIntegerRow<Bits, S, Group>(p, block, m, row, scales, biases);
  }
  floatRows<Bits, S>(p, block, rest);
}

// A row of x prepared for the many-row kernel: xi, per group 2^e and
// float(X), and whether the row is finite (else all of them zero).
struct PreparedRow {
  std::int16_t* xi;
  float* power;
  float* sum;
  std::int32_t* finite;
};

inline std::size_t integerRowBytes(std::int64_t inner, std::int64_t groups) {
  return static_cast<std::size_t>((inner * 2 + 31) / 32 * 32 + (groups * 8 + 31) / 32 * 32 + 32);
}

inline PreparedRow preparedRow(void* base, std::int64_t inner, std::int64_t groups, std::int64_t index) {
  auto* at = static_cast<std::byte*>(base) + integerRowBytes(inner, groups) * static_cast<std::size_t>(index);
  auto* power = reinterpret_cast<float*>(at + (inner * 2 + 31) / 32 * 32);
  return {reinterpret_cast<std::int16_t*>(at), power, power + groups,
          reinterpret_cast<std::int32_t*>(power + (groups * 2 + 7) / 8 * 8)};
}

inline void prepareRow(const QuantizedProblem& p, std::int64_t m, const PreparedRow& row) {
  const std::int64_t groups = p.inner / p.groupSize;
  const auto* x = static_cast<const std::uint16_t*>(p.x) + m * p.xStride;
  *row.finite = integerRow(x, p.inner, p.groupSize, {row.xi, row.power, row.sum});
  if (!*row.finite) {
    if (p.inner) std::memset(row.xi, 0, static_cast<std::size_t>(p.inner) * 2);
    for (std::int64_t g = 0; g < groups; ++g) row.power[g] = row.sum[g] = 0.0f;
  }
}

bool integerPath(const QuantizedProblem& p) {
  return p.xType == ElementType::bf16 && p.outType == ElementType::bf16 && p.inner % p.groupSize == 0;
}

// x is prepared once per product for all its blocks of columns: in the
// panels' form for four rows or more, else in the one-row kernels'.
std::size_t quantizedPreparedRowBytes(const QuantizedProblem& p) {
  if (!integerPath(p)) return 0;
  const std::int64_t groups = p.inner / p.groupSize;
  return p.rows >= 4 ? integerRowBytes(p.inner, groups) : decodeRowBytes(p.inner, groups);
}

void prepareQuantized(const QuantizedProblem& p, std::int64_t begin, std::int64_t end, void* out) {
  const std::int64_t groups = p.inner / p.groupSize;
  if (p.rows < 4) {
    auto* natural = static_cast<std::int16_t*>(
        threadScratch(static_cast<std::size_t>(decodePadded(p.inner)) * sizeof(std::int16_t)));
    for (std::int64_t m = begin; m < end; ++m) prepareDecodeRow(p, m, decodeRow(out, p.inner, groups, m - begin), natural);
    return;
  }
  for (std::int64_t m = begin; m < end; ++m) prepareRow(p, m, preparedRow(out, p.inner, groups, m - begin));
}

// Four or more rows (prefill, scoring): the block's weights unpacked once into
// an int16 panel, per eight columns each pair of elements of the eight side
// by side (32 bytes per pair), and tiles of MR rows x NR*8 columns that
// broadcast a pair of xi over it (_mm256_madd_epi16): each accumulator lane
// is one output's A over the group, finished by the same two fused
// multiply-adds per group as the one-row kernel's.
template <int Bits>
inline void unpackPanel(const QuantizedProblem& p, std::int64_t colBegin, std::int64_t cols, std::uint32_t* panel) {
  const std::int64_t pairs = p.inner / 2;
  for (std::int64_t t = 0; t * 8 < cols; ++t) {
    const std::uint8_t* rows[8];
    for (int c = 0; c < 8; ++c) {
      const std::int64_t col = colBegin + minOf(8 * t + c, cols - 1);
      rows[c] = reinterpret_cast<const std::uint8_t*>(p.w + col * p.wStride);
    }
    std::uint32_t* out = panel + t * pairs * 8;
    for (std::int64_t q = 0; q < pairs; q += 8) {
      __m256 r[8];
      for (int c = 0; c < 8; ++c) {
        __m256i v;
        if constexpr (Bits == 4) {
          // Byte q holds elements 2q (low nibble) and 2q+1.
          const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[c] + q)));
          v = _mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi32(0xf)),
                              _mm256_slli_epi32(_mm256_and_si256(b, _mm256_set1_epi32(0xf0)), 12));
        } else {
          v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[c] + 2 * q)));
        }
        r[c] = _mm256_castsi256_ps(v);
      }
      transpose8(r);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(reinterpret_cast<float*>(out + (q + i) * 8), r[i]);
    }
  }
}

template <int MR, int NR>
[[gnu::always_inline]] inline void integerTile(const std::int16_t* const* rows, const std::uint32_t* const* panels,
                                               int pairs, __m256i* out) {
  // Local copies, so that the accumulators stay in registers.
  const std::int16_t* xr[MR];
  const std::uint32_t* pr[NR];
  for (int i = 0; i < MR; ++i) xr[i] = rows[i];
  for (int j = 0; j < NR; ++j) pr[j] = panels[j];
  __m256i acc[MR * NR];
  for (int i = 0; i < MR * NR; ++i) acc[i] = _mm256_setzero_si256();
  for (int q = 0; q < pairs; ++q) {
    __m256i w[NR];
    for (int j = 0; j < NR; ++j) w[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pr[j] + 8 * q));
    for (int i = 0; i < MR; ++i) {
      std::int32_t pair;
      std::memcpy(&pair, xr[i] + 2 * q, sizeof pair);
      const __m256i b = _mm256_set1_epi32(pair);
      for (int j = 0; j < NR; ++j) acc[i * NR + j] = _mm256_add_epi32(acc[i * NR + j], _mm256_madd_epi16(b, w[j]));
    }
  }
  for (int i = 0; i < MR * NR; ++i) out[i] = acc[i];
}

template <int Bits, class S>
void panelIntegerBf16(const QuantizedProblem& p, const Block& block) {
  constexpr int MR = 4, NR = 2;
  const int group = p.groupSize;
  const std::int64_t inner = p.inner, groups = inner / group, pairs = inner / 2;
  const std::int64_t cols = block.colEnd - block.colBegin;
  const std::int64_t tiles = (cols + 7) / 8;
  const auto store = storeWithBias(p);
  // The panel, the block's scales and biases per tile and group (eight
  // columns side by side), then per row of a pass of kSubRows its xi, 2^e
  // and float(X).
  const std::size_t panelWords = static_cast<std::size_t>(tiles * pairs * 8);
  const std::size_t tableFloats = static_cast<std::size_t>(2 * tiles * groups * 8);
  const std::size_t rowBytes = integerRowBytes(inner, groups);
  auto* panel = static_cast<std::uint32_t*>(
      threadScratch(panelWords * 4 + tableFloats * 4 + (p.prepared ? 0 : kSubRows * rowBytes)));
  float* scales = reinterpret_cast<float*>(panel + panelWords);
  float* biases = scales + tiles * groups * 8;
  auto* own = reinterpret_cast<std::byte*>(biases + tiles * groups * 8);
  unpackPanel<Bits>(p, block.colBegin, cols, panel);
  for (std::int64_t t = 0; t < tiles; ++t)
    for (int c = 0; c < 8; ++c) {
      const std::int64_t first = (block.colBegin + minOf(8 * t + c, cols - 1)) * p.scaleStride;
      for (std::int64_t g = 0; g < groups; ++g) {
        scales[(t * groups + g) * 8 + c] = scaleAt<S>(p.scales, first + g);
        biases[(t * groups + g) * 8 + c] = scaleAt<S>(p.biases, first + g);
      }
    }
  FloatRows rest;
  const std::int16_t* xiOf[kSubRows];
  const float* powerOf[kSubRows];
  const float* sumOf[kSubRows];
  for (std::int64_t r0 = block.rowBegin; r0 < block.rowEnd; r0 += kSubRows) {
    const int rows = static_cast<int>(minOf(kSubRows, block.rowEnd - r0));
    for (int i = 0; i < rows; ++i) {
      PreparedRow row;
      if (p.prepared) {
        row = preparedRow(const_cast<void*>(p.prepared), inner, groups, r0 + i);
      } else {
        row = preparedRow(own, inner, groups, i);
        prepareRow(p, r0 + i, row);
      }
      // A row that is not finite is computed as zeros here, then replaced by
      // the float path.
      if (!*row.finite) rest.rows[rest.count++] = r0 + i;
      xiOf[i] = row.xi;
      powerOf[i] = row.power;
      sumOf[i] = row.sum;
    }
    for (std::int64_t t0 = 0; t0 < tiles; t0 += NR) {
      alignas(32) __m256 out[kSubRows * NR];
      for (auto& o : out) o = _mm256_setzero_ps();
      const int nr = static_cast<int>(minOf(NR, tiles - t0));
      const auto pass = [&]<int R, int C>(int i0) {
        const std::int16_t* xr[R];
        const std::uint32_t* pr[C];
        __m256i acc[R * C];
        for (std::int64_t g = 0; g < groups; ++g) {
          for (int i = 0; i < R; ++i) xr[i] = xiOf[i0 + i] + g * group;
          for (int j = 0; j < C; ++j) pr[j] = panel + (t0 + j) * pairs * 8 + g * group / 2 * 8;
          integerTile<R, C>(xr, pr, group / 2, acc);
          for (int i = 0; i < R; ++i) {
            const __m256 power2 = _mm256_set1_ps(powerOf[i0 + i][g]);
            const __m256 sum = _mm256_set1_ps(sumOf[i0 + i][g]);
            for (int j = 0; j < C; ++j) {
              const std::int64_t at = ((t0 + j) * groups + g) * 8;
              __m256& o = out[(i0 + i) * NR + j];
              o = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_loadu_ps(scales + at), power2), _mm256_cvtepi32_ps(acc[i * C + j]), o);
              o = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_loadu_ps(biases + at), power2), sum, o);
            }
          }
        }
      };
      int i = 0;
      if (nr == NR) {
        for (; i + MR <= rows; i += MR) pass.template operator()<MR, NR>(i);
        for (; i < rows; ++i) pass.template operator()<1, NR>(i);
      } else {
        for (; i + MR <= rows; i += MR) pass.template operator()<MR, 1>(i);
        for (; i < rows; ++i) pass.template operator()<1, 1>(i);
      }
      for (int r = 0; r < rows; ++r)
        for (int j = 0; j < nr; ++j) {
          const std::int64_t c0 = (t0 + j) * 8;
          if (c0 + 8 <= cols) {
            storeEightBf16(p, r0 + r, block.colBegin + c0, out[r * NR + j]);
            continue;
          }
          alignas(32) float sums[8];
          _mm256_store_ps(sums, out[r * NR + j]);
          for (int c = 0; c < 8 && c0 + c < cols; ++c) store(r0 + r, block.colBegin + c0 + c, sums[c]);
        }
    }
  }
  floatRows<Bits, S>(p, block, rest);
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
      if (integerPath(p) && block.rowEnd - block.rowBegin >= 4)
        panelIntegerBf16<Bits, S>(p, block);
      else if (p.inner % p.groupSize == 0 && p.groupSize == 32)
        decodeIntegerBf16<Bits, S, 32>(p, block);
      else if (p.inner % p.groupSize == 0 && p.groupSize == 64)
        decodeIntegerBf16<Bits, S, 64>(p, block);
      else if (p.inner % p.groupSize == 0 && p.groupSize == 128)
        decodeIntegerBf16<Bits, S, 128>(p, block);
      else
        quantizedBlock<Bf16Pairs, ScalarDequantize<std::uint16_t>, 2, 3, 4>(p, block);
      return;
    }
    quantizedFloat<FloatDot, Bf16Tag, F16Tag, DequantizeFloat<Bits, S>, 2, 4, 4>(p, block);
  });
}

}  // namespace

const KernelTable& avx2Kernels() {
  static const KernelTable table{dense, quantized, elementwise::swiGlu, elementwise::rmsNorm,
                                 quantizedPreparedRowBytes, prepareQuantized};
  return table;
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const KernelTable& avx2Kernels() { return portableKernels(); }
}  // namespace velto::runtime::cpu

#endif

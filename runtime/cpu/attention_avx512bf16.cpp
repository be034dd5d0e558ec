// The AVX-512 BF16 attention variant: for bfloat16 inputs both products go
// through the dot-product instruction (two products per lane and step, half the
// steps of float32): scores over pairs of dimensions, the weighted sum of values
// over pairs of keys. The probabilities are rounded to bfloat16 for that (as
// MLX's own bfloat16 attention rounds them), the sums stay float32. Other types
// as the AVX-512 variant.

#include "runtime/cpu/attention_kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include "runtime/cpu/attention_avx512_modes.h"

namespace velto::runtime::cpu {
namespace {
namespace attention {
namespace avx512 {

// Values as pairs of keys: word [pair][d] holds dimension d of keys 2·pair and
// 2·pair + 1 (zero past the block's last key).
struct PairValues {
  const std::uint32_t* words;
  std::int64_t stride;  // words between pairs
};

// dst[0 .. 16C) += Σ over [j0, j1) of prob[r][j] · value[j][...]: whole pairs in one
// dot-product step, a key whose partner lies outside the range alone.
template <int R, int C>
void pairTile(const float* prob, const std::uint32_t (&words)[R][kKeyBlock / 2],
              const PairValues& values, int j0, int j1, float* o, std::int64_t oStride) {
  __m512 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm512_load_ps(o + r * oStride + 16 * c);
  // A single key: the low (even key) or high (odd key) half of its pair's words.
  auto alone = [&](int j) {
    const auto* w = reinterpret_cast<const __m512i*>(values.words + (j / 2) * values.stride);
    __m512 v[C];
    for (int c = 0; c < C; ++c) {
      const __m512i x = _mm512_load_si512(w + c);
      v[c] = _mm512_castsi512_ps(j % 2 ? _mm512_and_si512(x, _mm512_set1_epi32(int(0xffff0000u)))
                                       : _mm512_slli_epi32(x, 16));
    }
    for (int r = 0; r < R; ++r) {
      const __m512 pr = _mm512_set1_ps(prob[r * kKeyBlock + j]);
      for (int c = 0; c < C; ++c) acc[r][c] = _mm512_fmadd_ps(pr, v[c], acc[r][c]);
    }
  };
  int j = j0;
  if (j % 2 && j < j1) alone(j++);
  for (; j + 1 < j1; j += 2) {
    const auto* w = reinterpret_cast<const __m512i*>(values.words + (j / 2) * values.stride);
    __m512bh v[C];
    for (int c = 0; c < C; ++c) v[c] = reinterpret_cast<__m512bh>(_mm512_load_si512(w + c));
    for (int r = 0; r < R; ++r) {
      const __m512bh pr = reinterpret_cast<__m512bh>(_mm512_set1_epi32(int(words[r][j / 2])));
      for (int c = 0; c < C; ++c) acc[r][c] = _mm512_dpbf16_ps(acc[r][c], pr, v[c]);
    }
  }
  if (j < j1) alone(j);
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) _mm512_store_ps(o + r * oStride + 16 * c, acc[r][c]);
}

// Queries as bfloat16 pairs (the scaled query is a bfloat16 value already),
// keys as PairKeys lays them out, values as PairValues.
struct DotMode : Common, PairKeys {
  using PairKeys::keyFloats;
  using PairKeys::prepareKeys;
  static constexpr int kKeyGranule = 2;

  static Vec probability(Vec p) { return roundTo(ElementType::bf16, p); }

  static PairValues prepareValues(const AttentionProblem& p, const void* first, std::int64_t count,
                                  float* buffer) {
    const std::int64_t width = aligned(p.vDim);
    auto* words = reinterpret_cast<std::uint32_t*>(buffer);
    const auto* base = static_cast<const std::uint16_t*>(first);
    // Element e of the result takes element e/2 of a (e even) or of b (e odd).
    __m512i low = _mm512_setzero_si512(), high = _mm512_setzero_si512();
    {
      alignas(64) std::uint16_t lo[32], hi[32];
      for (int e = 0; e < 32; ++e) {
        lo[e] = static_cast<std::uint16_t>(e / 2 + (e % 2 ? 32 : 0));
        hi[e] = static_cast<std::uint16_t>(16 + e / 2 + (e % 2 ? 32 : 0));
      }
      low = _mm512_load_si512(lo);
      high = _mm512_load_si512(hi);
    }
    for (std::int64_t pair = 0; pair < kKeyBlock / 2; ++pair) {
      std::uint32_t* dst = words + pair * width;
      const std::uint16_t* a = 2 * pair < count ? base + 2 * pair * p.vStride[2] : nullptr;
      const std::uint16_t* b = 2 * pair + 1 < count ? base + (2 * pair + 1) * p.vStride[2] : nullptr;
      if (p.vStride[3] != 1) {
        for (std::int64_t d = 0; d < width; ++d) {
          const std::uint32_t x = a && d < p.vDim ? a[d * p.vStride[3]] : 0;
          const std::uint32_t y = b && d < p.vDim ? b[d * p.vStride[3]] : 0;
          dst[d] = x | y << 16;
        }
        continue;
      }
      for (std::int64_t d = 0; d < width; d += 32) {
        const std::int64_t n = p.vDim - d;
        auto load = [&](const std::uint16_t* row) {
          if (!row || n <= 0) return _mm512_setzero_si512();
          if (n >= 32) return _mm512_loadu_si512(row + d);
          return _mm512_maskz_loadu_epi16(static_cast<__mmask32>((1u << n) - 1u), row + d);
        };
        const __m512i x = load(a), y = load(b);
        _mm512_store_si512(dst + d, _mm512_permutex2var_epi16(x, low, y));
        if (d + 16 < width) _mm512_store_si512(dst + d + 16, _mm512_permutex2var_epi16(x, high, y));
      }
    }
    return {words, width};
  }

  static void accumulate(const float* prob, const PairValues& values, int j0, int j1, float* o,
                         std::int64_t oStride, std::int64_t dims, int rows) {
    withRows(rows, [&]<int R>() {
      // The rows' probabilities (bfloat16 values already) as pairs of keys.
      alignas(64) std::uint32_t words[R][kKeyBlock / 2];
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < kKeyBlock / 32; ++c) {
          const float* at = prob + r * kKeyBlock + 32 * c;
          _mm512_store_si512(words[r] + 16 * c,
                             reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(_mm512_load_ps(at + 16),
                                                                           _mm512_load_ps(at))));
        }
      std::int64_t d = 0;
      for (; d + 64 <= dims; d += 64)
        pairTile<R, 4>(prob, words, {values.words + d, values.stride}, j0, j1, o + d, oStride);
      const PairValues rest{values.words + d, values.stride};
      switch ((dims - d + 15) / 16) {
        case 3: pairTile<R, 3>(prob, words, rest, j0, j1, o + d, oStride); break;
        case 2: pairTile<R, 2>(prob, words, rest, j0, j1, o + d, oStride); break;
        case 1: pairTile<R, 1>(prob, words, rest, j0, j1, o + d, oStride); break;
        default: break;
      }
    });
  }
  static std::int64_t queryFloats(std::int64_t dims) { return (dims + 1) / 2; }

  static void prepareQuery(const AttentionProblem& p, const void* row, float* dst) {
    auto* words = reinterpret_cast<std::uint32_t*>(dst);
    auto* halves = reinterpret_cast<std::uint16_t*>(dst);
    if (p.qkDim % 2) words[p.qkDim / 2] = 0;  // the odd tail pairs with zero
    if (scaledQueryVectors(p, row, [&](std::int64_t d, __m512 v) {
          _mm256_mask_storeu_epi16(halves + d, lanes16(p.qkDim - d), bf16Bits(v));
        }))
      return;
    for (std::int64_t w = 0; 2 * w < p.qkDim; ++w) {
      const std::uint32_t even = floatToBf16(scaledQueryAt(p, row, 2 * w));
      const std::uint32_t odd = 2 * w + 1 < p.qkDim ? floatToBf16(scaledQueryAt(p, row, 2 * w + 1)) : 0;
      words[w] = even | odd << 16;
    }
  }

  static void scores(const float* q, std::int64_t qStride, const float* keys, std::int64_t dims,
                     int rows, float* s) {
    const auto* words = reinterpret_cast<const std::int32_t*>(q);
    withRows(rows, [&]<int R>() {
      scoreStrip<R>((dims + 1) / 2, s, [&](std::int64_t w, __m512 (&acc)[R][4]) {
        const __m512i* k = reinterpret_cast<const __m512i*>(keys + w * kKeyBlock);
        const __m512bh k0 = reinterpret_cast<__m512bh>(_mm512_load_si512(k));
        const __m512bh k1 = reinterpret_cast<__m512bh>(_mm512_load_si512(k + 1));
        const __m512bh k2 = reinterpret_cast<__m512bh>(_mm512_load_si512(k + 2));
        const __m512bh k3 = reinterpret_cast<__m512bh>(_mm512_load_si512(k + 3));
        for (int r = 0; r < R; ++r) {
          const __m512bh x = reinterpret_cast<__m512bh>(_mm512_set1_epi32(words[r * qStride + w]));
          acc[r][0] = _mm512_dpbf16_ps(acc[r][0], x, k0);
          acc[r][1] = _mm512_dpbf16_ps(acc[r][1], x, k1);
          acc[r][2] = _mm512_dpbf16_ps(acc[r][2], x, k2);
          acc[r][3] = _mm512_dpbf16_ps(acc[r][3], x, k3);
        }
      });
    });
  }
};

}  // namespace avx512
}  // namespace attention

using Table = attention::ByType<attention::avx512::DotMode, attention::avx512::FloatMode>;

}  // namespace

const AttentionKernelTable& avx512Bf16Attention() {
  return Table::table();
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const AttentionKernelTable& avx512Bf16Attention() { return portableAttention(); }
}  // namespace velto::runtime::cpu

#endif

// The AVX-512 BF16 attention variant: bfloat16 scores through the dot-product
// instruction (two products of a key pair per lane and step, half the steps of
// float32 scores); everything else as the AVX-512 variant.

#include "runtime/cpu/attention_kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include "runtime/cpu/attention_avx512_modes.h"

namespace velto::runtime::cpu {
namespace {
namespace attention {
namespace avx512 {

// Queries as bfloat16 pairs (the scaled query is a bfloat16 value already),
// keys as PairKeys lays them out.
struct DotMode : Common, PairKeys {
  using PairKeys::keyFloats;
  using PairKeys::prepareKeys;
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

using attention::avx512::DotMode;
using attention::avx512::FloatMode;

std::int64_t scratchFloats(const AttentionProblem& p, std::int64_t queries) {
  return p.type == ElementType::bf16 ? attention::scratchFloats<DotMode>(p, queries)
                                     : attention::scratchFloats<FloatMode>(p, queries);
}

void run(const AttentionProblem& p, const AttentionTask& t, float* scratch) {
  if (p.type == ElementType::bf16) attention::attendTask<DotMode>(p, t, scratch);
  else attention::attendTask<FloatMode>(p, t, scratch);
}

}  // namespace

const AttentionKernelTable& avx512Bf16Attention() {
  static const AttentionKernelTable table{scratchFloats, run};
  return table;
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const AttentionKernelTable& avx512Bf16Attention() { return portableAttention(); }
}  // namespace velto::runtime::cpu

#endif

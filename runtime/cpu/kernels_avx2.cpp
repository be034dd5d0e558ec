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

void dense(const DenseProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.wType == ElementType::bf16) {
    denseBlock<Bf16Pairs, 2, 3>(p, block);
    return;
  }
  denseFloat<FloatDot, Bf16Tag, F16Tag, 2, 4>(p, block);
}

void quantized(const QuantizedProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.outType == ElementType::bf16) {
    quantizedBlock<Bf16Pairs, ScalarDequantize<std::uint16_t>, 2, 3, 4>(p, block);
    return;
  }
  quantizedFloat<FloatDot, Bf16Tag, F16Tag, ScalarDequantize<float>, 2, 4, 4>(p, block);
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

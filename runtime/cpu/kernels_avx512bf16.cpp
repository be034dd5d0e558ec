// The AVX-512 BF16 variant: bfloat16 products through the dot-product
// instruction (pairs of bfloat16 products summed into float32 lanes).

#include "runtime/cpu/kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include <immintrin.h>

#include "runtime/cpu/avx512_modes.h"
#include "runtime/cpu/product_blocks.h"

namespace velto::runtime::cpu {
namespace {

struct Bf16Dot {
  using X = std::uint16_t;
  using W = std::uint16_t;
  using WRow = const W*;
  using Acc = __m512;
  using XReg = __m512i;
  using WReg = __m512i;
  static constexpr int kStep = 32;
  static Acc zero() { return _mm512_setzero_ps(); }
  static XReg loadX(const X* p) { return _mm512_loadu_si512(p); }
  static XReg loadXTail(const X* p, int n) {
    return _mm512_maskz_loadu_epi16(static_cast<__mmask32>((1ull << n) - 1), p);
  }
  static WReg loadW(WRow r, std::int64_t k) { return loadX(r + k); }
  static WReg loadWTail(WRow r, std::int64_t k, int n) { return loadXTail(r + k, n); }
  static Acc madd(Acc acc, XReg x, WReg w) {
    return _mm512_dpbf16_ps(acc, reinterpret_cast<__m512bh>(x), reinterpret_cast<__m512bh>(w));
  }
  static float reduce(Acc acc) { return avx512::reduce(acc); }
  static WReg fromChunk(__m512i v) { return v; }
};

void dense(const DenseProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.wType == ElementType::bf16) {
    denseBlock<Bf16Dot, 4, 6>(p, block);
    return;
  }
  avx512::denseFloat(p, block);
}

void quantized(const QuantizedProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.outType == ElementType::bf16) {
    avx512::byFormat(p, [&]<int Bits, class S>() {
      quantizedBlock<Bf16Dot, avx512::DequantizeBf16<Bits, S>, 4, 6, 8>(p, block);
    });
    return;
  }
  avx512::quantizedFloat(p, block);
}

}  // namespace

const KernelTable& avx512Bf16Kernels() {
  static const KernelTable table{dense, quantized};
  return table;
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const KernelTable& avx512Bf16Kernels() { return portableKernels(); }
}  // namespace velto::runtime::cpu

#endif

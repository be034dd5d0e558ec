// The AVX-512 BF16 variant: bfloat16 products through the dot-product
// instruction in the broadcast form (packed_bf16.h); float32 products as the
// AVX-512 variant computes them.

#include "runtime/cpu/kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include <immintrin.h>

#include "runtime/cpu/avx512_modes.h"
#include "runtime/cpu/elementwise_kernels.h"
#include "runtime/cpu/packed_bf16.h"

namespace velto::runtime::cpu {
namespace {

void dense(const DenseProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.wType == ElementType::bf16) {
    packed::dense(p, block);
    return;
  }
  avx512::denseFloat(p, block);
}

void quantized(const QuantizedProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.outType == ElementType::bf16) {
    avx512::byFormat(p, [&]<int Bits, class S>() {
      packed::quantized<avx512::DequantizeBf16<Bits, S>>(p, block);
    });
    return;
  }
  avx512::quantizedFloat(p, block);
}

}  // namespace

const KernelTable& avx512Bf16Kernels() {
  static const KernelTable table{dense, quantized, elementwise::swiGlu, elementwise::rmsNorm};
  return table;
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const KernelTable& avx512Bf16Kernels() { return portableKernels(); }
}  // namespace velto::runtime::cpu

#endif

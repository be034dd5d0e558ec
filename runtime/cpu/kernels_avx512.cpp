// The AVX-512 variant (F, BW, VL) for processors without the BF16
// instructions: bfloat16 pairs are widened to float32.

#include "runtime/cpu/kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include "runtime/cpu/avx512_modes.h"
#include "runtime/cpu/elementwise_kernels.h"

namespace velto::runtime::cpu {
namespace {

void dense(const DenseProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.wType == ElementType::bf16) {
    denseBlock<avx512::Bf16Pairs, 4, 4>(p, block);
    return;
  }
  avx512::denseFloat(p, block);
}

void quantized(const QuantizedProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.outType == ElementType::bf16) {
    avx512::byFormat(p, [&]<int Bits, class S>() {
      quantizedBlock<avx512::Bf16Pairs, avx512::DequantizeBf16<Bits, S>, 4, 4, 8>(p, block);
    });
    return;
  }
  avx512::quantizedFloat(p, block);
}

}  // namespace

const KernelTable& avx512Kernels() {
  static const KernelTable table{dense, quantized, elementwise::swiGlu, elementwise::rmsNorm};
  return table;
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const KernelTable& avx512Kernels() { return portableKernels(); }
}  // namespace velto::runtime::cpu

#endif

// The AVX-512 BF16 attention variant.

#include "runtime/cpu/attention_kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include "runtime/cpu/attention_avx512_modes.h"

namespace velto::runtime::cpu {
namespace {

using Mode = attention::avx512::FloatMode;

}  // namespace

const AttentionKernelTable& avx512Bf16Attention() {
  static const AttentionKernelTable table{attention::scratchFloats<Mode>, attention::attendTask<Mode>};
  return table;
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const AttentionKernelTable& avx512Bf16Attention() { return portableAttention(); }
}  // namespace velto::runtime::cpu

#endif

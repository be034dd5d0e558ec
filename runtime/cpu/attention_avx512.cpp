// The AVX-512 attention variant (F, BW, VL): scores and accumulation in
// float32, keys and values widened from their storage type.

#include "runtime/cpu/attention_kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include "runtime/cpu/attention_avx512_modes.h"

namespace velto::runtime::cpu {
namespace {

using Mode = attention::avx512::FloatMode;

}  // namespace

const AttentionKernelTable& avx512Attention() {
  static const AttentionKernelTable table{attention::scratchFloats<Mode>, attention::attendTask<Mode>};
  return table;
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const AttentionKernelTable& avx512Attention() { return portableAttention(); }
}  // namespace velto::runtime::cpu

#endif

// The AVX-512 attention variant (F, BW, VL): scores and accumulation in
// float32; bfloat16 keys are transposed as pairs and split into float32 as the
// scores read them.

#include "runtime/cpu/attention_kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include "runtime/cpu/attention_avx512_modes.h"

namespace velto::runtime::cpu {
namespace {

using Table = attention::ByType<attention::avx512::PairMode, attention::avx512::FloatMode>;

}  // namespace

const AttentionKernelTable& avx512Attention() {
  return Table::table();
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const AttentionKernelTable& avx512Attention() { return portableAttention(); }
}  // namespace velto::runtime::cpu

#endif

// The AVX-512 attention variant (F, BW, VL): scores and accumulation in
// float32; bfloat16 keys are transposed as pairs and split into float32 as the
// scores read them.

#include "runtime/cpu/attention_kernels.h"

#if defined(VELTO_CPU_X86_KERNELS)

#include "runtime/cpu/attention_avx512_modes.h"

namespace velto::runtime::cpu {
namespace {

using attention::avx512::FloatMode;
using attention::avx512::PairMode;

std::int64_t scratchFloats(const AttentionProblem& p, std::int64_t queries) {
  return p.type == ElementType::bf16 ? attention::scratchFloats<PairMode>(p, queries)
                                     : attention::scratchFloats<FloatMode>(p, queries);
}

void run(const AttentionProblem& p, const AttentionTask& t, float* scratch) {
  if (p.type == ElementType::bf16) attention::attendTask<PairMode>(p, t, scratch);
  else attention::attendTask<FloatMode>(p, t, scratch);
}

}  // namespace

const AttentionKernelTable& avx512Attention() {
  static const AttentionKernelTable table{scratchFloats, run};
  return table;
}

}  // namespace velto::runtime::cpu

#else

namespace velto::runtime::cpu {
const AttentionKernelTable& avx512Attention() { return portableAttention(); }
}  // namespace velto::runtime::cpu

#endif

// The AVX2 attention variant (with FMA and F16C).

#include "runtime/cpu/attention_kernels.h"

namespace velto::runtime::cpu {
const AttentionKernelTable& avx2Attention() { return portableAttention(); }
}  // namespace velto::runtime::cpu

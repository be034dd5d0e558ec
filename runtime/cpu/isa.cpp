/*
 * Probes the processor on first use for each kernel variant, caches the answers and picks the
 * variant to run. activeIsa consults one process-wide override before the cached best choice, so a
 * live IsaOverride affects every thread. Overrides nest but must end in reverse order, since each
 * restores the value it replaced.
 */
#include "runtime/cpu/isa.h"

#include <atomic>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace velto::runtime::cpu {

namespace {

// An Isa's integer value, or -1 when no override is in effect.
std::atomic<int> overrideIsa{-1};

bool detect(Isa isa) {
#if defined(__x86_64__) && defined(VELTO_CPU_X86_KERNELS)
  __builtin_cpu_init();
  switch (isa) {
    case Isa::portable: return true;
    case Isa::avx2: {
      // F16C: CPUID leaf 1, ECX bit 29 (not every compiler's
      // __builtin_cpu_supports knows the name).
      unsigned a = 0, b = 0, c = 0, d = 0;
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
             __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 29));
    }
    case Isa::avx512:
      // Each level requires the one below it, so a supported variant implies all lesser ones.
      return detect(Isa::avx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    case Isa::avx512bf16: {
      // AVX512-BF16: CPUID leaf 7, sub-leaf 1, EAX bit 5.
      unsigned a = 0, b = 0, c = 0, d = 0;
      return detect(Isa::avx512) && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 5));
    }
  }
  return false;
#else
  return isa == Isa::portable;
#endif
}

}  // namespace

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::portable: return "portable";
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
    case Isa::avx512bf16: return "avx512bf16";
  }
  return "unknown";
}

bool isaSupported(Isa isa) {
  // Indexed by the enumerator's value, so the entries must keep the order of Isa.
  static const bool supported[] = {detect(Isa::portable), detect(Isa::avx2),
                                   detect(Isa::avx512), detect(Isa::avx512bf16)};
  return supported[static_cast<int>(isa)];
}

Isa bestIsa() {
  static const Isa best = [] {
    for (Isa isa : {Isa::avx512bf16, Isa::avx512, Isa::avx2})
      if (isaSupported(isa)) return isa;
    return Isa::portable;
  }();
  return best;
}

Isa activeIsa() {
  int forced = overrideIsa.load(std::memory_order_relaxed);
  return forced >= 0 ? static_cast<Isa>(forced) : bestIsa();
}

IsaOverride::IsaOverride(Isa isa) : previous_(-1) {
  // Throwing before the exchange leaves the current override untouched, as no destructor will run
  // to restore it.
  if (!isaSupported(isa))
    throw std::invalid_argument(std::string("[cpu] this processor cannot run the ") +
                                isaName(isa) + " kernels");
  previous_ = overrideIsa.exchange(static_cast<int>(isa));
}

// With avx2 (1) set inside portable (0), this puts back 0, then the outer one -1.
IsaOverride::~IsaOverride() { overrideIsa.store(previous_); }

}  // namespace velto::runtime::cpu

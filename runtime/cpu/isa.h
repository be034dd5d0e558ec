#pragma once
// Which instruction-set variant of the CPU kernels runs. Every variant is
// compiled into the binary (on x86-64) and chosen at run time from what the
// processor supports; tests select each one directly.

namespace velto::runtime::cpu {

enum class Isa {
  portable,    // plain C++ (arm64, old x86)
  avx2,        // AVX2 + FMA + F16C
  avx512,      // AVX-512 F/BW/VL
  avx512bf16,  // AVX-512 with the BF16 dot-product instructions
};

inline constexpr Isa kAllIsas[] = {Isa::portable, Isa::avx2, Isa::avx512, Isa::avx512bf16};

const char* isaName(Isa isa);

// Whether this processor (and build) can run `isa`.
bool isaSupported(Isa isa);

// The best supported variant.
Isa bestIsa();

// The variant kernels use: bestIsa() unless an IsaOverride is in effect.
Isa activeIsa();

// Runs kernels with `isa` while it lives. Throws std::invalid_argument when the
// processor cannot run it. Not for concurrent use with other overrides.
class IsaOverride {
 public:
  explicit IsaOverride(Isa isa);
  ~IsaOverride();
  IsaOverride(const IsaOverride&) = delete;
  IsaOverride& operator=(const IsaOverride&) = delete;

 private:
  int previous_;
};

}  // namespace velto::runtime::cpu

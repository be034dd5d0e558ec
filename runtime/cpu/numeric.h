#pragma once
// Scalar conversions between float32 and the 16-bit float formats, rounding to
// nearest even as MLX does. Header-only with internal linkage: each variant's
// translation unit (compiled for its own instruction set) gets its own copy.

#include <cstdint>
#include <cstring>

#include "runtime/cpu/kernels.h"

namespace velto::runtime::cpu {
namespace {

inline std::uint32_t bitsOf(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float floatOf(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

inline float bf16ToFloat(std::uint16_t h) { return floatOf(std::uint32_t(h) << 16); }

// Nearest even; NaN becomes the quiet NaN. A select rather than a branch, so
// that loops over it vectorise.
inline std::uint16_t floatToBf16(float f) {
  const std::uint32_t u = bitsOf(f);
  const std::uint32_t rounded = u + 0x7fffu + ((u >> 16) & 1u);
  return static_cast<std::uint16_t>(((u & 0x7fffffffu) > 0x7f800000u ? 0x7fc00000u : rounded) >>
                                    16);
}

inline float f16ToFloat(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  if (exponent == 0x1f) return floatOf(sign | 0x7f800000u | (mantissa << 13));
  if (exponent != 0) return floatOf(sign | ((exponent + 112) << 23) | (mantissa << 13));
  if (mantissa == 0) return floatOf(sign);
  // Subnormal: normalise.
  int shift = 0;
  while (!(mantissa & 0x400u)) {
    mantissa <<= 1;
    ++shift;
  }
  mantissa &= 0x3ffu;
  return floatOf(sign | (std::uint32_t(113 - shift) << 23) | (mantissa << 13));
}

inline std::uint16_t floatToF16(float f) {
  const std::uint32_t u = bitsOf(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  const std::uint32_t magnitude = u & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return sign | 0x7e00u;  // NaN
  if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // rounds to infinity
  if (magnitude < 0x38800000u) {
    // Subnormal or zero in half precision: round the scaled value.
    if (magnitude < 0x33000000u) return sign;  // below half the smallest subnormal
    const std::uint32_t exponent = magnitude >> 23;
    const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    const int shift = 126 - static_cast<int>(exponent);  // 14..24
    std::uint32_t value = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
    const std::uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (value & 1u))) ++value;
    return sign | static_cast<std::uint16_t>(value);
  }
  std::uint32_t rebased = magnitude - (112u << 23);
  rebased += 0xfffu + ((rebased >> 13) & 1u);
  return sign | static_cast<std::uint16_t>(rebased >> 13);
}

inline float loadAsFloat(const void* base, ElementType type, std::int64_t index) {
  switch (type) {
    case ElementType::f32: return static_cast<const float*>(base)[index];
    case ElementType::bf16: return bf16ToFloat(static_cast<const std::uint16_t*>(base)[index]);
    case ElementType::f16: return f16ToFloat(static_cast<const std::uint16_t*>(base)[index]);
  }
  return 0.0f;
}

inline void storeFromFloat(void* base, ElementType type, std::int64_t index, float value) {
  switch (type) {
    case ElementType::f32: static_cast<float*>(base)[index] = value; break;
    case ElementType::bf16:
      static_cast<std::uint16_t*>(base)[index] = floatToBf16(value);
      break;
    case ElementType::f16:
      static_cast<std::uint16_t*>(base)[index] = floatToF16(value);
      break;
  }
}

}  // namespace
}  // namespace velto::runtime::cpu

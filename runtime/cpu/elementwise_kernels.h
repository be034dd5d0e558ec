#pragma once
// The elementwise pieces of a decoder block that run beside the products:
// SwiGLU's silu(gate) · up and RMS normalisation. Plain loops written so that
// each variant's compiler flags vectorise them (lanes kept independent: no
// reassociation is needed); float32 inside, one rounding to the output type.
// Internal linkage: each variant compiles its own copy.

#include <bit>
#include <cstdint>

#include "runtime/cpu/kernels.h"
#include "runtime/cpu/numeric.h"

namespace velto::runtime::cpu {
namespace {
namespace elementwise {

// e^x to about one float32 ulp: 2^(x·log2 e) as 2^n times a degree-7
// polynomial for 2^f, f in [-1/2, 1/2]; clamped so that it stays finite.
// Selects rather than branches, so that loops over it vectorise. NaN takes
// the lower clamp (converting it to an integer would be undefined); callers
// multiply by their NaN input anyway, so their result stays NaN.
[[gnu::always_inline]] inline float exponential(float x) {
  x = x > -87.0f ? x : -87.0f;
  x = x < 88.0f ? x : 88.0f;
  const float t = x * 1.44269504088896341f;
  const float half = t < 0 ? -0.5f : 0.5f;
  const std::int32_t whole = static_cast<std::int32_t>(t + half);
  const float f = t - static_cast<float>(whole);
  float p = 1.5252733804059840e-5f;
  p = p * f + 1.5403530393381610e-4f;
  p = p * f + 1.3333558146428443e-3f;
  p = p * f + 9.6181291076284772e-3f;
  p = p * f + 5.5504108664821580e-2f;
  p = p * f + 2.4022650695910071e-1f;
  p = p * f + 6.9314718055994531e-1f;
  p = p * f + 1.0f;
  return p * std::bit_cast<float>(static_cast<std::uint32_t>(whole + 127) << 23);
}

template <ElementType T>
[[gnu::always_inline]] inline float load(const void* base, std::int64_t i) {
  if constexpr (T == ElementType::f32) return static_cast<const float*>(base)[i];
  else if constexpr (T == ElementType::bf16)
    return bf16ToFloat(static_cast<const std::uint16_t*>(base)[i]);
  else return f16ToFloat(static_cast<const std::uint16_t*>(base)[i]);
}

template <ElementType T>
[[gnu::always_inline]] inline void store(void* base, std::int64_t i, float v) {
  if constexpr (T == ElementType::f32) static_cast<float*>(base)[i] = v;
  else if constexpr (T == ElementType::bf16)
    static_cast<std::uint16_t*>(base)[i] = floatToBf16(v);
  else static_cast<std::uint16_t*>(base)[i] = floatToF16(v);
}

template <ElementType T>
void swiGluOf(const SwiGluProblem& p, std::int64_t begin, std::int64_t end) {
  for (std::int64_t i = begin; i < end; ++i) {
    const float g = load<T>(p.gate, i);
    store<T>(p.out, i, g / (1.0f + exponential(-g)) * load<T>(p.up, i));
  }
}

inline void swiGlu(const SwiGluProblem& p, std::int64_t begin, std::int64_t end) {
  switch (p.type) {
    case ElementType::f32: swiGluOf<ElementType::f32>(p, begin, end); break;
    case ElementType::bf16: swiGluOf<ElementType::bf16>(p, begin, end); break;
    case ElementType::f16: swiGluOf<ElementType::f16>(p, begin, end); break;
  }
}

// Each row: x · (mean(x²) + eps)^(-1/2) · weight. The sum of squares runs in
// 16 lanes (lane l takes elements l, l + 16, ...), then a fixed tree.
template <ElementType T>
void rmsNormOf(const RmsNormProblem& p, std::int64_t rowBegin, std::int64_t rowEnd) {
  constexpr int kLanes = 16;
  for (std::int64_t r = rowBegin; r < rowEnd; ++r) {
    const std::int64_t base = r * p.cols;
    float lanes[kLanes] = {};
    std::int64_t c = 0;
    for (; c + kLanes <= p.cols; c += kLanes)
      for (int l = 0; l < kLanes; ++l) {
        const float v = load<T>(p.x, base + c + l);
        lanes[l] += v * v;
      }
    for (int l = 0; c + l < p.cols; ++l) {
      const float v = load<T>(p.x, base + c + l);
      lanes[l] += v * v;
    }
    for (int width = kLanes / 2; width > 0; width /= 2)
      for (int l = 0; l < width; ++l) lanes[l] += lanes[l + width];
    const float scale = 1.0f / __builtin_sqrtf(lanes[0] / static_cast<float>(p.cols) + p.eps);
    for (std::int64_t i = 0; i < p.cols; ++i)
      store<T>(p.out, base + i, load<T>(p.x, base + i) * scale * load<T>(p.weight, i));
  }
}

inline void rmsNorm(const RmsNormProblem& p, std::int64_t rowBegin, std::int64_t rowEnd) {
  switch (p.type) {
    case ElementType::f32: rmsNormOf<ElementType::f32>(p, rowBegin, rowEnd); break;
    case ElementType::bf16: rmsNormOf<ElementType::bf16>(p, rowBegin, rowEnd); break;
    case ElementType::f16: rmsNormOf<ElementType::f16>(p, rowBegin, rowEnd); break;
  }
}

}  // namespace elementwise
}  // namespace
}  // namespace velto::runtime::cpu

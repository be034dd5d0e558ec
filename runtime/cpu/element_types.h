#pragma once
// The kernels' element types for MLX's dtypes (primitives' side only; the
// variants' translation units see ElementType alone).

#include <optional>

#include <mlx/mlx.h>

#include "runtime/cpu/kernels.h"

namespace velto::runtime::cpu {

// float32, bfloat16 and float16; nullopt for every other dtype.
inline std::optional<ElementType> elementType(mlx::core::Dtype dtype) {
  if (dtype == mlx::core::float32) return ElementType::f32;
  if (dtype == mlx::core::bfloat16) return ElementType::bf16;
  if (dtype == mlx::core::float16) return ElementType::f16;
  return std::nullopt;
}

}  // namespace velto::runtime::cpu

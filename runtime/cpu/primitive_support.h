#pragma once
// What the primitives share: the kernels' element types for MLX's dtypes (the
// variants' translation units see ElementType alone) and allocating outputs.

#include <optional>
#include <stdexcept>
#include <string>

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

// Gives `out` its buffer. MLX's allocator answers a shortage with a null
// buffer, so that is turned into an error here rather than a write through null.
inline void allocateOutput(mlx::core::array& out, const char* what) {
  out.set_data(mlx::core::allocator::malloc(out.nbytes()));
  if (out.nbytes() > 0 && out.data<void>() == nullptr)
    throw std::runtime_error(std::string("[cpu] ") + what + " cannot allocate its output (" +
                             std::to_string(out.nbytes()) + " bytes)");
}

}  // namespace velto::runtime::cpu

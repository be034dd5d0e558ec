#pragma once
// What the primitives share: the kernels' element types for MLX's dtypes (the
// variants' translation units see ElementType alone), allocating outputs and
// taking inputs as they are where they are known to be contiguous.

#include <cstring>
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

// The primitives of this library: each gives its outputs buffers of their own
// (allocateOutput), so they are row-contiguous.
struct WholeOutputs {};

// Whether `a` is row-contiguous once evaluated, known while the graph is
// built: its layout is set (evaluated, like every weight), or it is the
// output of one of our primitives, or a reshape of such an array.
inline bool knownRowContiguous(const mlx::core::array& a) {
  if (a.status() != mlx::core::array::unscheduled) return a.flags().row_contiguous;
  if (!a.has_primitive()) return false;
  const auto& primitive = a.primitive();
  if (dynamic_cast<const WholeOutputs*>(&primitive)) return true;
  // By name: MLX does not export its primitives' type information.
  return std::strcmp(primitive.name(), "Reshape") == 0 && !a.inputs().empty() &&
         knownRowContiguous(a.inputs()[0]);
}

// `a` itself where knownRowContiguous, else MLX's contiguous copy. Each
// mx::contiguous is a node of its own in the graph that uses it, evaluated
// and its buffer kept for the stream on every call: a decoding step would pay
// that for every weight, scale and bias it reads.
inline mlx::core::array contiguousInput(const mlx::core::array& a) {
  return knownRowContiguous(a) ? a : mlx::core::contiguous(a);
}

}  // namespace velto::runtime::cpu

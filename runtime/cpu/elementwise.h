#pragma once
// SwiGLU's activation and RMS normalisation on the CPU through our kernels, as
// MLX primitives, threaded over the kernel team. Only for the CPU device.

#include <mlx/mlx.h>

#include "runtime/cpu/kernels.h"

namespace velto::runtime::cpu {

namespace mx = mlx::core;

// silu(gate) · up for two arrays of one shape and type (float32, bfloat16 or
// float16); callers check swiGluSupported first.
bool swiGluSupported(const mx::array& gate, const mx::array& up);
mx::array swiGlu(const mx::array& gate, const mx::array& up);

// x · (mean(x²) + eps)^(-1/2) · weight over the last axis, x and weight of one
// type; the result has x's shape and type.
bool rmsNormSupported(const mx::array& x, const mx::array& weight);
mx::array rmsNorm(const mx::array& x, const mx::array& weight, float eps);

void runSwiGlu(const SwiGluProblem& problem);
void runRmsNorm(const RmsNormProblem& problem);

}  // namespace velto::runtime::cpu

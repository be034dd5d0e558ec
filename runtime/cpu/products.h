#pragma once
// Linear products on the CPU through our kernels, as MLX primitives: the graph
// stays lazy and the work runs on the calling stream when it is evaluated.
// Only for the CPU device; callers keep MLX's own operations elsewhere.

#include <optional>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/cpu/kernels.h"

namespace velto::runtime::cpu {

namespace mx = mlx::core;

// Whether the default device is the CPU, where these products serve.
bool onCpu();

// Whether our kernels take a dense product of these element types (float32,
// bfloat16, float16).
bool denseSupported(mx::Dtype x, mx::Dtype weight);

// x · weightᵀ (+ bias) for x of shape (..., K) and weight (N, K); the result
// has MLX's promoted type of the operands.
mx::array denseLinear(const mx::array& x, const mx::array& weight,
                      const std::optional<mx::array>& bias);

// Whether our kernels take an affine quantized product of these parameters.
bool quantizedSupported(mx::Dtype x, mx::Dtype scales, int groupSize, int bits);

// x · dequantize(weight)ᵀ (+ bias) for MLX's affine group-wise quantization;
// the result has the promoted type of x and the scales, as MLX gives it.
mx::array quantizedLinear(const mx::array& x, const mx::array& weight,
                          const mx::array& scales, const mx::array& biases,
                          const std::optional<mx::array>& bias, int groupSize, int bits);

// Several products of one input x as one primitive, whose blocks run as one
// team job: result i is x · layers[i]'s weightᵀ (+ its bias), bit for bit what
// denseLinear (groupSize 0, `scales` and `biases` unset) or quantizedLinear
// (every layer of that group size and bits) gives for the layer alone.
struct LinearArrays {
  mx::array weight;
  std::optional<mx::array> scales, biases;  // quantized only
  std::optional<mx::array> bias;
};
std::vector<mx::array> linearGroup(const mx::array& x, const std::vector<LinearArrays>& layers,
                                   int groupSize, int bits);

// The products themselves, run at once over the kernel team (the primitives
// call these on their stream).
void runDense(const DenseProblem& problem);
void runQuantized(const QuantizedProblem& problem);
void runDenseGroup(const std::vector<DenseProblem>& problems);
void runQuantizedGroup(std::vector<QuantizedProblem> problems);

}  // namespace velto::runtime::cpu

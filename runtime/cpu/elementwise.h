#pragma once
// SwiGLU's activation, RMS normalisation and a residual sum with the norm of
// its result on the CPU through our kernels, as MLX primitives, threaded over
// the kernel team. Only for the CPU device.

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

// {x + y, rmsNorm(x + y, weight, eps)} for x and y of one shape and type: the
// sum rounded to that type (as MLX's add gives it) and the norm of the rounded
// sum, bit for bit what add and then rmsNorm give, in one primitive.
bool addRmsNormSupported(const mx::array& x, const mx::array& y, const mx::array& weight);
std::pair<mx::array, mx::array> addRmsNorm(const mx::array& x, const mx::array& y,
                                           const mx::array& weight, float eps);

// The index of each row's largest element over the last axis (uint32, x's
// shape without its last axis), as MLX's argmax gives it: the first NaN where
// a row has one, else the first of its largest elements. Over the kernel team
// in pieces of the row (a vocabulary's logits are one long row).
bool argmaxSupported(const mx::array& x);
mx::array argmax(const mx::array& x);

// `buffer` (B x H x C x D) with positions [offset, offset + L) along its third
// axis set to `rows` (B x H x L x D, of any strides, buffer's type): MLX's
// slice update of those positions, writing in place when the buffer may be
// donated, with its copies spread over the kernel team.
bool writePositionsSupported(const mx::array& buffer, const mx::array& rows, int offset);
mx::array writePositions(const mx::array& buffer, const mx::array& rows, int offset);

void runSwiGlu(const SwiGluProblem& problem);
void runRmsNorm(const RmsNormProblem& problem);
// sum = x + y over the problem's rows (x the problem's x, sum its out), then
// the norm of each row of sum into `normed`.
void runAddRmsNorm(const RmsNormProblem& problem, const void* y, void* normed);

}  // namespace velto::runtime::cpu

#pragma once
// Rotary position embedding on the CPU, as an MLX primitive threaded over the
// kernel team (the non-interleaved form: pairs (i, i + dims/2)), alone or after
// a per-head RMS norm in the same primitive. Only for the CPU device.

#include <cstdint>
#include <optional>
#include <vector>

#include <mlx/mlx.h>

namespace velto::runtime::cpu {

namespace mx = mlx::core;

// Whether our kernel takes rotary embedding of `x` (float32, bfloat16 or
// float16, B x H x L x D with unit stride along D, dims even and <= D).
bool ropeSupported(const mx::array& x, int dims);

// Rotates the first `dims` features of x (B x H x L x D) for positions offset,
// offset + 1, ...: the angle of position p and pair i is p · scale · f_i with
// f_i = base^(-2i/dims), or 1 / periods[i] when periods are given. Angles are
// formed and their sine and cosine taken in double precision, then rounded to
// float32; the rotation is computed in float32 and rounded once. The result is
// contiguous, in x's type.
mx::array rope(const mx::array& x, int dims, float base, float scale, int offset,
               const std::optional<mx::array>& periods);

// The same with row l of x at position positions[l] (one per row), as the
// segments of a packed pass are: a row's bits are those of the offset form at
// that position.
mx::array rope(const mx::array& x, int dims, float base, float scale,
               std::vector<std::int64_t> positions, const std::optional<mx::array>& periods);

// A projection's heads as attention takes them, normed and rotated in one
// primitive: y is B x L x heads·D as the product gives it (D the head's
// features), the result B x heads x L x D. With a weight (D elements of y's
// type) each head is first normed as rmsNorm(…, weight, eps) gives it, rounded
// to y's type; then it is rotated as rope rotates it. The bits are those of the
// norm of y's B x L x heads x D reshape, then rope of its transpose.
bool normRopeSupported(const mx::array& y, int heads, const std::optional<mx::array>& weight,
                       int dims);
mx::array normRope(const mx::array& y, int heads, const std::optional<mx::array>& weight,
                   float eps, int dims, float base, float scale, int offset,
                   const std::optional<mx::array>& periods);
// The same with row l of the result at position positions[l].
mx::array normRope(const mx::array& y, int heads, const std::optional<mx::array>& weight,
                   float eps, int dims, float base, float scale,
                   std::vector<std::int64_t> positions, const std::optional<mx::array>& periods);

}  // namespace velto::runtime::cpu

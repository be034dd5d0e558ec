#pragma once
// LFM2's gated short convolution, the recurrent layer of its hybrid blocks:
// in_proj gives B, C and x (each hidden wide); B·x is convolved causally, each
// channel on its own, over the last `width` positions (the first positions of
// a sequence see zeros before them); C times that goes through out_proj.
//
// The layer's recurrent state is the B·x of the last width - 1 positions. A
// pass's runs (pass.h) each continue their own sequence's state, so a packed
// pass convolves every segment over its own prefix, and a position's output
// is one fixed chain of products and sums (in float32, the oldest position
// first) over the same inputs however the prompt is split into passes.

#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/layers/linear.h"
#include "runtime/passes/pass.h"
#include "runtime/weights/weights.h"

namespace velto::runtime {

struct ShortConvolution {
  LinearSlot in, out;       // hidden -> 3 x hidden, hidden -> hidden
  std::vector<mx::array> taps;  // `width` float32 vectors (hidden), the oldest position's first
  std::optional<mx::array> bias;  // float32 (hidden)
  int hidden = 0, width = 0;

  // x: B x L x hidden, the pass's rows of `layer`.
  mx::array operator()(const mx::array& x, Pass& pass, int layer) const;
};

// Loads "<prefix>in_proj", "<prefix>out_proj" and the depthwise weight
// "<prefix>conv.weight", stored hidden x 1 x width (the original checkpoints)
// or hidden x width x 1 (MLX's conversions), with biases on all three where
// `bias`.
ShortConvolution loadShortConvolution(WeightStore& weights, const std::string& prefix,
                                      int hidden, int width, bool bias);

}  // namespace velto::runtime

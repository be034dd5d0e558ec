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

// The causal depthwise convolution of the recurrent layers (LFM2's, and
// Qwen3.5's before its gated delta rule): `input` (B x L x C) convolved per
// channel over each run's own sequence, `states[r]` (null when the run starts
// its sequence; else B x (width - 1) x C, the sequence's last inputs before the
// run) in front of the run's rows and zeros before a sequence's first. Tap k of
// `taps` (float32, C) reads the position width - 1 - k before; the taps are
// summed in float32 from the oldest position on, so a position's sum is one
// fixed chain of operations however the sequence is split.
struct ConvolvedRuns {
  mx::array sum;  // float32, B x L x C
  // Per run where `keep` (and width > 1): the run's last width - 1 inputs,
  // counting its state, in `input`'s type.
  std::vector<std::optional<mx::array>> last;
};
ConvolvedRuns convolveRuns(const mx::array& input, const std::vector<SequenceRun>& runs,
                           const std::vector<const mx::array*>& states,
                           const std::vector<mx::array>& taps, const std::vector<bool>& keep);

// Loads "<prefix>in_proj", "<prefix>out_proj" and the depthwise weight
// "<prefix>conv.weight", stored hidden x 1 x width (the original checkpoints)
// or hidden x width x 1 (MLX's conversions), with biases on all three where
// `bias`.
ShortConvolution loadShortConvolution(WeightStore& weights, const std::string& prefix,
                                      int hidden, int width, bool bias);

}  // namespace velto::runtime

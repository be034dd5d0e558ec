#pragma once
// Qwen3.5's linear attention, a recurrent layer: the gated delta rule.
//
// in_proj_qkv gives the mixed queries, keys and values, convolved causally
// channel by channel over the last `width` positions and passed through SiLU;
// queries and keys are L2-normalised per head (Hk heads of Dk features), the
// values have Hv heads of Dv features, each key head serving Hv / Hk
// consecutive value heads. in_proj_a and in_proj_b give per value head the
// decay's input (with A_log and dt_bias) and the update's strength beta; the
// per-head state (Dk x Dv, float32) decays, takes the delta rule's update and
// is read by the queries (cpu/recurrent.h spells it out). The output goes
// through an RMS norm per value head gated by silu(in_proj_z) and out_proj.
//
// The layer's recurrent state is the last width - 1 rows of in_proj_qkv (in
// the activations' type) and the float32 state of every head. A pass's runs
// (pass.h) each continue their own sequence, and the recurrence runs token
// after token in one fixed order, so a position's output has the same bits
// however the prompt is split into passes.

#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/cpu/recurrent.h"
#include "runtime/layers/linear.h"
#include "runtime/passes/pass.h"
#include "runtime/weights/weights.h"

namespace velto::runtime {

struct GatedDeltaShape {
  int keyHeads, valueHeads, keyDim, valueDim, width;
};

struct GatedDelta {
  LinearSlot qkv, z, b, a, out;
  std::vector<mx::array> taps;  // `width` float32 vectors (2 Hk Dk + Hv Dv), the oldest first
  std::vector<mx::array> decay;  // A_log and dt_bias, float32 (Hv)
  std::vector<mx::array> normWeight;  // the gated norm's (Dv)
  GatedDeltaShape shape;
  float eps = 1e-6f;

  int channels() const {
    return 2 * shape.keyHeads * shape.keyDim + shape.valueHeads * shape.valueDim;
  }
  // x: B x L x hidden, the pass's rows of `layer`.
  mx::array operator()(const mx::array& x, Pass& pass, int layer) const;
};

// Loads "<prefix>in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a",
// "out_proj", the depthwise "conv1d.weight" (channels x 1 x width as the
// original checkpoints store it, or channels x width x 1 as MLX's conversions
// do), "A_log", "dt_bias" and "norm.weight".
GatedDelta loadGatedDelta(WeightStore& weights, const std::string& prefix, int hidden,
                          const GatedDeltaShape& shape, float eps);

// The recurrence of cpu::gatedDeltaRule (same inputs, runs and outputs) as
// MLX's operations, row after row: the path off the CPU kernels (a Mac's GPU);
// exposed for tests.
std::vector<mx::array> deltaRuleWithOps(const cpu::DeltaInputs& inputs,
                                        const std::vector<cpu::DeltaRun>& runs);

// Whether the checkpoint's convolution "<prefix>conv1d.weight" is stored as
// MLX's conversions store it (channels x width x 1, width above 1).
bool convertedConvolution(const WeightStore& weights, const std::string& prefix);

}  // namespace velto::runtime

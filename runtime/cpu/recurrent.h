#pragma once
// The gated delta rule on the CPU as an MLX primitive, threaded over the
// kernel team: the recurrence of Qwen3.5's linear-attention layers.
//
// For each sequence run and value head h (its query/key head h / (Hv / Hk)),
// row after row of the run, with q and k L2-normalised (x / sqrt(sum x² +
// 1e-6)) and q then divided by sqrt(Dk):
//   decay = exp(-exp(aLog[h]) · softplus(a + dtBias[h])),  beta = sigmoid(b)
//   S    ← decay · S                           (S: Dk x Dv, float32)
//   kv   ← Sᵀ k
//   S    ← S + k ⊗ (beta · (v - kv))
//   y    ← Sᵀ q
// Every sum runs over the key features in order from the first, so a row's
// output is one fixed chain of operations on the state before it and its own
// inputs: the same bits however a sequence is split into runs, whatever the
// number of threads or the instruction-set variant (one portable kernel,
// compiled without contracted multiply-adds).

#include <cstdint>
#include <vector>

#include <mlx/mlx.h>

namespace velto::runtime::cpu {

namespace mx = mlx::core;

// Rows [begin, begin + rows) of the pass, one sequence; `initial`: the index
// into the initial states, or -1 for a sequence that starts here (a zero
// state); `keep`: whether the state after the run's last row is returned.
struct DeltaRun {
  int begin = 0, rows = 0;
  int initial = -1;
  bool keep = false;
};

// The inputs, all float32: q and k B x L x Hk x Dk, v B x L x Hv x Dv, a and b
// B x L x Hv, aLog and dtBias (Hv), each initial state B x Hv x Dk x Dv.
struct DeltaInputs {
  mx::array q, k, v, a, b, aLog, dtBias;
  std::vector<mx::array> initial;
};

// The outputs: y (B x L x Hv x Dv, float32), then the state after each run
// that keeps it (B x Hv x Dk x Dv), in run order. Runs must cover the rows in
// order; throws std::invalid_argument on shapes that do not fit.
std::vector<mx::array> gatedDeltaRule(const DeltaInputs& inputs,
                                      const std::vector<DeltaRun>& runs);

// The same recurrence on plain arrays (for the kernel's tests): row-major
// buffers of the shapes above; `initial[r]` null for a zero state; `final[r]`
// null where the state is not wanted.
struct DeltaProblem {
  const float *q, *k, *v, *a, *b, *aLog, *dtBias;
  float* y;
  int batch, length, keyHeads, valueHeads, keyDim, valueDim;
};
void runGatedDeltaRule(const DeltaProblem& problem, const std::vector<DeltaRun>& runs,
                       const std::vector<const float*>& initial,
                       const std::vector<float*>& final);

}  // namespace velto::runtime::cpu

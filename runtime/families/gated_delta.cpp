/*
 * Runs a recurrent attention layer over a pass whose rows may belong to several sequences, and
 * loads its weights. The layer projects the input once, convolves the joined queries, keys and
 * values, and hands them with the decay and strength inputs to the recurrence, which is a CPU
 * kernel or the row-by-row version here. Both recurrences return the outputs first and then the
 * states of the kept runs, and the layer relies on that order when it stores states back in the
 * pass. A run is the unit of continuity: it starts from its own stored state or from zeros.
 */
#include "runtime/families/gated_delta.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "runtime/cpu/products.h"
#include "runtime/cpu/recurrent.h"
#include "runtime/families/short_convolution.h"
#include "runtime/layers/layers.h"

namespace velto::runtime {

namespace {

mx::array f32(const mx::array& x) { return mx::astype(x, mx::float32); }
mx::array scalar(float v) { return mx::array(v, mx::float32); }

}  // namespace

std::vector<mx::array> deltaRuleWithOps(const cpu::DeltaInputs& in,
                                        const std::vector<cpu::DeltaRun>& runs) {
  const int B = in.q.shape(0), Hk = in.q.shape(2), Dk = in.q.shape(3);
  const int Hv = in.v.shape(2), Dv = in.v.shape(3);
  // The 1e-6 sits inside the root, so an all-zero head stays zero instead of dividing by zero.
  // Queries also take 1/sqrt(Dk), which is 0.125 for Dk = 64.
  auto normalised = [&](const mx::array& x, float scale) {
    auto sum = mx::sum(mx::multiply(x, x), -1, true);
    return mx::multiply(x, mx::divide(scalar(scale), mx::sqrt(mx::add(sum, scalar(1e-6f)))));
  };
  auto q = normalised(in.q, 1.0f / std::sqrt(static_cast<float>(Dk)));
  auto k = normalised(in.k, 1.0f);
  // Repeats along the head axis place copies side by side: with Hk = 2 and Hv = 4, value heads 0
  // and 1 use key head 0, and 2 and 3 use key head 1. Hv must be a multiple of Hk, since the
  // division truncates.
  if (Hv != Hk) {
    q = mx::repeat(q, Hv / Hk, 2);
    k = mx::repeat(k, Hv / Hk, 2);
  }
  auto x = mx::add(in.a, in.dtBias);
  // Above 20, softplus(x) equals x to float32 precision, and taking x directly keeps exp from
  // overflowing to infinity for large inputs.
  auto softplus = mx::where(mx::greater(x, scalar(20.0f)), x, mx::log1p(mx::exp(x)));
  // Both exponentials keep the exponent from being positive, so the factor stays between 0 and 1
  // and decay cannot grow the state.
  auto decay = mx::exp(mx::multiply(mx::negative(mx::exp(in.aLog)), softplus));
  auto beta = mx::sigmoid(in.b);
  std::vector<mx::array> rows, kept;
  for (const auto& run : runs) {
    auto state = run.initial >= 0 ? in.initial[static_cast<std::size_t>(run.initial)]
                                  : mx::zeros({B, Hv, Dk, Dv}, mx::float32);
    for (int t = run.begin; t < run.begin + run.rows; ++t) {
      // Takes row t of an array and drops the row axis, so B x L x Hv x Dk becomes B x Hv x Dk.
      auto at = [&](const mx::array& a) {
        auto shape = a.shape();
        mx::Shape start(shape.size(), 0), stop = shape;
        start[1] = t;
        stop[1] = t + 1;
        shape.erase(shape.begin() + 1);
        return mx::reshape(mx::slice(a, start, stop), shape);
      };
      auto qt = at(q), kt = at(k), vt = at(in.v), dt = at(decay), bt = at(beta);
      // The order matters: decay first, then compare the value with what the key reads, and let
      // the query read the updated state. With one feature, state 2, decay 0.5, key 1, value 3 and
      // beta 0.5, the state becomes 1, the key reads 1, delta is 1, and the query reads a state of
      // 2.
      state = mx::multiply(state, mx::reshape(dt, {B, Hv, 1, 1}));
      auto kColumn = mx::reshape(kt, {B, Hv, Dk, 1});
      auto kv = mx::sum(mx::multiply(state, kColumn), -2);
      auto delta = mx::multiply(mx::subtract(vt, kv), mx::reshape(bt, {B, Hv, 1}));
      state = mx::add(state, mx::multiply(kColumn, mx::reshape(delta, {B, Hv, 1, Dv})));
      auto y = mx::sum(mx::multiply(state, mx::reshape(qt, {B, Hv, Dk, 1})), -2);
      rows.push_back(mx::reshape(y, {B, 1, Hv, Dv}));
    }
    if (run.keep) kept.push_back(state);
  }
  // Rows are joined in run order, so the runs must cover the input's rows in sequence for outputs
  // to line up with them.
  std::vector<mx::array> result{mx::concatenate(rows, 1)};
  result.insert(result.end(), kept.begin(), kept.end());
  return result;
}

mx::array GatedDelta::operator()(const mx::array& x, Pass& pass, int layer) const {
  const int B = x.shape(0), L = x.shape(1), C = channels();
  const auto& s = shape;
  const int keyDims = s.keyHeads * s.keyDim, keep = s.width - 1;
  // The four projections of x, as one team job where the kernels allow.
  auto projected = linearProducts(x, {qkv.get(), z.get(), b.get(), a.get()});
  auto mixed = projected[0];
  auto gate = projected[1];
  auto strength = projected[2];
  auto decayInput = projected[3];
  const auto runs = pass.runs(layer, L);

  // Each run's state: the convolution's last inputs and the recurrence's.
  std::vector<const mx::array*> convolutionStates(runs.size(), nullptr);
  std::vector<bool> kept(runs.size());
  std::vector<mx::array> initial;
  std::vector<cpu::DeltaRun> deltaRuns;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    kept[r] = pass.keepsRecurrentState(r);
    cpu::DeltaRun run{runs[r].begin, runs[r].rows, -1, kept[r]};
    const RecurrentState* state = pass.recurrentState(layer, r);
    // Starting from zeros is right only at position 0; later in a sequence it would silently lose
    // the history, so it throws.
    if (!state) {
      if (runs[r].position != 0)
        throw std::logic_error(
            "[runtime] a gated delta layer continues a sequence without its state");
    } else {
      if (state->size() != 2 || (*state)[0].shape() != mx::Shape{B, keep, C} ||
          (*state)[0].dtype() != mixed.dtype() ||
          (*state)[1].shape() != mx::Shape{B, s.valueHeads, s.keyDim, s.valueDim})
        throw std::logic_error("[runtime] a gated delta layer's state does not fit the layer");
      // The convolution rows are borrowed by pointer, so the pass's stored state must stay in
      // place until convolveRuns returns; new states are stored only after that.
      convolutionStates[r] = &(*state)[0];
      run.initial = static_cast<int>(initial.size());
      initial.push_back((*state)[1]);
    }
    deltaRuns.push_back(run);
  }
  auto convolution = convolveRuns(mixed, runs, convolutionStates, taps, kept);
  auto convolved = mx::astype(convolution.sum, mixed.dtype());
  auto activated = f32(mx::multiply(convolved, mx::sigmoid(convolved)));
  // Cuts one span of channels into heads. With 2 key heads and 4 value heads of 4 features each,
  // queries take channels 0 to 7, keys 8 to 15 and values 16 to 31.
  auto part = [&](int first, int count, int heads, int dims) {
    return mx::reshape(mx::slice(activated, {0, 0, first}, {B, L, first + count}),
                       {B, L, heads, dims});
  };
  cpu::DeltaInputs in{part(0, keyDims, s.keyHeads, s.keyDim),
                      part(keyDims, keyDims, s.keyHeads, s.keyDim),
                      part(2 * keyDims, s.valueHeads * s.valueDim, s.valueHeads, s.valueDim),
                      f32(decayInput), f32(strength), decay[0], decay[1], std::move(initial)};
  auto results =
      cpu::onCpu() ? cpu::gatedDeltaRule(in, deltaRuns) : deltaRuleWithOps(in, deltaRuns);

  // The state after each kept run: its last `keep` rows of in_proj_qkv and
  // the recurrence's state.
  std::size_t next = 1;
  // Runs that are not kept have no entry in the results, so the index advances only for kept ones:
  // with runs 0 and 2 kept, they take results 1 and 2.
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!kept[r]) continue;
    RecurrentState state;
    // At width 1 there is no history, and the zero-row array matches the B x 0 x C shape that the
    // check above expects.
    state.push_back(convolution.last[r] ? *convolution.last[r]
                                        : mx::zeros({B, 0, C}, mixed.dtype()));
    state.push_back(results[next++]);
    pass.keepRecurrentState(layer, r, runs[r].rows, std::move(state));
  }

  // The RMS norm per value head in the activations' type, then the gate
  // silu(z) in float32.
  auto core = mx::astype(results[0], mixed.dtype());
  auto normed = f32(rmsNorm(core, normWeight[0], eps));
  auto g = f32(mx::reshape(gate, {B, L, s.valueHeads, s.valueDim}));
  auto gated = mx::astype(mx::multiply(normed, mx::multiply(g, mx::sigmoid(g))), mixed.dtype());
  return (*out)(mx::reshape(gated, {B, L, s.valueHeads * s.valueDim}));
}

// At width 1 both layouts are C x 1 x 1 and this answers false, as it does for an absent array.
bool convertedConvolution(const WeightStore& w, const std::string& prefix) {
  auto stored = w.shapeOf(prefix + "conv1d.weight");
  return stored && stored->size() == 3 && (*stored)[2] == 1 && (*stored)[1] > 1;
}

GatedDelta loadGatedDelta(WeightStore& w, const std::string& prefix, int hidden,
                          const GatedDeltaShape& shape, float eps) {
  GatedDelta d;
  d.shape = shape;
  d.eps = eps;
  const int C = d.channels(), values = shape.valueHeads * shape.valueDim;
  d.qkv = w.linear(prefix + "in_proj_qkv", hidden, C, false);
  d.z = w.linear(prefix + "in_proj_z", hidden, values, false);
  d.b = w.linear(prefix + "in_proj_b", hidden, shape.valueHeads, false);
  d.a = w.linear(prefix + "in_proj_a", hidden, shape.valueHeads, false);
  d.out = w.linear(prefix + "out_proj", values, hidden, false);
  const std::string name = prefix + "conv1d.weight";
  mx::Shape layout{C, 1, shape.width};
  if (convertedConvolution(w, prefix)) layout = {C, shape.width, 1};
  // Either layout has one axis of size 1, so the reshape yields the same channels x width matrix
  // without reordering elements.
  auto weight = f32(mx::reshape(w.tensor(name, layout), {C, shape.width}));
  for (int k = 0; k < shape.width; ++k)
    d.taps.push_back(mx::contiguous(mx::reshape(mx::slice(weight, {0, k}, {C, k + 1}), {C})));
  // The order is fixed: the layer reads A_log as decay[0] and dt_bias as decay[1].
  d.decay.push_back(f32(w.tensor(prefix + "A_log", {shape.valueHeads})));
  d.decay.push_back(f32(w.tensor(prefix + "dt_bias", {shape.valueHeads})));
  d.normWeight.push_back(w.tensor(prefix + "norm.weight", {shape.valueDim}));
  return d;
}

}  // namespace velto::runtime

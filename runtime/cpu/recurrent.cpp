/*
 * Evaluates a recurrence over a sequence: each value head keeps a Dk x Dv state that decays at
 * every row, is corrected toward that row's values and is then read by its query. gatedDeltaRule
 * checks the arrays and builds a lazy node, whose evaluation hands raw pointers to
 * runGatedDeltaRule on the CPU stream. That cuts the work into tasks by run, batch entry, head and
 * block of value columns, and deltaRun steps one task through its rows in order. Tasks share their
 * inputs read-only and write disjoint columns, so they need no locking or order between them.
 */
#include "runtime/cpu/recurrent.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "runtime/cpu/primitive_support.h"
#include "runtime/cpu/threads.h"

namespace velto::runtime::cpu {

namespace {

constexpr float kNormEps = 1e-6f;

// x / sqrt(sum x² + eps) times `scale`, the sum in order.
void l2Normalised(const float* x, int n, float scale, float* out) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += x[i] * x[i];
  // The epsilon sits inside the root, so an all-zero vector gets the finite factor scale / 0.001
  // and comes out as zeros instead of NaN.
  const float factor = scale / std::sqrt(sum + kNormEps);
  for (int i = 0; i < n; ++i) out[i] = x[i] * factor;
}

// softplus as the published definition takes it: the input itself above 20.
float softplus(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

// Value features [first, first + width) of one value head over one sequence
// run. Each feature's column of the state evolves on its own (the sums run over
// the key features), so the columns split into tasks without changing a bit.
// `state` (Dk rows of `stride`, the block's columns) holds the state before the
// run and is left with the state after it.
void deltaRun(const DeltaProblem& p, int batch, int head, const DeltaRun& run, int first,
              int width, float* state, std::int64_t stride, float* scratch) {
  const int Dk = p.keyDim, Dv = p.valueDim, Hk = p.keyHeads, Hv = p.valueHeads;
  // Consecutive value heads share a key head: with Hv = 8 and Hk = 4, heads 0 and 1 use key head
  // 0, and heads 6 and 7 use key head 3. This relies on Hv being a multiple of Hk.
  const int keyHead = head / (Hv / Hk);
  // The scratch holds q and k of Dk floats each, then kv and delta of `width` each;
  // runGatedDeltaRule sizes its buffer to match.
  float* q = scratch;
  float* k = q + Dk;
  float* kv = k + Dk;
  float* delta = kv + width;
  const float queryScale = 1.0f / std::sqrt(static_cast<float>(Dk));
  const float rate = std::exp(p.aLog[head]);
  for (int t = run.begin; t < run.begin + run.rows; ++t) {
    const std::int64_t row = static_cast<std::int64_t>(batch) * p.length + t;
    l2Normalised(p.q + (row * Hk + keyHead) * Dk, Dk, queryScale, q);
    l2Normalised(p.k + (row * Hk + keyHead) * Dk, Dk, 1.0f, k);
    const float* v = p.v + (row * Hv + head) * Dv + first;
    // Both factors of the exponent are non-negative, so the decay never exceeds 1 and cannot
    // amplify the state. For example, aLog = 0 gives a rate of 1, and an input plus bias of 0
    // gives softplus ln 2, hence a decay of 0.5.
    const float decay = std::exp(-rate * softplus(p.a[row * Hv + head] + p.dtBias[head]));
    const float beta = 1.0f / (1.0f + std::exp(-p.b[row * Hv + head]));
    float* y = p.y + (row * Hv + head) * Dv + first;

    for (int j = 0; j < width; ++j) kv[j] = 0.0f;
    // The first pass decays the state and reads it with the key. The correction needs kv summed
    // over all Dk rows, so the update has to wait for a second pass.
    for (int i = 0; i < Dk; ++i) {
      float* s = state + i * stride;
      const float ki = k[i];
      for (int j = 0; j < width; ++j) {
        s[j] = s[j] * decay;
        kv[j] = kv[j] + s[j] * ki;
      }
    }
    for (int j = 0; j < width; ++j) {
      // As k has a length of about 1, adding k times delta moves what the key reads by the
      // fraction beta toward v: with kv = 2, v = 6 and beta = 0.5, delta is 2 and the key then
      // reads about 4.
      delta[j] = (v[j] - kv[j]) * beta;
      y[j] = 0.0f;
    }
    for (int i = 0; i < Dk; ++i) {
      float* s = state + i * stride;
      const float ki = k[i], qi = q[i];
      for (int j = 0; j < width; ++j) {
        // The state is updated before the query reads it, so the output of a row already includes
        // that row's own value.
        s[j] = s[j] + ki * delta[j];
        y[j] = y[j] + s[j] * qi;
      }
    }
  }
}

// Value features per task: a few tasks per head, so that a single sequence's
// heads keep the team busy.
constexpr int kColumnBlock = 32;

void requireShape(const mx::array& a, const mx::Shape& shape, const char* what) {
  if (a.dtype() != mx::float32 || a.shape() != shape)
    throw std::invalid_argument(std::string("[cpu] the gated delta rule's ") + what +
                                " does not fit the other inputs");
}

// Inputs are the seven arrays in the order gatedDeltaRule pushes them, then the initial states;
// outputs are y, then one final state for each run that keeps it, in run order.
class GatedDeltaPrimitive final : public mx::Primitive, public WholeOutputs {
 public:
  GatedDeltaPrimitive(mx::Stream stream, std::vector<DeltaRun> runs)
      : mx::Primitive(stream), runs_(std::move(runs)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    for (const auto& in : inputs)
      if (!in.flags().row_contiguous)
        throw std::invalid_argument("[cpu] the gated delta rule's inputs must be contiguous");
    for (auto& out : outputs) allocateOutput(out, "the gated delta rule");
    const auto& q = inputs[0];
    const auto& v = inputs[2];
    DeltaProblem p{inputs[0].data<float>(), inputs[1].data<float>(), inputs[2].data<float>(),
                   inputs[3].data<float>(), inputs[4].data<float>(), inputs[5].data<float>(),
                   inputs[6].data<float>(), outputs[0].data<float>(),
                   q.shape(0), q.shape(1), q.shape(2), v.shape(2), q.shape(3), v.shape(3)};
    std::vector<const float*> initial;
    std::vector<float*> final;
    std::size_t kept = 1;
    for (const auto& run : runs_) {
      initial.push_back(run.initial >= 0 ? inputs[7 + run.initial].data<float>() : nullptr);
      final.push_back(run.keep ? outputs[kept++].data<float>() : nullptr);
    }
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    for (auto& out : outputs) encoder.set_output_array(out);
    // Everything is captured by value because the stream may run the job after eval_cpu has
    // returned and its locals are gone.
    encoder.dispatch([p, runs = runs_, initial = std::move(initial), final = std::move(final)] {
      runGatedDeltaRule(p, runs, initial, final);
    });
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[cpu] the CPU gated delta rule has no GPU implementation");
  }
  const char* name() const override { return "CpuGatedDeltaRule"; }
  bool is_equivalent(const mx::Primitive&) const override { return false; }

 private:
  std::vector<DeltaRun> runs_;
};

}  // namespace

void runGatedDeltaRule(const DeltaProblem& p, const std::vector<DeltaRun>& runs,
                       const std::vector<const float*>& initial,
                       const std::vector<float*>& final) {
  const int Dk = p.keyDim, Dv = p.valueDim;
  const std::int64_t stateSize = static_cast<std::int64_t>(Dk) * Dv;
  const int blocks = (Dv + kColumnBlock - 1) / kColumnBlock;
  const std::int64_t perRun = static_cast<std::int64_t>(p.batch) * p.valueHeads * blocks;
  const std::int64_t tasks = perRun * static_cast<std::int64_t>(runs.size());
  parallelFor(tasks, [&](std::int64_t task) {
    // The block varies fastest, then head, batch and run. With 2 batches, 4 heads and Dv = 48
    // there are 2 blocks and 16 tasks per run, so task 21 is run 1, batch 0, head 2, block 1:
    // columns 32 to 47.
    const auto r = static_cast<std::size_t>(task / perRun);
    const std::int64_t inRun = task % perRun;
    const int block = static_cast<int>(inRun % blocks);
    const int head = static_cast<int>((inRun / blocks) % p.valueHeads);
    const int batch = static_cast<int>(inRun / blocks / p.valueHeads);
    const int first = block * kColumnBlock, width = std::min(kColumnBlock, Dv - first);
    const std::int64_t offset =
        (static_cast<std::int64_t>(batch) * p.valueHeads + head) * stateSize + first;
    // The state lives in the kept output where there is one.
    const std::int64_t own = final[r] ? 0 : static_cast<std::int64_t>(Dk) * width;
    std::vector<float> buffer(static_cast<std::size_t>(own + 2 * Dk + 2 * width));
    float* state = final[r] ? final[r] + offset : buffer.data();
    // In a kept output the block's columns lie among those of its neighbours, so rows are Dv
    // apart; a private state is packed to `width`.
    const std::int64_t stride = final[r] ? Dv : width;
    const auto bytes = static_cast<std::size_t>(width) * sizeof(float);
    // The initial state is copied, never updated in place, so several runs may start from the same
    // one. A kept run of zero rows still gets its output filled here.
    for (int i = 0; i < Dk; ++i) {
      if (initial[r])
        std::memcpy(state + i * stride, initial[r] + offset + static_cast<std::int64_t>(i) * Dv,
                    bytes);
      else
        std::memset(state + i * stride, 0, bytes);
    }
    deltaRun(p, batch, head, runs[r], first, width, state, stride, buffer.data() + own);
  });
}

std::vector<mx::array> gatedDeltaRule(const DeltaInputs& in, const std::vector<DeltaRun>& runs) {
  if (in.q.ndim() != 4 || in.v.ndim() != 4)
    throw std::invalid_argument("[cpu] the gated delta rule takes B x L x H x D arrays");
  const int B = in.q.shape(0), L = in.q.shape(1), Hk = in.q.shape(2), Dk = in.q.shape(3);
  const int Hv = in.v.shape(2), Dv = in.v.shape(3);
  if (Hk < 1 || Hv % Hk != 0)
    throw std::invalid_argument("[cpu] the gated delta rule's value heads must be a multiple of "
                                "its key heads");
  requireShape(in.q, {B, L, Hk, Dk}, "queries");
  requireShape(in.k, {B, L, Hk, Dk}, "keys");
  requireShape(in.v, {B, L, Hv, Dv}, "values");
  requireShape(in.a, {B, L, Hv}, "decay input");
  requireShape(in.b, {B, L, Hv}, "update input");
  requireShape(in.aLog, {Hv}, "A_log");
  requireShape(in.dtBias, {Hv}, "dt_bias");
  for (const auto& state : in.initial) requireShape(state, {B, Hv, Dk, Dv}, "initial state");
  int next = 0;
  std::vector<mx::Shape> shapes{{B, L, Hv, Dv}};
  for (const auto& run : runs) {
    // Runs must follow one another without gap or overlap, since they write their rows of y
    // concurrently. For L = 5, runs of 3 rows from 0 and 2 from 3 pass; a second run starting at 2
    // throws. A negative `initial` means starting from zeros.
    if (run.begin != next || run.rows < 0 ||
        run.initial >= static_cast<int>(in.initial.size()))
      throw std::invalid_argument("[cpu] the gated delta rule's runs do not cover the rows");
    next += run.rows;
    if (run.keep) shapes.push_back({B, Hv, Dk, Dv});
  }
  if (next != L)
    throw std::invalid_argument("[cpu] the gated delta rule's runs do not cover the rows");
  std::vector<mx::array> inputs;
  for (const auto* a : {&in.q, &in.k, &in.v, &in.a, &in.b, &in.aLog, &in.dtBias})
    inputs.push_back(contiguousInput(*a));
  for (const auto& state : in.initial) inputs.push_back(contiguousInput(state));
  std::vector<mx::Dtype> types(shapes.size(), mx::float32);
  return mx::array::make_arrays(
      std::move(shapes), types,
      std::make_shared<GatedDeltaPrimitive>(mx::default_stream(mx::Device::cpu), runs), inputs);
}

}  // namespace velto::runtime::cpu

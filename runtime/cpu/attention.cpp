#include "runtime/cpu/attention.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "runtime/cpu/primitive_support.h"

#include "runtime/cpu/threads.h"

namespace velto::runtime::cpu {

namespace {

// A problem split into tasks, with one scratch area per worker, all allocated
// before any work starts so that a shortage is an exception on the caller's
// side rather than a failure inside the team.
class Plan {
 public:
  explicit Plan(const AttentionProblem& problem)
      : problem_(problem), table_(attentionKernels(activeIsa())) {
    const std::int64_t group = problem.qHeads / problem.kvHeads;
    const std::int64_t heads = problem.batch * problem.kvHeads;
    // About 128 rows (query, head) per task share each key block; smaller
    // tasks when there would be too few to keep the team busy.
    const std::int64_t threads = threadCount();
    blockQueries_ = std::max<std::int64_t>(1, 128 / group);
    while (blockQueries_ > 8 && heads * blocksOf(blockQueries_) < 4 * threads) blockQueries_ /= 2;
    blockQueries_ = std::min(blockQueries_, std::max<std::int64_t>(problem.queries, 1));
    blocks_ = blocksOf(blockQueries_);
    tasks_ = heads * blocks_;
    if (tasks_ == 0) return;
    // Too few tasks for the team (decoding): each task's key chunks run apart
    // and are merged afterwards, unless their states would take much memory.
    chunks_ = (problem.keys + kAttentionChunk - 1) / kAttentionChunk;
    stateStride_ = blockQueries_ * group * stateFloats(problem);
    split_ = tasks_ < threads && chunks_ > 1 && tasks_ * chunks_ * stateStride_ <= (16 << 20);
    workers_ = std::min<std::int64_t>(threads, split_ ? tasks_ * chunks_ : tasks_);
    stride_ = (table_.scratchFloats(problem, blockQueries_) + 15) / 16 * 16;
    const std::int64_t floats = stride_ * workers_ + (split_ ? tasks_ * chunks_ * stateStride_ : 0) + 16;
    try {
      scratch_.reset(new float[static_cast<std::size_t>(floats)]);
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("[cpu] attention cannot allocate its scratch memory (" +
                               std::to_string(floats * 4 / (1 << 20)) + " MiB)");
    }
  }

  void run() const {
    if (tasks_ == 0) return;
    float* base = scratch_.get();
    base += (16 - (reinterpret_cast<std::uintptr_t>(base) / 4) % 16) % 16;  // 64-byte aligned
    // Workers take jobs in order until none are left.
    auto jobs = [&](std::int64_t count, auto&& job) {
      std::atomic<std::int64_t> next{0};
      parallelFor(std::min(workers_, count), [&](std::int64_t worker) {
        float* scratch = base + worker * stride_;
        for (std::int64_t j = next.fetch_add(1); j < count; j = next.fetch_add(1)) job(j, scratch);
      });
    };
    if (!split_) {
      jobs(tasks_, [&](std::int64_t t, float* scratch) { table_.run(problem_, task(t), scratch); });
      return;
    }
    float* states = base + workers_ * stride_;
    // A task's chunks follow each other, rows x stateFloats apart.
    jobs(tasks_ * chunks_, [&](std::int64_t j, float* scratch) {
      const AttentionTask t = task(j / chunks_);
      const std::int64_t rows = (t.queryEnd - t.queryBegin) * (problem_.qHeads / problem_.kvHeads);
      table_.runChunk(problem_, t, j % chunks_, scratch,
                      states + j / chunks_ * chunks_ * stateStride_ +
                          j % chunks_ * rows * stateFloats(problem_));
    });
    jobs(tasks_, [&](std::int64_t t, float* scratch) {
      table_.combine(problem_, task(t), chunks_, states + t * chunks_ * stateStride_, scratch);
    });
  }

 private:
  std::int64_t blocksOf(std::int64_t queries) const {
    return (problem_.queries + queries - 1) / queries;
  }

  // Heads one after another, so that the tasks running together share their
  // keys and values in the cache; within a head the later query blocks (which
  // see more keys) first, so that the last tasks are short.
  AttentionTask task(std::int64_t t) const {
    const std::int64_t head = t / blocks_;
    const std::int64_t block = blocks_ - 1 - t % blocks_;
    const std::int64_t begin = block * blockQueries_;
    return {head / problem_.kvHeads, head % problem_.kvHeads, begin,
            std::min(problem_.queries, begin + blockQueries_)};
  }

  AttentionProblem problem_;
  const AttentionKernelTable& table_;
  std::int64_t blockQueries_ = 1, blocks_ = 0, tasks_ = 0, workers_ = 0, stride_ = 0;
  std::int64_t chunks_ = 0, stateStride_ = 0;
  bool split_ = false;
  std::unique_ptr<float[]> scratch_;
};

void copyStrides(const mx::array& a, std::int64_t (&out)[4]) {
  for (int i = 0; i < 4; ++i) out[i] = a.strides()[i];
}

class Attention final : public mx::UnaryPrimitive {
 public:
  Attention(mx::Stream stream, const AttentionOptions& options)
      : mx::UnaryPrimitive(stream), options_(options) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const auto& q = inputs[0];
    const auto& k = inputs[1];
    const auto& v = inputs[2];
    allocateOutput(out, "attention");
    AttentionProblem p{};
    p.q = q.data<void>();
    p.k = k.data<void>();
    p.v = v.data<void>();
    p.out = out.data<void>();
    p.type = *elementType(q.dtype());
    p.batch = q.shape(0);
    p.qHeads = q.shape(1);
    p.kvHeads = k.shape(1);
    p.queries = q.shape(2);
    p.keys = k.shape(2);
    p.qkDim = q.shape(3);
    p.vDim = v.shape(3);
    copyStrides(q, p.qStride);
    copyStrides(k, p.kStride);
    copyStrides(v, p.vStride);
    copyStrides(out, p.outStride);
    p.scale = options_.scale;
    p.softCap = options_.softCap;
    p.window = options_.window;
    auto plan = std::make_shared<const Plan>(p);
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    encoder.dispatch([plan] { plan->run(); });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[cpu] the CPU attention has no GPU implementation");
  }
  const char* name() const override { return "CpuAttention"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const Attention&>(other).options_;
    return o.scale == options_.scale && o.window == options_.window &&
           o.softCap == options_.softCap;
  }

 private:
  AttentionOptions options_;
};

}  // namespace

bool attentionSupported(mx::Dtype queries, mx::Dtype keys, mx::Dtype values) {
  return elementType(queries).has_value() && keys == queries && values == queries;
}

mx::array attention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                    const AttentionOptions& options) {
  if (!attentionSupported(queries.dtype(), keys.dtype(), values.dtype()))
    throw std::invalid_argument("[cpu] attention takes float32, bfloat16 or float16, all alike");
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4)
    throw std::invalid_argument("[cpu] attention takes B x H x L x D arrays");
  const bool matched = keys.shape(0) == queries.shape(0) && values.shape(0) == queries.shape(0) &&
                       keys.shape(1) == values.shape(1) && keys.shape(2) == values.shape(2) &&
                       keys.shape(3) == queries.shape(3) && keys.shape(1) > 0 &&
                       queries.shape(1) % keys.shape(1) == 0;
  if (!matched)
    throw std::invalid_argument("[cpu] attention of mismatched shapes");
  if (keys.shape(2) < queries.shape(2))
    throw std::invalid_argument("[cpu] attention needs at least as many keys as queries");
  if (options.window < 0 || options.softCap < 0.0f)
    throw std::invalid_argument("[cpu] attention window and soft cap must not be negative");
  auto shape = queries.shape();
  shape[3] = values.shape(3);
  return mx::array(shape, queries.dtype(),
                   std::make_shared<Attention>(mx::default_stream(mx::Device::cpu), options),
                   {queries, keys, values});
}

void runAttention(const AttentionProblem& problem) { Plan(problem).run(); }

}  // namespace velto::runtime::cpu

/*
 * Computes attention on the CPU through lazily evaluated MLX primitives. The public functions
 * check types and shapes and return an array node; when MLX evaluates it, the primitive allocates
 * the output, describes the buffers as problems of raw pointers and strides, and queues a Plan on
 * the stream. The Plan's constructor cuts the problems into tasks and allocates the scratch
 * memory, and its run() later spreads the tasks over the thread team and calls the kernels. One
 * more entry point runs a Plan directly, without MLX.
 */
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

// Problems split into tasks, with one scratch area per worker, all allocated
// before any work starts so that a shortage is an exception on the caller's
// side rather than a failure inside the team. Several problems (the segments of
// a packed pass) share one team run; their tasks are taken in one sequence.
class Plan {
 public:
  explicit Plan(std::vector<AttentionProblem> problems,
                std::vector<std::vector<KeyPiece>> pieces = {})
      : problems_(std::move(problems)), pieces_(std::move(pieces)),
        table_(attentionKernels(activeIsa())) {
    // The pointers are taken after the lists have moved into the member, so they refer to storage
    // the plan owns. Without piece lists the problems are left as given.
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      problems_[i].pieces = pieces_[i].data();
      problems_[i].pieceCount = static_cast<std::int64_t>(pieces_[i].size());
    }
    // A single sequence's few queries are a decoding step's attention.
    const bool decoding = problems_.size() == 1 && problems_[0].queries < 4;
    threads_ = decoding ? decodingThreadCount(StepBound::memory) : threadCount();
    const std::int64_t threads = threads_;
    std::int64_t scratchFloats = 0;
    for (const auto& problem : problems_) {
      Shape shape;
      // The number of query heads sharing one key head. With 8 query heads and 2 key heads it is
      // 4, so a block starts at 32 queries, which makes 128 rows.
      const std::int64_t group = problem.qHeads / problem.kvHeads;
      shape.heads = problem.batch * problem.kvHeads;
      // About 128 rows (query, head) per task share each key block; smaller
      // tasks when there would be too few to keep the team busy.
      shape.blockQueries = std::max<std::int64_t>(1, 128 / group);
      // With 64 queries, 2 heads, 8 threads and a start of 32, there are 4 tasks, then 8 at 16
      // queries, both under the wanted 32; at 8 queries the halving stops with 16 tasks.
      while (shape.blockQueries > 8 &&
             shape.heads * blocksOf(problem, shape.blockQueries) < 4 * threads)
        shape.blockQueries /= 2;
      // Keeps a short input from sizing scratch for a full block. The inner maximum keeps the
      // block size, a divisor in blocksOf, at 1 or more even with no queries.
      shape.blockQueries = std::min(shape.blockQueries, std::max<std::int64_t>(problem.queries, 1));
      shape.blocks = blocksOf(problem, shape.blockQueries);
      // Problems get consecutive ranges of task numbers in ascending order, which the binary
      // search in problemOf relies on.
      shape.firstTask = tasks_;
      tasks_ += shape.heads * shape.blocks;
      shapes_.push_back(shape);
      // A worker may take tasks of different problems in one run, so its area must fit the largest
      // need.
      scratchFloats = std::max(scratchFloats, table_.scratchFloats(problem, shape.blockQueries));
    }
    // Nothing to compute: the scratch pointer stays null, and run() returns on the same test
    // before touching it.
    if (tasks_ == 0) return;
    // Too few tasks for the team (decoding a single sequence): each task's key
    // chunks run apart and are merged afterwards, unless their states would
    // take much memory.
    if (problems_.size() == 1) {
      const auto& problem = problems_[0];
      chunks_ = (problem.keys + kAttentionChunk - 1) / kAttentionChunk;
      // Floats for one chunk's state, sized for a full block of rows; a block of 1 query with 4
      // query heads per key head needs 4 rows.
      stateStride_ = shapes_[0].blockQueries * (problem.qHeads / problem.kvHeads) *
                     stateFloats(problem);
      // The limit is counted in floats, so the states may take up to 64 MiB. Splitting also needs
      // more than one chunk, since otherwise it adds no parallel work.
      split_ = tasks_ < threads && chunks_ > 1 && tasks_ * chunks_ * stateStride_ <= (16 << 20);
    }
    // No more workers than jobs, so no scratch is allocated for a worker that would find nothing
    // to do.
    workers_ = std::min<std::int64_t>(threads, split_ ? tasks_ * chunks_ : tasks_);
    // Rounded up to 16 floats, or 64 bytes, so that each worker's area starts on the same
    // alignment as the first: 100 floats become 112. The extra 16 floats below leave room for
    // run() to shift the base.
    stride_ = (scratchFloats + 15) / 16 * 16;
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
    // An address 16 bytes past a 64-byte boundary gives 4 floats of offset, so the base moves on
    // by 12 floats.
    base += (16 - (reinterpret_cast<std::uintptr_t>(base) / 4) % 16) % 16;  // 64-byte aligned
    // Workers take jobs in order until none are left.
    auto jobs = [&](std::int64_t count, auto&& job) {
      // The shared counter hands each job number to exactly one worker, so a slow job does not
      // hold up the others. It lives in this frame, so parallelFor must not return while workers
      // still use it.
      std::atomic<std::int64_t> next{0};
      parallelFor(std::min(workers_, count), static_cast<int>(threads_), [&](std::int64_t worker) {
        float* scratch = base + worker * stride_;
        for (std::int64_t j = next.fetch_add(1); j < count; j = next.fetch_add(1)) job(j, scratch);
      });
    };
    if (!split_) {
      jobs(tasks_, [&](std::int64_t t, float* scratch) {
        // Task numbers run across all problems; subtracting the problem's first task gives the
        // number within it.
        const std::size_t i = problemOf(t);
        table_.run(problems_[i], task(i, t - shapes_[i].firstTask), scratch);
      });
      return;
    }
    const auto& problem = problems_[0];
    // The chunk states follow the workers' areas in the same allocation, so a worker's scratch and
    // the states do not overlap.
    float* states = base + workers_ * stride_;
    // A task's chunks follow each other, rows x stateFloats apart.
    jobs(tasks_ * chunks_, [&](std::int64_t j, float* scratch) {
      const AttentionTask t = task(0, j / chunks_);
      const std::int64_t rows = (t.queryEnd - t.queryBegin) * (problem.qHeads / problem.kvHeads);
      // With 3 chunks, job 7 is chunk 1 of task 2: its state starts 2 x 3 strides in, plus one
      // chunk of rows. A short block has fewer rows, so its chunks sit closer together, still
      // inside the task's region.
      table_.runChunk(problem, t, j % chunks_, scratch,
                      states + j / chunks_ * chunks_ * stateStride_ +
                          j % chunks_ * rows * stateFloats(problem));
    });
    // A second round, started only after the first has returned, because merging a task reads the
    // states of all its chunks.
    jobs(tasks_, [&](std::int64_t t, float* scratch) {
      table_.combine(problem, task(0, t), chunks_, states + t * chunks_ * stateStride_, scratch);
    });
  }

 private:
  struct Shape {
    std::int64_t heads = 0, blockQueries = 1, blocks = 0, firstTask = 0;
  };

  // Rounds up, so 65 queries in blocks of 32 make 3 blocks, and 0 queries make none.
  static std::int64_t blocksOf(const AttentionProblem& problem, std::int64_t queries) {
    return (problem.queries + queries - 1) / queries;
  }

  // Finds the first problem that starts after the task and steps back one. A problem without tasks
  // shares its start with the next one and is passed over: with starts 0, 4 and 4, task 4 belongs
  // to the third.
  std::size_t problemOf(std::int64_t t) const {
    auto after = std::upper_bound(shapes_.begin(), shapes_.end(), t,
                                  [](std::int64_t task, const Shape& s) { return task < s.firstTask; });
    return static_cast<std::size_t>(after - shapes_.begin()) - 1;
  }

  // Heads one after another, so that the tasks running together share their
  // keys and values in the cache; within a head the later query blocks (which
  // see more keys) first, so that the last tasks are short.
  AttentionTask task(std::size_t i, std::int64_t t) const {
    const auto& shape = shapes_[i];
    // With 3 blocks per head, task 4 is head 1, and its remainder 1 gives block 1; task 3, the
    // first of that head, gives block 2, the last queries.
    const std::int64_t head = t / shape.blocks;
    const std::int64_t block = shape.blocks - 1 - t % shape.blocks;
    const std::int64_t begin = block * shape.blockQueries;
    const auto& problem = problems_[i];
    // `head` counts across the batch, so with 8 key heads, head 10 is batch entry 1, key head 2.
    // The end is clipped because the last block may be short.
    return {head / problem.kvHeads, head % problem.kvHeads, begin,
            std::min(problem.queries, begin + shape.blockQueries)};
  }

  std::vector<AttentionProblem> problems_;
  std::vector<std::vector<KeyPiece>> pieces_;
  std::vector<Shape> shapes_;
  const AttentionKernelTable& table_;
  // The stride is in floats per worker, not bytes.
  std::int64_t tasks_ = 0, workers_ = 0, stride_ = 0;
  std::int64_t threads_ = 1;  // the team threads its jobs may use
  std::int64_t chunks_ = 0, stateStride_ = 0;
  bool split_ = false;
  // One block for everything: first the workers' areas, then, when tasks are split, the chunk
  // states. It is left uninitialized.
  std::unique_ptr<float[]> scratch_;
};

// Queues the plan's run on the stream, after the inputs' work.
void dispatch(mx::Stream stream, const std::vector<mx::array>& inputs, mx::array& out,
              std::shared_ptr<const Plan> plan) {
  auto& encoder = mx::cpu::get_command_encoder(stream);
  for (const auto& in : inputs) encoder.set_input_array(in);
  encoder.set_output_array(out);
  // The plan is shared because it owns its scratch through a unique_ptr and so cannot be copied
  // along with the closure.
  encoder.dispatch([plan = std::move(plan)] { plan->run(); });
}

[[noreturn]] void noGpu() {
  throw std::runtime_error("[cpu] the CPU attention has no GPU implementation");
}

// MLX counts strides in elements, not bytes. The array must have four dimensions, which the public
// functions check before a primitive is made.
void copyStrides(const mx::array& a, std::int64_t (&out)[4]) {
  for (int i = 0; i < 4; ++i) out[i] = a.strides()[i];
}

// One attention over whole arrays, with queries, keys and values as its inputs in that order.
class Attention final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  // keyCount: the first keyCount positions of the keys and values (0: all).
  Attention(mx::Stream stream, const AttentionOptions& options, int keyCount = 0)
      : mx::UnaryPrimitive(stream), options_(options), keyCount_(keyCount) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const auto& q = inputs[0];
    const auto& k = inputs[1];
    const auto& v = inputs[2];
    // Must come before the output's pointer and strides are read below, since the array has no
    // buffer until then.
    allocateOutput(out, "attention");
    AttentionProblem p{};
    p.q = q.data<void>();
    p.k = k.data<void>();
    p.v = v.data<void>();
    p.out = out.data<void>();
    // Dereferenced without a test because attention() has already rejected unsupported types.
    p.type = *elementType(q.dtype());
    p.batch = q.shape(0);
    p.qHeads = q.shape(1);
    p.kvHeads = k.shape(1);
    p.queries = q.shape(2);
    // With buffers of 256 positions and a count of 37, only 37 keys are described, while the
    // strides still step through the full buffers.
    p.keys = keyCount_ ? keyCount_ : k.shape(2);
    p.qkDim = q.shape(3);
    p.vDim = v.shape(3);
    copyStrides(q, p.qStride);
    copyStrides(k, p.kStride);
    copyStrides(v, p.vStride);
    copyStrides(out, p.outStride);
    p.scale = options_.scale;
    p.softCap = options_.softCap;
    p.window = options_.window;
    dispatch(stream(), inputs, out, std::make_shared<const Plan>(std::vector<AttentionProblem>{p}));
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override { noGpu(); }
  const char* name() const override { return "CpuAttention"; }
  // The key count has to be compared because the inputs do not show it: two nodes over the same
  // buffers with different counts give different results.
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& a = static_cast<const Attention&>(other);
    const auto& o = a.options_;
    return o.scale == options_.scale && o.window == options_.window &&
           o.softCap == options_.softCap && a.keyCount_ == keyCount_;
  }

 private:
  AttentionOptions options_;
  int keyCount_;
};

// Segments of a packed pass: inputs are the queries, then per segment its
// pieces' keys and values in turn.
class PackedAttention final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  // `pieces` is how many key and value pairs this segment takes from the inputs.
  struct Segment {
    std::int64_t queryBegin, queries, pieces;
  };

  PackedAttention(mx::Stream stream, const AttentionOptions& options, std::vector<Segment> segments)
      : mx::UnaryPrimitive(stream), options_(options), segments_(std::move(segments)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const auto& q = inputs[0];
    allocateOutput(out, "attention");
    const std::int64_t size = mx::size_of(q.dtype());
    std::vector<AttentionProblem> problems;
    std::vector<std::vector<KeyPiece>> pieces;
    // Starts past the queries and moves on by two per piece across all segments, so the inputs
    // must keep the order in which packedAttention pushed them.
    std::size_t input = 1;
    for (const auto& segment : segments_) {
      AttentionProblem p{};
      // The pointer is moved in bytes: with 2-byte elements, a row stride of 64 and a segment
      // starting at query 5, it moves 640 bytes. The output uses its own strides.
      p.q = static_cast<const char*>(q.data<void>()) + size * segment.queryBegin * q.strides()[2];
      p.out = static_cast<char*>(out.data<void>()) + size * segment.queryBegin * out.strides()[2];
      p.type = *elementType(q.dtype());
      p.batch = q.shape(0);
      p.qHeads = q.shape(1);
      p.queries = segment.queries;
      p.qkDim = q.shape(3);
      p.vDim = out.shape(3);
      copyStrides(q, p.qStride);
      copyStrides(out, p.outStride);
      p.scale = options_.scale;
      p.softCap = options_.softCap;
      p.window = options_.window;
      std::vector<KeyPiece> list;
      for (std::int64_t i = 0; i < segment.pieces; ++i, input += 2) {
        const auto& k = inputs[input];
        const auto& v = inputs[input + 1];
        KeyPiece piece{};
        piece.k = k.data<void>();
        piece.v = v.data<void>();
        // The keys counted so far are this piece's first position: pieces of 10 and 4 keys begin
        // at 0 and 10, and the total ends at 14.
        piece.begin = p.keys;
        copyStrides(k, piece.kStride);
        copyStrides(v, piece.vStride);
        p.kvHeads = k.shape(1);
        p.keys += k.shape(2);
        list.push_back(piece);
      }
      // The problem's own key fields mirror the first piece. front() needs a nonempty list, which
      // packedAttention ensures by rejecting segments without keys.
      p.k = list.front().k;
      p.v = list.front().v;
      for (int a = 0; a < 4; ++a) {
        p.kStride[a] = list.front().kStride[a];
        p.vStride[a] = list.front().vStride[a];
      }
      problems.push_back(p);
      pieces.push_back(std::move(list));
    }
    dispatch(stream(), inputs, out,
             std::make_shared<const Plan>(std::move(problems), std::move(pieces)));
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override { noGpu(); }
  const char* name() const override { return "CpuPackedAttention"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const PackedAttention&>(other);
    if (o.options_.scale != options_.scale || o.options_.window != options_.window ||
        o.options_.softCap != options_.softCap || o.segments_.size() != segments_.size())
      return false;
    // The same inputs can be divided into segments differently, so the layout is part of what
    // makes two nodes equal.
    for (std::size_t i = 0; i < segments_.size(); ++i)
      if (o.segments_[i].queryBegin != segments_[i].queryBegin ||
          o.segments_[i].queries != segments_[i].queries ||
          o.segments_[i].pieces != segments_[i].pieces)
        return false;
    return true;
  }

 private:
  AttentionOptions options_;
  std::vector<Segment> segments_;
};

// Zero passes for both options; only negative values are refused.
void checkOptions(const AttentionOptions& options) {
  if (options.window < 0 || options.softCap < 0.0f)
    throw std::invalid_argument("[cpu] attention window and soft cap must not be negative");
}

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
  // The test for a positive key head count comes before the remainder, which would otherwise
  // divide by zero.
  const bool matched = keys.shape(0) == queries.shape(0) && values.shape(0) == queries.shape(0) &&
                       keys.shape(1) == values.shape(1) && keys.shape(2) == values.shape(2) &&
                       keys.shape(3) == queries.shape(3) && keys.shape(1) > 0 &&
                       queries.shape(1) % keys.shape(1) == 0;
  if (!matched)
    throw std::invalid_argument("[cpu] attention of mismatched shapes");
  if (keys.shape(2) < queries.shape(2))
    throw std::invalid_argument("[cpu] attention needs at least as many keys as queries");
  checkOptions(options);
  auto shape = queries.shape();
  // The result has the queries' shape except for the last dimension, which comes from the values.
  shape[3] = values.shape(3);
  // Only records the node; the work happens when MLX evaluates it. The stream is the CPU's even
  // when the default device is the GPU.
  return mx::array(shape, queries.dtype(),
                   std::make_shared<Attention>(mx::default_stream(mx::Device::cpu), options),
                   {queries, keys, values});
}

// Attends over the first `keyCount` positions of larger buffers without adding slices to the
// graph; the count travels in the primitive instead.
mx::array attention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                    const AttentionOptions& options, int keyCount) {
  // Zero must be refused here because the primitive reads a count of 0 as all positions.
  if (keys.ndim() != 4 || keyCount <= 0 || keyCount > keys.shape(2))
    throw std::invalid_argument("[cpu] attention over more positions than the buffers hold");
  // The checks of the sliced form (the slices differ from the buffers in
  // their positions only).
  if (!attentionSupported(queries.dtype(), keys.dtype(), values.dtype()) || queries.ndim() != 4 ||
      values.ndim() != 4 || keys.shape(0) != queries.shape(0) ||
      values.shape(0) != queries.shape(0) || keys.shape(1) != values.shape(1) ||
      keys.shape(2) != values.shape(2) || keys.shape(3) != queries.shape(3) ||
      keys.shape(1) <= 0 || queries.shape(1) % keys.shape(1) != 0)
    throw std::invalid_argument("[cpu] attention of mismatched shapes");
  if (keyCount < queries.shape(2))
    throw std::invalid_argument("[cpu] attention needs at least as many keys as queries");
  checkOptions(options);
  auto out = queries.shape();
  out[3] = values.shape(3);
  return mx::array(out, queries.dtype(),
                   std::make_shared<Attention>(mx::default_stream(mx::Device::cpu), options,
                                               keyCount),
                   {queries, keys, values});
}

mx::array packedAttention(const mx::array& queries, const std::vector<AttentionSegment>& segments,
                          const AttentionOptions& options) {
  checkOptions(options);
  if (queries.ndim() != 4 || !elementType(queries.dtype()))
    throw std::invalid_argument("[cpu] packed attention takes B x H x L x D float queries");
  std::vector<mx::array> inputs{queries};
  std::vector<PackedAttention::Segment> layout;
  int covered = 0;
  // -1 until the first piece sets it; later pieces must match, since all segments write into one
  // output with a single last dimension.
  int vDim = -1;
  for (const auto& segment : segments) {
    // Each segment must start where the last one ended, so starts of 0 and 5 fit query counts of 5
    // and 3. This rules out gaps and overlaps, so no two segments write the same output rows.
    if (segment.queryBegin != covered || segment.queries <= 0 || segment.keys.empty() ||
        segment.keys.size() != segment.values.size())
      throw std::invalid_argument(
          "[cpu] packed attention segments must cover the queries in order, each with keys");
    std::int64_t keys = 0;
    for (std::size_t i = 0; i < segment.keys.size(); ++i) {
      const auto& k = segment.keys[i];
      const auto& v = segment.values[i];
      const bool matched = k.ndim() == 4 && v.ndim() == 4 &&
                           attentionSupported(queries.dtype(), k.dtype(), v.dtype()) &&
                           k.shape(0) == queries.shape(0) && v.shape(0) == queries.shape(0) &&
                           k.shape(1) == v.shape(1) && k.shape(2) == v.shape(2) &&
                           k.shape(3) == queries.shape(3) && k.shape(1) > 0 &&
                           k.shape(1) == segment.keys[0].shape(1) &&
                           queries.shape(1) % k.shape(1) == 0 && k.shape(2) > 0 &&
                           (vDim < 0 || v.shape(3) == vDim);
      if (!matched) throw std::invalid_argument("[cpu] packed attention of mismatched shapes");
      vDim = v.shape(3);
      keys += k.shape(2);
      inputs.push_back(k);
      inputs.push_back(v);
    }
    // Compares the sum over the segment's pieces, so a single piece may hold fewer keys than there
    // are queries.
    if (keys < segment.queries)
      throw std::invalid_argument("[cpu] attention needs at least as many keys as queries");
    layout.push_back({segment.queryBegin, segment.queries,
                      static_cast<std::int64_t>(segment.keys.size())});
    covered += segment.queries;
  }
  // The loop proves the segments contiguous but not complete; this catches queries left over at
  // the end, or segments reaching past them.
  if (covered != queries.shape(2))
    throw std::invalid_argument(
        "[cpu] packed attention segments must cover the queries in order, each with keys");
  auto shape = queries.shape();
  shape[3] = vDim;
  return mx::array(shape, queries.dtype(),
                   std::make_shared<PackedAttention>(mx::default_stream(mx::Device::cpu), options,
                                                     std::move(layout)),
                   std::move(inputs));
}

// Runs at once and returns when the work is done, with scratch that lasts for this call only. Any
// pieces already set in the problem are used as they are, since the plan gets no lists of its own.
void runAttention(const AttentionProblem& problem) { Plan({problem}).run(); }

}  // namespace velto::runtime::cpu

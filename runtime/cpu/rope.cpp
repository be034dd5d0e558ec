/*
 * Builds lazy MLX nodes that rotate feature pairs of attention heads by position-dependent angles,
 * optionally applying an RMS norm to each head first. The public functions check shapes and types
 * and pack the inputs; eval_cpu later turns those arrays into a flat problem struct and dispatches
 * the work on the stream. The dispatched work first obtains a table of cosines and sines, one row
 * per position, then spreads the output rows over the thread team. Each output row finds its own
 * input and table row from its number alone, so rows can run in any order. Small tables of the
 * offset form are shared between calls through a per-thread cache.
 */
#include "runtime/cpu/rope.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "runtime/cpu/primitive_support.h"

#include "runtime/cpu/isa.h"
#include "runtime/cpu/kernels.h"
#include "runtime/cpu/numeric.h"
#include "runtime/cpu/threads.h"

namespace velto::runtime::cpu {

namespace {

// One call's pointers and sizes, copied by value into the dispatched work. The table pointers stay
// null until that work has its angle table; the other fields are set in eval_cpu.
struct RopeProblem {
  const void* x;
  void* out;
  ElementType type;
  std::int64_t batch, heads, length, features;
  // With strides on these three axes, x may be a transposed view; the feature axis alone has to be
  // dense.
  std::int64_t strides[3];  // of x's batch, head and position axes (elements)
  int dims;
  // Position l's values start at l * (dims / 2), and the same row serves every batch and head.
  const float* cosines;  // length x dims/2
  const float* sines;
};

// `i` counts elements, not bytes. The type is chosen at compile time, so the feature loops carry
// no branch on it.
template <ElementType T>
[[gnu::always_inline]] inline float loadAs(const void* base, std::int64_t i) {
  if constexpr (T == ElementType::f32) return static_cast<const float*>(base)[i];
  else if constexpr (T == ElementType::bf16)
    return bf16ToFloat(static_cast<const std::uint16_t*>(base)[i]);
  else return f16ToFloat(static_cast<const std::uint16_t*>(base)[i]);
}

// The float32 result is rounded to the element type here and nowhere earlier, so a 16-bit rotation
// loses precision once.
template <ElementType T>
[[gnu::always_inline]] inline void storeAs(void* base, std::int64_t i, float v) {
  if constexpr (T == ElementType::f32) static_cast<float*>(base)[i] = v;
  else if constexpr (T == ElementType::bf16) static_cast<std::uint16_t*>(base)[i] = floatToBf16(v);
  else static_cast<std::uint16_t*>(base)[i] = floatToF16(v);
}

// One row of D = `features` elements from x at `in` to out at `at`: the first
// `dims` rotated by the row's cosines and sines, the rest copied. Typed so that
// the loops over the features vectorise.
template <ElementType T>
[[gnu::always_inline]] inline void rotateRowAs(const void* x, std::int64_t in, void* out,
                                               std::int64_t at, const float* c, const float* s,
                                               int dims, std::int64_t features) {
  const int half = dims / 2;
  // Pairs lie half of `dims` apart: with dims = 8, feature 1 pairs with feature 5. Both are loaded
  // before either is stored. For a = 3, z = 4 and an angle of cosine 0 and sine 1, the pair
  // becomes (-4, 3).
  for (int i = 0; i < half; ++i) {
    const float a = loadAs<T>(x, in + i);
    const float z = loadAs<T>(x, in + i + half);
    storeAs<T>(out, at + i, a * c[i] - z * s[i]);
    storeAs<T>(out, at + i + half, a * s[i] + z * c[i]);
  }
  // With dims = 8 and features = 10, elements 8 and 9 pass through unrotated; with dims equal to
  // features the loop does nothing.
  for (std::int64_t i = dims; i < features; ++i) storeAs<T>(out, at + i, loadAs<T>(x, in + i));
}

// One row (batch x heads x length order); the output is contiguous.
template <ElementType T>
void rotateAs(const RopeProblem& p, std::int64_t row) {
  // Undoes the row numbering, in which position runs fastest, then head, then batch. With length 5
  // and heads 2, row 13 is position 3 of head 0 in batch 1.
  const std::int64_t l = row % p.length;
  const std::int64_t h = (row / p.length) % p.heads;
  const std::int64_t b = row / (p.length * p.heads);
  // The input offset follows x's strides while the output offset is simply row * features, which
  // is how a strided x becomes a contiguous result.
  const std::int64_t in = b * p.strides[0] + h * p.strides[1] + l * p.strides[2];
  const int half = p.dims / 2;
  rotateRowAs<T>(p.x, in, p.out, row * p.features, p.cosines + l * half, p.sines + l * half, p.dims,
                 p.features);
}

// Picks the element type once per row, outside the feature loops.
void rotate(const RopeProblem& p, std::int64_t row) {
  switch (p.type) {
    case ElementType::f32: rotateAs<ElementType::f32>(p, row); break;
    case ElementType::bf16: rotateAs<ElementType::bf16>(p, row); break;
    case ElementType::f16: rotateAs<ElementType::f16>(p, row); break;
  }
}

// The cosines and sines of a call's angles (length x dims/2).
struct AngleTable {
  // From here to `length` the fields record the arguments the table was made from. angleTable
  // compares them to recognise a table it can reuse, so any new argument that changes the angles
  // must be added here and to that comparison.
  std::int64_t half;
  float base, scale;
  std::vector<float> periods;  // empty: base's frequencies
  std::int64_t offset, length;
  std::vector<float> cosines, sines;
};

// When `positions` is given it replaces offset + l and must hold at least `length` entries, since
// it is indexed unchecked. Otherwise the rows are for consecutive positions.
std::shared_ptr<const AngleTable> computeAngles(std::int64_t half, float base, float scale,
                                                std::vector<float> periods, std::int64_t offset,
                                                std::int64_t length,
                                                const std::vector<std::int64_t>* positions) {
  auto table = std::make_shared<AngleTable>();
  // Frequencies depend only on the pair, so they are computed once for all rows. With base 10000
  // and half = 2 they are 1 and 10000^(-0.5) = 0.01.
  std::vector<double> frequencies(static_cast<std::size_t>(half));
  for (std::int64_t i = 0; i < half; ++i)
    frequencies[static_cast<std::size_t>(i)] =
        !periods.empty() ? 1.0 / static_cast<double>(periods[static_cast<std::size_t>(i)])
                         : std::pow(static_cast<double>(base), -2.0 * static_cast<double>(i) / (2 * half));
  // Sized before the parallel loop: tasks then write disjoint rows of storage that no longer
  // moves, and need no lock.
  table->cosines.resize(static_cast<std::size_t>(length * half));
  table->sines.resize(table->cosines.size());
  parallelFor(length, [&](std::int64_t l) {
    // The scale multiplies the position, in double: offset 10, l = 2 and scale 0.5 give 6, and a
    // frequency of 0.01 then gives the angle 0.06.
    const double position =
        static_cast<double>(positions ? (*positions)[static_cast<std::size_t>(l)] : offset + l) * scale;
    for (std::int64_t i = 0; i < half; ++i) {
      const double angle = position * frequencies[static_cast<std::size_t>(i)];
      table->cosines[static_cast<std::size_t>(l * half + i)] = static_cast<float>(std::cos(angle));
      table->sines[static_cast<std::size_t>(l * half + i)] = static_cast<float>(std::sin(angle));
    }
  });
  table->half = half;
  table->base = base;
  table->scale = scale;
  // Moved only now, because the frequencies above were read from it.
  table->periods = std::move(periods);
  table->offset = offset;
  table->length = length;
  return table;
}

// A decoding step rotates the queries and keys of every layer at one
// position with one rotation: the last few tables of the offset form are
// kept per thread (the stream's) and taken again, the same values as computed
// anew. Tables of explicit positions are computed each time.
std::shared_ptr<const AngleTable> angleTable(std::int64_t half, float base, float scale,
                                             std::vector<float> periods, std::int64_t offset,
                                             std::int64_t length,
                                             const std::vector<std::int64_t>* positions) {
  // Explicit positions must bypass the cache: its key holds only offset and length, so two
  // different position lists of one length would be taken for the same table.
  if (positions) return computeAngles(half, base, scale, std::move(periods), offset, length, positions);
  constexpr std::size_t kKept = 4;
  // Being per thread, the list needs no lock. Callers hold a shared pointer, so a table replaced
  // here lives on until its last user drops it.
  thread_local std::vector<std::shared_ptr<const AngleTable>> kept;
  thread_local std::size_t next = 0;
  // Floats are compared exactly, so a hit has the very arguments of the call. An empty `periods`
  // matches only another empty one, keeping tables made from the base apart from those made from
  // given periods.
  for (const auto& t : kept)
    if (t->half == half && t->base == base && t->scale == scale && t->offset == offset &&
        t->length == length && t->periods == periods)
      return t;
  auto table = computeAngles(half, base, scale, std::move(periods), offset, length, nullptr);
  // Long prompts' tables are not kept.
  if (length <= 16) {
    // The first four tables fill the list; after that slots are overwritten in turn, the fifth
    // table taking slot 0 and the sixth slot 1. A hit does not change this order.
    if (kept.size() < kKept) kept.push_back(table);
    else kept[next++ % kKept] = table;
  }
  return table;
}

// A primitive's periods (its input at `at`, float32, when there is one), read
// where the dispatched work runs: inputs are computed on the stream in order,
// not by the time eval_cpu runs.
struct Periods {
  // Null means that the call has no periods input and the base decides the frequencies.
  const float* values = nullptr;
  // In elements; the periods may be a strided view, as nothing makes them contiguous.
  std::int64_t stride = 0;

  // Takes only the address and stride, which is possible before the values have been computed.
  Periods(const std::vector<mx::array>& inputs, std::size_t at) {
    if (inputs.size() <= at) return;
    values = inputs[at].data<float>();
    stride = inputs[at].strides()[0];
  }
};

// The angle table of a call, in the dispatched work.
std::shared_ptr<const AngleTable> tableOf(const Periods& periods, std::int64_t half, float base,
                                          float scale, std::int64_t offset, std::int64_t length,
                                          const std::vector<std::int64_t>* positions) {
  // The copy drops the stride and gives the table a vector of its own, which can serve as a cache
  // key after the input's buffer is gone.
  std::vector<float> values;
  if (periods.values)
    for (std::int64_t i = 0; i < half; ++i) values.push_back(periods.values[i * periods.stride]);
  return angleTable(half, base, scale, std::move(values), offset, length, positions);
}

// The pointer test covers both being null as well as a shared list. A null and a list count as
// different, even if the list spells out the same consecutive positions.
bool samePositions(const std::shared_ptr<const std::vector<std::int64_t>>& a,
                   const std::shared_ptr<const std::vector<std::int64_t>>& b) {
  return a == b || (a && b && *a == *b);
}

// `rows` rows over the team in tasks of 64, each through `row`.
template <class Row>
void eachRow(std::int64_t rows, Row row) {
  // The task count rounds up: 130 rows make 3 tasks of 64, 64 and 2 rows, the `min` below ending
  // the last one early.
  constexpr std::int64_t grain = 64;
  parallelFor((rows + grain - 1) / grain, [&](std::int64_t t) {
    for (std::int64_t r = t * grain; r < std::min(rows, (t + 1) * grain); ++r) row(r);
  });
}

// Inputs are x, then the periods if any. The dispatched work captures the settings by value and so
// does not refer back to the primitive.
class RopePrimitive final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  // Row l of x sits at position positions[l], or offset + l without them.
  RopePrimitive(mx::Stream stream, int dims, float base, float scale, int offset,
                std::shared_ptr<const std::vector<std::int64_t>> positions = nullptr)
      : mx::UnaryPrimitive(stream), dims_(dims), base_(base), scale_(scale), offset_(offset),
        positions_(std::move(positions)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const auto& x = inputs[0];
    // rotateRowAs steps through the features one element at a time, so a gap between them would
    // make it read the wrong values.
    if (x.strides().back() != 1) throw std::invalid_argument("[cpu] rope needs unit feature stride");
    allocateOutput(out, "the rotary embedding");
    const Periods periods(inputs, 1);
    RopeProblem p{};
    p.x = x.data<void>();
    p.out = out.data<void>();
    // Dereferenced without a test, as ropeInputs has already turned away types for which
    // elementType gives nothing.
    p.type = *elementType(x.dtype());
    p.batch = x.shape(0);
    p.heads = x.shape(1);
    p.length = x.shape(2);
    p.features = x.shape(3);
    for (int a = 0; a < 3; ++a) p.strides[a] = static_cast<std::int64_t>(x.strides()[a]);
    p.dims = dims_;
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    // `mutable` because the table pointers are filled into the captured copy of `p`. The local
    // `table` must outlive eachRow, since those pointers refer to its vectors; parallelFor returns
    // only when all tasks are done.
    encoder.dispatch([p, periods, base = base_, scale = scale_, offset = offset_,
                      positions = positions_]() mutable {
      const auto table = tableOf(periods, p.dims / 2, base, scale, offset, p.length, positions.get());
      p.cosines = table->cosines.data();
      p.sines = table->sines.data();
      eachRow(p.batch * p.heads * p.length, [&](std::int64_t r) { rotate(p, r); });
    });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[cpu] the CPU rope has no GPU implementation");
  }
  const char* name() const override { return "CpuRope"; }
  // The cast presumes that `other` is a RopePrimitive too. Periods are not compared here because
  // they are an input array, not a setting of the primitive.
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const RopePrimitive&>(other);
    return o.dims_ == dims_ && o.base_ == base_ && o.scale_ == scale_ && o.offset_ == offset_ &&
           samePositions(o.positions_, positions_);
  }

 private:
  int dims_;
  float base_, scale_;
  // Not used for the angles when positions_ is set.
  int offset_;
  std::shared_ptr<const std::vector<std::int64_t>> positions_;
};

// A projection's heads (batch x length x heads·features, contiguous), each
// normed when there is a weight, then rotated into out (batch x heads x length
// x features).
struct HeadsProblem {
  const void* y;
  const void* weight;  // null: no norm
  void* out;
  ElementType type;
  std::int64_t batch, heads, length, features;
  float eps;
  int dims;
  const float* cosines;  // length x dims/2
  const float* sines;
  // Set in the dispatched work together with the table pointers; called only when there is a
  // weight.
  void (*norm)(const RmsNormProblem&, std::int64_t begin, std::int64_t end);
};

// Output row `row` (batch x heads x length order) through `normed`, one head's
// features of the norm's type: the norm's rows are the heads one by one, as
// the norm of the whole B x L x heads x D array takes them.
template <ElementType T>
void normRotateAs(const HeadsProblem& p, std::int64_t row, void* normed) {
  // Rows are numbered in the output's order, where a head's positions are adjacent.
  const std::int64_t l = row % p.length;
  const std::int64_t h = (row / p.length) % p.heads;
  const std::int64_t b = row / (p.length * p.heads);
  // In y the heads of one position are adjacent instead, so this index also does the transpose.
  // With length 5, heads 2 and features 8, row 7 is position 2 of head 1: it is read from element
  // 40 and written at element 56.
  const std::int64_t in = ((b * p.length + l) * p.heads + h) * p.features;
  const void* source = p.y;
  std::int64_t from = in;
  if (p.weight) {
    // Bytes per element, needed because the norm takes an untyped pointer and `in` counts
    // elements.
    constexpr std::int64_t size = T == ElementType::f32 ? 4 : 2;
    // Describes this head alone as a problem of one row, hence the range [0, 1) passed to the
    // norm.
    const RmsNormProblem head{static_cast<const std::byte*>(p.y) + in * size, p.weight, normed,
                              p.type, 1, p.features, p.eps};
    p.norm(head, 0, 1);
    // The rotation now reads the scratch row, which starts at element 0. Without a weight it reads
    // y directly and `normed` is never touched.
    source = normed;
    from = 0;
  }
  const int half = p.dims / 2;
  rotateRowAs<T>(source, from, p.out, row * p.features, p.cosines + l * half, p.sines + l * half,
                 p.dims, p.features);
}

void normRotate(const HeadsProblem& p, std::int64_t row, void* normed) {
  switch (p.type) {
    case ElementType::f32: normRotateAs<ElementType::f32>(p, row, normed); break;
    case ElementType::bf16: normRotateAs<ElementType::bf16>(p, row, normed); break;
    case ElementType::f16: normRotateAs<ElementType::f16>(p, row, normed); break;
  }
}

class NormRopePrimitive final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  // Inputs: y, then the norm's weight when `normed`, then the periods if any.
  NormRopePrimitive(mx::Stream stream, int heads, bool normed, float eps, int dims, float base,
                    float scale, int offset,
                    std::shared_ptr<const std::vector<std::int64_t>> positions = nullptr)
      : mx::UnaryPrimitive(stream), heads_(heads), normed_(normed), eps_(eps), dims_(dims),
        base_(base), scale_(scale), offset_(offset), positions_(std::move(positions)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const auto& y = inputs[0];
    // normRotateAs computes its offsets from the shape alone, without strides. normRopeOf passes y
    // through contiguousInput to meet this.
    if (!y.flags().row_contiguous) throw std::invalid_argument("[cpu] norm-rope needs contiguous rows");
    allocateOutput(out, "the normed and rotated heads");
    // The weight, when present, takes slot 1 and pushes the periods to slot 2. normed_ has to tell
    // the cases apart, since a second input could be either.
    const Periods periods(inputs, normed_ ? 2 : 1);
    HeadsProblem p{};
    p.y = y.data<void>();
    p.weight = normed_ ? inputs[1].data<void>() : nullptr;
    p.out = out.data<void>();
    p.type = *elementType(y.dtype());
    // Sizes come from the output's shape, as y has its heads folded into the last axis.
    p.batch = out.shape(0);
    p.heads = out.shape(1);
    p.length = out.shape(2);
    p.features = out.shape(3);
    p.eps = eps_;
    p.dims = dims_;
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    encoder.dispatch([p, periods, base = base_, scale = scale_, offset = offset_,
                      positions = positions_]() mutable {
      const auto table = tableOf(periods, p.dims / 2, base, scale, offset, p.length, positions.get());
      p.cosines = table->cosines.data();
      p.sines = table->sines.data();
      // Looked up once per call, so that all its rows go through the same kernel variant.
      p.norm = kernels(activeIsa()).rmsNorm;
      eachRow(p.batch * p.heads * p.length, [&](std::int64_t r) {
        // One head's normed features, as the norm's output type holds them.
        thread_local std::vector<float> normed;
        // Each thread has its own buffer, so concurrent rows do not overwrite one another.
        // Counting in floats gives 4 bytes per feature: exact for float32 and more than enough for
        // the 16-bit types. Later rows of the same size reuse the storage.
        if (p.weight) normed.resize(static_cast<std::size_t>(p.features));
        normRotate(p, r, normed.data());
      });
    });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[cpu] the CPU norm-rope has no GPU implementation");
  }
  const char* name() const override { return "CpuNormRope"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const NormRopePrimitive&>(other);
    return o.heads_ == heads_ && o.normed_ == normed_ && o.eps_ == eps_ && o.dims_ == dims_ &&
           o.base_ == base_ && o.scale_ == scale_ && o.offset_ == offset_ &&
           samePositions(o.positions_, positions_);
  }

 private:
  int heads_;
  bool normed_;
  float eps_;
  int dims_;
  float base_, scale_;
  int offset_;
  std::shared_ptr<const std::vector<std::int64_t>> positions_;
};

}  // namespace

// The rank is tested before shape(3) is read. The feature stride is not tested here; eval_cpu
// throws if it is not 1.
bool ropeSupported(const mx::array& x, int dims) {
  return elementType(x.dtype()) && x.ndim() == 4 && dims > 0 && dims % 2 == 0 &&
         dims <= x.shape(3);
}

namespace {

// The periods, when given, checked and appended to a primitive's inputs.
void addPeriods(const std::optional<mx::array>& periods, int dims, std::vector<mx::array>& inputs) {
  // Leaving the list shorter is the signal: Periods finds no entry at its index and the base is
  // used.
  if (!periods) return;
  if (periods->ndim() != 1 || periods->shape(0) != dims / 2)
    throw std::invalid_argument("[cpu] rope periods of mismatched shape");
  // Periods reads the buffer as float32, whatever type the caller gave.
  inputs.push_back(mx::astype(*periods, mx::float32));
}

std::vector<mx::array> ropeInputs(const mx::array& x, int dims,
                                  const std::optional<mx::array>& periods) {
  if (!ropeSupported(x, dims)) throw std::invalid_argument("[cpu] rope of an unsupported input");
  std::vector<mx::array> inputs{x};
  addPeriods(periods, dims, inputs);
  return inputs;
}

}  // namespace

// Only builds the graph node, after checking the arguments; the rotation runs when MLX evaluates
// the result.
mx::array rope(const mx::array& x, int dims, float base, float scale, int offset,
               const std::optional<mx::array>& periods) {
  auto inputs = ropeInputs(x, dims, periods);
  return mx::array(x.shape(), x.dtype(),
                   std::make_shared<RopePrimitive>(mx::default_stream(mx::Device::cpu), dims, base,
                                                   scale, offset),
                   std::move(inputs));
}

mx::array rope(const mx::array& x, int dims, float base, float scale,
               std::vector<std::int64_t> positions, const std::optional<mx::array>& periods) {
  auto inputs = ropeInputs(x, dims, periods);
  // Checked here because computeAngles indexes the list by row without a bounds check.
  if (static_cast<std::int64_t>(positions.size()) != x.shape(2))
    throw std::invalid_argument("[cpu] rope needs one position per row");
  // One immutable list, shared by the primitive and its dispatched work rather than copied for
  // each.
  auto shared = std::make_shared<const std::vector<std::int64_t>>(std::move(positions));
  // The offset is a fixed 0, so is_equivalent distinguishes such nodes by their positions and not
  // by a meaningless offset.
  return mx::array(x.shape(), x.dtype(),
                   std::make_shared<RopePrimitive>(mx::default_stream(mx::Device::cpu), dims, base,
                                                   scale, 0, std::move(shared)),
                   std::move(inputs));
}

// `heads <= 0` is tested before the remainder, which would otherwise divide by zero. `dims` is
// bounded by one head: a last axis of 96 with 4 heads allows even dims up to 24.
bool normRopeSupported(const mx::array& y, int heads, const std::optional<mx::array>& weight,
                       int dims) {
  if (!elementType(y.dtype()) || y.ndim() != 3 || heads <= 0 || y.shape(2) % heads != 0)
    return false;
  const int features = y.shape(2) / heads;
  if (dims <= 0 || dims % 2 != 0 || dims > features) return false;
  // The weight must share y's type because the norm problem carries a single type for both.
  return !weight || (weight->dtype() == y.dtype() && weight->ndim() == 1 &&
                     weight->shape(0) == features);
}

namespace {

// Common to both public forms: null `positions` means consecutive positions from `offset`.
mx::array normRopeOf(const mx::array& y, int heads, const std::optional<mx::array>& weight,
                     float eps, int dims, float base, float scale, int offset,
                     std::shared_ptr<const std::vector<std::int64_t>> positions,
                     const std::optional<mx::array>& periods) {
  if (!normRopeSupported(y, heads, weight, dims))
    throw std::invalid_argument("[cpu] norm-rope of an unsupported input");
  const int B = y.shape(0), L = y.shape(1), D = y.shape(2) / heads;
  if (positions && static_cast<std::int64_t>(positions->size()) != L)
    throw std::invalid_argument("[cpu] rope needs one position per row");
  // The order y, weight, periods is the one eval_cpu indexes by; changing it here means changing
  // it there. The weight is made contiguous too, as the norm problem has no stride for it.
  std::vector<mx::array> inputs{contiguousInput(y)};
  if (weight) inputs.push_back(contiguousInput(*weight));
  addPeriods(periods, dims, inputs);
  // eval_cpu takes batch, heads, length and features back from this shape.
  return mx::array({B, heads, L, D}, y.dtype(),
                   std::make_shared<NormRopePrimitive>(mx::default_stream(mx::Device::cpu), heads,
                                                       weight.has_value(), eps, dims, base, scale,
                                                       offset, std::move(positions)),
                   std::move(inputs));
}

}  // namespace

mx::array normRope(const mx::array& y, int heads, const std::optional<mx::array>& weight,
                   float eps, int dims, float base, float scale, int offset,
                   const std::optional<mx::array>& periods) {
  return normRopeOf(y, heads, weight, eps, dims, base, scale, offset, nullptr, periods);
}

mx::array normRope(const mx::array& y, int heads, const std::optional<mx::array>& weight,
                   float eps, int dims, float base, float scale,
                   std::vector<std::int64_t> positions, const std::optional<mx::array>& periods) {
  // The 0 is a placeholder offset; the positions decide the angles.
  return normRopeOf(y, heads, weight, eps, dims, base, scale, 0,
                    std::make_shared<const std::vector<std::int64_t>>(std::move(positions)),
                    periods);
}

}  // namespace velto::runtime::cpu

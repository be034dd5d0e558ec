/*
 * Builds lazy MLX nodes for SwiGLU, RMS norm, a residual add with its norm, argmax and cache
 * writes, and runs them on the CPU. A builder checks shapes and types, throws on a mismatch and
 * returns arrays backed by a primitive. On evaluation eval_cpu allocates or takes over the output,
 * packs raw pointers and sizes into a small struct and dispatches a closure on the stream's
 * encoder. The closure splits the work over the thread team, using the active instruction set's
 * kernels for SwiGLU and the norms and the loops below for the rest.
 */
#include "runtime/cpu/elementwise.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>
#include <stdexcept>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "runtime/cpu/numeric.h"
#include "runtime/cpu/primitive_support.h"

#include "runtime/cpu/threads.h"

namespace velto::runtime::cpu {

namespace {

// The problem structs carry pointers and counts but no strides, so a strided view would be read at
// the wrong places. The builders pass their inputs through contiguousInput; this checks the arrays
// that actually arrive at evaluation.
void requireContiguous(const mx::array& a) {
  if (!a.flags().row_contiguous)
    throw std::invalid_argument("[cpu] elementwise inputs must be contiguous");
}

class SwiGluPrimitive final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  explicit SwiGluPrimitive(mx::Stream stream) : mx::UnaryPrimitive(stream) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    for (const auto& in : inputs) requireContiguous(in);
    allocateOutput(out, "SwiGLU");
    // Input 0 is the gate and input 1 the up projection, in swiGlu's order. The optional is
    // dereferenced unchecked because swiGluSupported has already refused other dtypes.
    SwiGluProblem p{inputs[0].data<void>(), inputs[1].data<void>(), out.data<void>(),
                    *elementType(out.dtype()), static_cast<std::int64_t>(out.size())};
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    // The closure takes the problem by value, since it may run after eval_cpu has returned and its
    // locals are gone.
    encoder.dispatch([p] { runSwiGlu(p); });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[cpu] the CPU SwiGLU has no GPU implementation");
  }
  const char* name() const override { return "CpuSwiGlu"; }
  // The node has no settings of its own, so two of them differ only in their inputs.
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

class RmsNormPrimitive final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  RmsNormPrimitive(mx::Stream stream, float eps) : mx::UnaryPrimitive(stream), eps_(eps) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    for (const auto& in : inputs) requireContiguous(in);
    allocateOutput(out, "the RMS norm");
    // A scalar has no last axis to ask for and counts as one column. A shape of 2 x 3 x 8 gives
    // cols = 8 and 48 / 8 = 6 rows; a last axis of length 0 gives 0 rows instead of a division by
    // zero.
    const std::int64_t cols = out.ndim() ? out.shape(-1) : 1;
    RmsNormProblem p{inputs[0].data<void>(), inputs[1].data<void>(), out.data<void>(),
                     *elementType(out.dtype()),
                     cols ? static_cast<std::int64_t>(out.size()) / cols : 0, cols, eps_};
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    encoder.dispatch([p] { runRmsNorm(p); });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[cpu] the CPU RMS norm has no GPU implementation");
  }
  const char* name() const override { return "CpuRmsNorm"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // The cast needs `other` to be of this very class, so the types must have been matched before
    // the call. eps is the one setting that can tell two nodes apart.
    return static_cast<const RmsNormPrimitive&>(other).eps_ == eps_;
  }

 private:
  float eps_;
};

// One node with two outputs, the sum and its norm, so that both come out of a single pass over the
// rows. The inputs are x, y and the weight, in that order.
class AddRmsNormPrimitive final : public mx::Primitive, public WholeOutputs {
 public:
  AddRmsNormPrimitive(mx::Stream stream, float eps) : mx::Primitive(stream), eps_(eps) {}
  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    for (const auto& in : inputs) requireContiguous(in);
    for (auto& out : outputs) allocateOutput(out, "the residual sum and its norm");
    auto& sum = outputs[0];
    const std::int64_t cols = sum.ndim() ? sum.shape(-1) : 1;
    // The problem describes the addition's side: x is the first summand and out the sum. The
    // second summand and the norm's output travel beside it, and runAddRmsNorm redirects the
    // pointers for the norm.
    RmsNormProblem p{inputs[0].data<void>(), inputs[2].data<void>(), sum.data<void>(),
                     *elementType(sum.dtype()),
                     cols ? static_cast<std::int64_t>(sum.size()) / cols : 0, cols, eps_};
    const void* y = inputs[1].data<void>();
    void* normed = outputs[1].data<void>();
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    for (auto& out : outputs) encoder.set_output_array(out);
    encoder.dispatch([p, y, normed] { runAddRmsNorm(p, y, normed); });
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[cpu] the CPU residual norm has no GPU implementation");
  }
  const char* name() const override { return "CpuAddRmsNorm"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    return static_cast<const AddRmsNormPrimitive&>(other).eps_ == eps_;
  }

 private:
  float eps_;
};

// Rows lie one after another, `cols` elements each, and `out` receives one index per row.
struct ArgmaxProblem {
  const void* x;
  ElementType type;
  std::uint32_t* out;
  std::int64_t rows, cols;
};

// Declared ahead for the primitive's closure; the definition stands in the unnamed namespace
// further down, which is the same namespace within this translation unit.
void runArgmax(const ArgmaxProblem& problem);

class ArgmaxPrimitive final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  explicit ArgmaxPrimitive(mx::Stream stream) : mx::UnaryPrimitive(stream) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const auto& x = inputs[0];
    requireContiguous(x);
    allocateOutput(out, "the argmax");
    // Dividing by cols needs no guard here, because argmaxSupported refuses an empty last axis.
    // The element type comes from x, as the output is uint32.
    const std::int64_t cols = x.shape(-1);
    ArgmaxProblem p{x.data<void>(), *elementType(x.dtype()), out.data<std::uint32_t>(),
                    static_cast<std::int64_t>(x.size()) / cols, cols};
    auto& encoder = mx::cpu::get_command_encoder(stream());
    encoder.set_input_array(x);
    encoder.set_output_array(out);
    encoder.dispatch([p] { runArgmax(p); });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[cpu] the CPU argmax has no GPU implementation");
  }
  const char* name() const override { return "CpuArgmax"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

// The first NaN of [begin, end) if there is one, else the first largest
// element; `nan` says which.
struct Best {
  // Counted from the start of the row, not of the range searched, so results from different pieces
  // of a row compare and merge directly.
  std::int64_t index;
  float value;
  bool nan;
};

template <ElementType T>
float valueAt(const void* x, std::int64_t i) {
  if constexpr (T == ElementType::f32) return static_cast<const float*>(x)[i];
  else if constexpr (T == ElementType::bf16) return bf16ToFloat(static_cast<const std::uint16_t*>(x)[i]);
  else return f16ToFloat(static_cast<const std::uint16_t*>(x)[i]);
}

template <ElementType T>
Best bestOf(const void* x, std::int64_t begin, std::int64_t end) {
  // The range must not be empty: its first element is read before the loop.
  Best best{begin, valueAt<T>(x, begin), false};
  // NaN is the one value unequal to itself. Nothing later can beat the first one, so the search
  // ends here.
  if (best.value != best.value) return {begin, best.value, true};
  for (std::int64_t i = begin + 1; i < end; ++i) {
    const float v = valueAt<T>(x, i);
    // The strict comparison keeps the earliest of equal values: 1, 3, 3 gives index 1. A NaN fails
    // it too and is caught by the branch below.
    if (v > best.value) best = {i, v, false};
    else if (v != v) return {i, v, true};
  }
  return best;
}

Best bestOf(ElementType type, const void* x, std::int64_t begin, std::int64_t end) {
  switch (type) {
    case ElementType::f32: return bestOf<ElementType::f32>(x, begin, end);
    case ElementType::bf16: return bestOf<ElementType::bf16>(x, begin, end);
    case ElementType::f16: break;
  }
  return bestOf<ElementType::f16>(x, begin, end);
}

// out = x + y element by element in float32, rounded once to T (MLX's add of
// two arrays of one type).
template <ElementType T>
void addRows(const void* x, const void* y, void* out, std::int64_t begin, std::int64_t end) {
  // begin and end count elements, not rows; the caller multiplies its row numbers by the column
  // count.
  if constexpr (T == ElementType::f32) {
    const float* a = static_cast<const float*>(x);
    const float* b = static_cast<const float*>(y);
    float* o = static_cast<float*>(out);
    for (std::int64_t i = begin; i < end; ++i) o[i] = a[i] + b[i];
  } else {
    const auto* a = static_cast<const std::uint16_t*>(x);
    const auto* b = static_cast<const std::uint16_t*>(y);
    auto* o = static_cast<std::uint16_t*>(out);
    for (std::int64_t i = begin; i < end; ++i) {
      if constexpr (T == ElementType::bf16) o[i] = floatToBf16(bf16ToFloat(a[i]) + bf16ToFloat(b[i]));
      else o[i] = floatToF16(f16ToFloat(a[i]) + f16ToFloat(b[i]));
    }
  }
}

// Splits [0, count) into tasks of at least `grain`, a few per thread.
template <class Body>
void splitRange(std::int64_t count, std::int64_t grain, Body&& body) {
  if (count <= 0) return;
  const std::int64_t wanted = 4 * static_cast<std::int64_t>(threadCount());
  // Rounded up, so the tasks cover the whole range. With count = 100000, grain = 16384 and 8
  // threads, wanted is 32 and an even share 3125, so the grain wins: 7 tasks, the last being
  // [98304, 100000).
  const std::int64_t size = std::max(grain, (count + wanted - 1) / wanted);
  const std::int64_t tasks = (count + size - 1) / size;
  parallelFor(tasks, [&](std::int64_t t) { body(t * size, std::min(count, (t + 1) * size)); });
}

// Positions [offset, offset + L) of a B x H x C x D buffer set to a B x H x L x D
// array of any strides (a cache's keys or values, the new positions' view as
// the layer made it). The output is the buffer itself when MLX may donate it
// (its only holder is this node, it is row-contiguous), else a copy of it:
// the same as MLX's slice update, with the copies spread over the team.
struct RowCopy {
  const std::byte* src;
  std::int64_t srcStride[4];  // bytes
  std::byte* dst;
  std::int64_t dstStride[3];  // bytes; the last axis contiguous
  // The shape of the source. The destination's own extents enter only through its strides, which
  // is how a few positions land inside a longer buffer.
  std::int64_t shape[4];
  std::int64_t size;  // bytes per element
};

// Rows [begin, end) of the B x H x L rows of `c`, each D elements.
void copyRows(const RowCopy& c, std::int64_t begin, std::int64_t end) {
  const std::int64_t h = c.shape[1], l = c.shape[2], d = c.shape[3];
  for (std::int64_t r = begin; r < end; ++r) {
    // Splits the flat row number into batch, head and position. With h = 2 and l = 5, row 17 is i
    // = 1, j = 1, k = 2, as 1 * 10 + 1 * 5 + 2 = 17.
    const std::int64_t i = r / (h * l), j = r / l % h, k = r % l;
    const std::byte* from = c.src + i * c.srcStride[0] + j * c.srcStride[1] + k * c.srcStride[2];
    std::byte* to = c.dst + i * c.dstStride[0] + j * c.dstStride[1] + k * c.dstStride[2];
    // Adjacent source elements allow one copy per row; any other stride, apart from the broadcast
    // zero below, goes element by element.
    if (c.srcStride[3] == c.size) {
      std::memcpy(to, from, static_cast<std::size_t>(d * c.size));
    } else if (c.srcStride[3] == 0 && std::all_of(from, from + c.size, [](std::byte b) { return b == std::byte{0}; })) {
      // The test looks at bytes, not at the number, so a broadcast -0.0 keeps its sign bit by
      // going through the loop below.
      std::memset(to, 0, static_cast<std::size_t>(d * c.size));  // a broadcast zero (a fresh buffer)
    } else {
      for (std::int64_t e = 0; e < d; ++e)
        std::memcpy(to + e * c.size, from + e * c.srcStride[3], static_cast<std::size_t>(c.size));
    }
  }
}

// Over the team when there are enough bytes to be worth a job (a decoding
// step's one position per head is not).
void runRowCopy(const RowCopy& c) {
  const std::int64_t rows = c.shape[0] * c.shape[1] * c.shape[2];
  // At least 1, because the grain below divides by it and the last axis may have length 0.
  const std::int64_t rowBytes = std::max<std::int64_t>(1, c.shape[3] * c.size);
  // The limit is 256 KiB. One position for 32 heads of 128 two-byte elements is 8192 bytes and is
  // copied on the calling thread.
  if (rows * rowBytes < (std::int64_t{1} << 18)) {
    copyRows(c, 0, rows);
    return;
  }
  // Tasks carry about 64 KiB or more: rows of 256 bytes give a grain of 256 rows, and rows above
  // 64 KiB a grain of 1.
  splitRange(rows, std::max<std::int64_t>(1, (std::int64_t{1} << 16) / rowBytes),
             [&](std::int64_t begin, std::int64_t end) { copyRows(c, begin, end); });
}

// `to` is the start of the whole destination and toShape its full shape; `offset` moves the start
// along the position axis only.
RowCopy rowCopy(const mx::array& from, std::byte* to, const mx::Shape& toShape, std::int64_t offset) {
  RowCopy c{};
  const auto size = static_cast<std::int64_t>(from.itemsize());
  c.src = from.data<std::byte>();
  c.size = size;
  for (int a = 0; a < 4; ++a) {
    // MLX counts strides in elements, while copyRows steps in bytes. A broadcast axis keeps its
    // stride of 0.
    c.srcStride[a] = static_cast<std::int64_t>(from.strides()[a]) * size;
    c.shape[a] = from.shape(a);
  }
  // Built from the innermost axis outwards, for a row-contiguous destination. For 1 x 8 x 1024 x
  // 64 with 2-byte elements the strides are 128, 131072 and 1048576 bytes, and offset 10 starts
  // 1280 bytes in.
  c.dstStride[2] = toShape[3] * size;
  c.dstStride[1] = toShape[2] * c.dstStride[2];
  c.dstStride[0] = toShape[1] * c.dstStride[1];
  c.dst = to + offset * c.dstStride[2];
  return c;
}

class WritePositionsPrimitive final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  WritePositionsPrimitive(mx::Stream stream, int offset) : mx::UnaryPrimitive(stream), offset_(offset) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const auto& buffer = inputs[0];
    const auto& rows = inputs[1];
    auto& encoder = mx::cpu::get_command_encoder(stream());
    // Row contiguity is required because rowCopy derives the destination's strides from the shape
    // alone, not from the array.
    const bool donated = buffer.is_donatable() && buffer.flags().row_contiguous;
    std::optional<RowCopy> whole;
    if (donated) {
      // The output takes over the buffer's memory, so the old positions are already in place and
      // `whole` stays empty.
      out.copy_shared_buffer(buffer);
    } else {
      allocateOutput(out, "the cache's update");
      whole = rowCopy(buffer, out.data<std::byte>(), out.shape(), 0);
    }
    const RowCopy fresh = rowCopy(rows, out.data<std::byte>(), out.shape(), offset_);
    encoder.set_input_array(buffer);
    encoder.set_input_array(rows);
    encoder.set_output_array(out);
    // The order matters: copying the old buffer after the new rows would overwrite them with the
    // old contents.
    encoder.dispatch([whole, fresh] {
      if (whole) runRowCopy(*whole);
      runRowCopy(fresh);
    });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[cpu] the CPU cache update has no GPU implementation");
  }
  const char* name() const override { return "CpuWritePositions"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // The offset is part of what the node computes, so writes to different positions must not pass
    // for the same node. As above, the cast relies on matching types.
    return static_cast<const WritePositionsPrimitive&>(other).offset_ == offset_;
  }

 private:
  int offset_;
};


}  // namespace

bool addRmsNormSupported(const mx::array& x, const mx::array& y, const mx::array& weight) {
  // x and y must have equal shapes, as addRows walks both with one index and does no broadcasting.
  return rmsNormSupported(x, weight) && y.dtype() == x.dtype() && y.shape() == x.shape();
}

std::pair<mx::array, mx::array> addRmsNorm(const mx::array& x, const mx::array& y,
                                           const mx::array& weight, float eps) {
  if (!addRmsNormSupported(x, y, weight))
    throw std::invalid_argument("[cpu] residual norm of mismatched inputs");
  // The two arrays share one primitive, and their order is the one eval_cpu relies on: the sum
  // first, then the norm.
  auto outputs = mx::array::make_arrays(
      {x.shape(), x.shape()}, {x.dtype(), x.dtype()},
      std::make_shared<AddRmsNormPrimitive>(mx::default_stream(mx::Device::cpu), eps),
      {contiguousInput(x), contiguousInput(y), contiguousInput(weight)});
  return {outputs[0], outputs[1]};
}

bool swiGluSupported(const mx::array& gate, const mx::array& up) {
  return elementType(gate.dtype()) && gate.dtype() == up.dtype() && gate.shape() == up.shape();
}

mx::array swiGlu(const mx::array& gate, const mx::array& up) {
  if (!swiGluSupported(gate, up)) throw std::invalid_argument("[cpu] SwiGLU of mismatched inputs");
  return mx::array(gate.shape(), gate.dtype(),
                   std::make_shared<SwiGluPrimitive>(mx::default_stream(mx::Device::cpu)),
                   {contiguousInput(gate), contiguousInput(up)});
}

bool rmsNormSupported(const mx::array& x, const mx::array& weight) {
  // The rank test stands before the shape tests so that a scalar is refused before its last axis
  // is asked for. The weight holds one factor per column.
  return elementType(x.dtype()) && x.dtype() == weight.dtype() && x.ndim() >= 1 &&
         weight.ndim() == 1 && weight.shape(0) == x.shape(-1);
}

mx::array rmsNorm(const mx::array& x, const mx::array& weight, float eps) {
  if (!rmsNormSupported(x, weight)) throw std::invalid_argument("[cpu] RMS norm of mismatched inputs");
  return mx::array(x.shape(), x.dtype(),
                   std::make_shared<RmsNormPrimitive>(mx::default_stream(mx::Device::cpu), eps),
                   {contiguousInput(x), contiguousInput(weight)});
}

bool argmaxSupported(const mx::array& x) {
  // The last axis must not be empty, since there would be no index to return, and its length is
  // capped so that every index fits the uint32 output.
  return elementType(x.dtype()) && x.ndim() >= 1 && x.shape(-1) > 0 &&
         x.shape(-1) <= std::numeric_limits<std::uint32_t>::max();
}

mx::array argmax(const mx::array& x) {
  if (!argmaxSupported(x)) throw std::invalid_argument("[cpu] argmax of an unsupported array");
  auto shape = x.shape();
  // The searched axis disappears: 2 x 5 x 1000 gives 2 x 5, and a vector gives a scalar.
  shape.pop_back();
  return mx::array(shape, mx::uint32,
                   std::make_shared<ArgmaxPrimitive>(mx::default_stream(mx::Device::cpu)),
                   {contiguousInput(x)});
}

bool writePositionsSupported(const mx::array& buffer, const mx::array& rows, int offset) {
  if (buffer.ndim() != 4 || rows.ndim() != 4 || buffer.dtype() != rows.dtype() || offset < 0) return false;
  // Only the position axis, number 2, may differ between the two arrays.
  for (int a : {0, 1, 3})
    if (buffer.shape(a) != rows.shape(a)) return false;
  // The last row written must still lie in the buffer: with 1024 positions and 4 new ones, offset
  // 1020 fits and 1021 does not.
  return offset + rows.shape(2) <= buffer.shape(2);
}

mx::array writePositions(const mx::array& buffer, const mx::array& rows, int offset) {
  if (!writePositionsSupported(buffer, rows, offset))
    throw std::invalid_argument("[cpu] positions that do not fit the buffer");
  // Unlike the other builders, this one passes its inputs on without contiguousInput: rowCopy
  // follows any source strides, and eval_cpu itself looks at the buffer's layout.
  return mx::array(buffer.shape(), buffer.dtype(),
                   std::make_shared<WritePositionsPrimitive>(mx::default_stream(mx::Device::cpu), offset),
                   {buffer, rows});
}

namespace {

void runArgmax(const ArgmaxProblem& p) {
  // Pieces of at least kGrain elements, a few per thread; each row's pieces
  // are then taken in order, so the earliest of equal values wins.
  constexpr std::int64_t kGrain = 1 << 14;
  const std::int64_t wanted = 4 * static_cast<std::int64_t>(threadCount());
  // Long rows are split, but many rows already give enough tasks. With 8 threads, one row of
  // 150000 gets 150000 / 16384 = 9 pieces; with 64 rows, 32 / 64 is 0 and is raised to 1 piece per
  // row.
  const std::int64_t perRow =
      std::clamp<std::int64_t>(p.cols / kGrain, 1, std::max<std::int64_t>(1, wanted / std::max<std::int64_t>(1, p.rows)));
  const std::int64_t piece = (p.cols + perRow - 1) / perRow;
  // Counted again from the rounded-up piece length, so that every piece starts inside the row and
  // is not empty, as bestOf requires. For 150000 columns in 9 parts a piece is 16667 long and the
  // last one holds 16664.
  const std::int64_t pieces = (p.cols + piece - 1) / piece;
  // One slot per piece: each task writes its own, so the threads need no lock, and the merge
  // starts only after parallelFor.
  std::vector<Best> found(static_cast<std::size_t>(p.rows * pieces));
  parallelFor(p.rows * pieces, [&](std::int64_t t) {
    const std::int64_t row = t / pieces, begin = (t % pieces) * piece;
    const void* x = static_cast<const std::byte*>(p.x) +
                    row * p.cols * (p.type == ElementType::f32 ? 4 : 2);
    Best b = bestOf(p.type, x, begin, std::min(p.cols, begin + piece));
    found[static_cast<std::size_t>(t)] = b;
  });
  for (std::int64_t row = 0; row < p.rows; ++row) {
    Best best = found[static_cast<std::size_t>(row * pieces)];
    // Taking the pieces from left to right and stopping at a NaN makes the row's first NaN win,
    // just as within a piece.
    for (std::int64_t i = 1; i < pieces && !best.nan; ++i) {
      const Best& b = found[static_cast<std::size_t>(row * pieces + i)];
      if (b.nan || b.value > best.value) best = b;
    }
    p.out[row] = static_cast<std::uint32_t>(best.index);
  }
}

}  // namespace

void runSwiGlu(const SwiGluProblem& problem) {
  const auto kernel = kernels(activeIsa()).swiGlu;
  // Fewer than 16384 elements make a single task; longer inputs are cut at element positions, as
  // the kernel takes any range [begin, end).
  splitRange(problem.count, 1 << 14,
             [&](std::int64_t begin, std::int64_t end) { kernel(problem, begin, end); });
}

void runRmsNorm(const RmsNormProblem& problem) {
  const auto kernel = kernels(activeIsa()).rmsNorm;
  // The grain is in rows but aims at 16384 elements: 4096 columns give 4 rows. Both maxima guard
  // the ends, the inner one against dividing by 0 columns and the outer one against a grain of 0
  // for very long rows.
  const std::int64_t grain = std::max<std::int64_t>(1, (1 << 14) / std::max<std::int64_t>(1, problem.cols));
  splitRange(problem.rows, grain,
             [&](std::int64_t begin, std::int64_t end) { kernel(problem, begin, end); });
}

void runAddRmsNorm(const RmsNormProblem& problem, const void* y, void* normed) {
  const auto kernel = kernels(activeIsa()).rmsNorm;
  const std::int64_t grain = std::max<std::int64_t>(1, (1 << 14) / std::max<std::int64_t>(1, problem.cols));
  // Each task adds its rows and then normalises the same rows, so no task waits for sums made by
  // another.
  splitRange(problem.rows, grain, [&](std::int64_t begin, std::int64_t end) {
    const std::int64_t first = begin * problem.cols, last = end * problem.cols;
    switch (problem.type) {
      case ElementType::f32: addRows<ElementType::f32>(problem.x, y, problem.out, first, last); break;
      case ElementType::bf16: addRows<ElementType::bf16>(problem.x, y, problem.out, first, last); break;
      case ElementType::f16: addRows<ElementType::f16>(problem.x, y, problem.out, first, last); break;
    }
    // The norm reads the rounded sums just stored.
    RmsNormProblem sums = problem;
    // Only the input and output pointers change; the weight, eps, type and sizes stay those of the
    // problem, and the kernel gets the row range, not the element range.
    sums.x = problem.out;
    sums.out = normed;
    kernel(sums, begin, end);
  });
}

}  // namespace velto::runtime::cpu

#include "runtime/cpu/elementwise.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>
#include <stdexcept>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "runtime/cpu/numeric.h"
#include "runtime/cpu/primitive_support.h"

#include "runtime/cpu/threads.h"

namespace velto::runtime::cpu {

namespace {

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
    SwiGluProblem p{inputs[0].data<void>(), inputs[1].data<void>(), out.data<void>(),
                    *elementType(out.dtype()), static_cast<std::int64_t>(out.size())};
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    encoder.dispatch([p] { runSwiGlu(p); });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[cpu] the CPU SwiGLU has no GPU implementation");
  }
  const char* name() const override { return "CpuSwiGlu"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

class RmsNormPrimitive final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  RmsNormPrimitive(mx::Stream stream, float eps) : mx::UnaryPrimitive(stream), eps_(eps) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    for (const auto& in : inputs) requireContiguous(in);
    allocateOutput(out, "the RMS norm");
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
    return static_cast<const RmsNormPrimitive&>(other).eps_ == eps_;
  }

 private:
  float eps_;
};

class AddRmsNormPrimitive final : public mx::Primitive, public WholeOutputs {
 public:
  AddRmsNormPrimitive(mx::Stream stream, float eps) : mx::Primitive(stream), eps_(eps) {}
  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    for (const auto& in : inputs) requireContiguous(in);
    for (auto& out : outputs) allocateOutput(out, "the residual sum and its norm");
    auto& sum = outputs[0];
    const std::int64_t cols = sum.ndim() ? sum.shape(-1) : 1;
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

struct ArgmaxProblem {
  const void* x;
  ElementType type;
  std::uint32_t* out;
  std::int64_t rows, cols;
};

void runArgmax(const ArgmaxProblem& problem);

class ArgmaxPrimitive final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  explicit ArgmaxPrimitive(mx::Stream stream) : mx::UnaryPrimitive(stream) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const auto& x = inputs[0];
    requireContiguous(x);
    allocateOutput(out, "the argmax");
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
  Best best{begin, valueAt<T>(x, begin), false};
  if (best.value != best.value) return {begin, best.value, true};
  for (std::int64_t i = begin + 1; i < end; ++i) {
    const float v = valueAt<T>(x, i);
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
  const std::int64_t size = std::max(grain, (count + wanted - 1) / wanted);
  const std::int64_t tasks = (count + size - 1) / size;
  parallelFor(tasks, [&](std::int64_t t) { body(t * size, std::min(count, (t + 1) * size)); });
}

}  // namespace

bool addRmsNormSupported(const mx::array& x, const mx::array& y, const mx::array& weight) {
  return rmsNormSupported(x, weight) && y.dtype() == x.dtype() && y.shape() == x.shape();
}

std::pair<mx::array, mx::array> addRmsNorm(const mx::array& x, const mx::array& y,
                                           const mx::array& weight, float eps) {
  if (!addRmsNormSupported(x, y, weight))
    throw std::invalid_argument("[cpu] residual norm of mismatched inputs");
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
  return elementType(x.dtype()) && x.ndim() >= 1 && x.shape(-1) > 0 &&
         x.shape(-1) <= std::numeric_limits<std::uint32_t>::max();
}

mx::array argmax(const mx::array& x) {
  if (!argmaxSupported(x)) throw std::invalid_argument("[cpu] argmax of an unsupported array");
  auto shape = x.shape();
  shape.pop_back();
  return mx::array(shape, mx::uint32,
                   std::make_shared<ArgmaxPrimitive>(mx::default_stream(mx::Device::cpu)),
                   {contiguousInput(x)});
}

namespace {

void runArgmax(const ArgmaxProblem& p) {
  // Pieces of at least kGrain elements, a few per thread; each row's pieces
  // are then taken in order, so the earliest of equal values wins.
  constexpr std::int64_t kGrain = 1 << 14;
  const std::int64_t wanted = 4 * static_cast<std::int64_t>(threadCount());
  const std::int64_t perRow =
      std::clamp<std::int64_t>(p.cols / kGrain, 1, std::max<std::int64_t>(1, wanted / std::max<std::int64_t>(1, p.rows)));
  const std::int64_t piece = (p.cols + perRow - 1) / perRow;
  const std::int64_t pieces = (p.cols + piece - 1) / piece;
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
  splitRange(problem.count, 1 << 14,
             [&](std::int64_t begin, std::int64_t end) { kernel(problem, begin, end); });
}

void runRmsNorm(const RmsNormProblem& problem) {
  const auto kernel = kernels(activeIsa()).rmsNorm;
  const std::int64_t grain = std::max<std::int64_t>(1, (1 << 14) / std::max<std::int64_t>(1, problem.cols));
  splitRange(problem.rows, grain,
             [&](std::int64_t begin, std::int64_t end) { kernel(problem, begin, end); });
}

void runAddRmsNorm(const RmsNormProblem& problem, const void* y, void* normed) {
  const auto kernel = kernels(activeIsa()).rmsNorm;
  const std::int64_t grain = std::max<std::int64_t>(1, (1 << 14) / std::max<std::int64_t>(1, problem.cols));
  splitRange(problem.rows, grain, [&](std::int64_t begin, std::int64_t end) {
    const std::int64_t first = begin * problem.cols, last = end * problem.cols;
    switch (problem.type) {
      case ElementType::f32: addRows<ElementType::f32>(problem.x, y, problem.out, first, last); break;
      case ElementType::bf16: addRows<ElementType::bf16>(problem.x, y, problem.out, first, last); break;
      case ElementType::f16: addRows<ElementType::f16>(problem.x, y, problem.out, first, last); break;
    }
    // The norm reads the rounded sums just stored.
    RmsNormProblem sums = problem;
    sums.x = problem.out;
    sums.out = normed;
    kernel(sums, begin, end);
  });
}

}  // namespace velto::runtime::cpu

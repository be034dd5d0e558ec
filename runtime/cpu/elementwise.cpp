#include "runtime/cpu/elementwise.h"

#include <algorithm>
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

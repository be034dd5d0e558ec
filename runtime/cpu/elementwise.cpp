#include "runtime/cpu/elementwise.h"

#include <algorithm>
#include <stdexcept>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "runtime/cpu/primitive_support.h"

#include "runtime/cpu/threads.h"

namespace velto::runtime::cpu {

namespace {

void requireContiguous(const mx::array& a) {
  if (!a.flags().row_contiguous)
    throw std::invalid_argument("[cpu] elementwise inputs must be contiguous");
}

class SwiGluPrimitive final : public mx::UnaryPrimitive {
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

class RmsNormPrimitive final : public mx::UnaryPrimitive {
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

bool swiGluSupported(const mx::array& gate, const mx::array& up) {
  return elementType(gate.dtype()) && gate.dtype() == up.dtype() && gate.shape() == up.shape();
}

mx::array swiGlu(const mx::array& gate, const mx::array& up) {
  if (!swiGluSupported(gate, up)) throw std::invalid_argument("[cpu] SwiGLU of mismatched inputs");
  return mx::array(gate.shape(), gate.dtype(),
                   std::make_shared<SwiGluPrimitive>(mx::default_stream(mx::Device::cpu)),
                   {mx::contiguous(gate), mx::contiguous(up)});
}

bool rmsNormSupported(const mx::array& x, const mx::array& weight) {
  return elementType(x.dtype()) && x.dtype() == weight.dtype() && x.ndim() >= 1 &&
         weight.ndim() == 1 && weight.shape(0) == x.shape(-1);
}

mx::array rmsNorm(const mx::array& x, const mx::array& weight, float eps) {
  if (!rmsNormSupported(x, weight)) throw std::invalid_argument("[cpu] RMS norm of mismatched inputs");
  return mx::array(x.shape(), x.dtype(),
                   std::make_shared<RmsNormPrimitive>(mx::default_stream(mx::Device::cpu), eps),
                   {mx::contiguous(x), mx::contiguous(weight)});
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

}  // namespace velto::runtime::cpu

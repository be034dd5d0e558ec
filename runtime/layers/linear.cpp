#include "runtime/layers/linear.h"

#include "runtime/cpu/products.h"

namespace velto::runtime {

mx::array linearProduct(const mx::array& x, const mx::array& weight,
                        const std::optional<mx::array>& bias) {
  if (cpu::onCpu() && cpu::denseSupported(x.dtype(), weight.dtype()) &&
      (!bias || cpu::denseSupported(bias->dtype(), bias->dtype())))
    return cpu::denseLinear(x, weight, bias);
  if (bias) return mx::addmm(*bias, x, mx::transpose(weight));
  return mx::matmul(x, mx::transpose(weight));
}

bool denseRowsIndependent(mx::Dtype dtype) {
  return cpu::onCpu() && cpu::denseSupported(dtype, dtype);
}

bool Linear::rowIndependent() const {
  return denseRowsIndependent(weight.dtype()) && (!bias || denseRowsIndependent(bias->dtype()));
}

bool QuantizedLinear::rowIndependent() const {
  return cpu::onCpu() && mode == "affine" && biases &&
         cpu::quantizedSupported(scales.dtype(), scales.dtype(), groupSize, bits) &&
         (!bias || denseRowsIndependent(bias->dtype()));
}

mx::array quantizedLinearProduct(const mx::array& x, const mx::array& weight,
                                 const mx::array& scales,
                                 const std::optional<mx::array>& biases,
                                 const std::optional<mx::array>& bias,
                                 int groupSize, int bits,
                                 const std::string& mode) {
  if (cpu::onCpu() && mode == "affine" && biases &&
      cpu::quantizedSupported(x.dtype(), scales.dtype(), groupSize, bits) &&
      (!bias || cpu::denseSupported(bias->dtype(), bias->dtype())))
    return cpu::quantizedLinear(x, weight, scales, *biases, bias, groupSize, bits);
  mx::array y = mx::quantized_matmul(x, weight, scales, biases, /*transpose=*/true,
                                     groupSize, bits, mode);
  if (bias) y = mx::add(y, *bias);
  return y;
}

}  // namespace velto::runtime

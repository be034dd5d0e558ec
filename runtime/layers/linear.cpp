/*
 * Computes the products of linear layers, choosing between the CPU kernels and MLX's own
 * operations. The choice is made per call from the device, the element types and, for quantized
 * weights, the mode, group size and bits. The row-independence queries repeat those kernel
 * conditions, so a change to one must be carried over to the other. Grouped products test the same
 * conditions layer by layer before handing the whole list to one kernel call.
 */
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

// No input is at hand here, so the scales' type stands in for x's; the answer holds for inputs of
// that type.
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

std::vector<mx::array> linearProducts(const mx::array& x, const std::vector<const LinearLayer*>& layers) {
  auto separately = [&] {
    std::vector<mx::array> outputs;
    outputs.reserve(layers.size());
    for (const auto* layer : layers) outputs.push_back((*layer)(x));
    return outputs;
  };
  // Also keeps an empty list away from layers[0] below.
  if (layers.size() < 2 || !cpu::onCpu()) return separately();
  std::vector<cpu::LinearArrays> arrays;
  arrays.reserve(layers.size());
  // The first layer's kind decides the group: a single layer of another kind, or one the kernels
  // don't take, sends the whole list through separately().
  if (dynamic_cast<const Linear*>(layers[0])) {
    for (const auto* layer : layers) {
      const auto* dense = dynamic_cast<const Linear*>(layer);
      if (!dense || !cpu::denseSupported(x.dtype(), dense->weight.dtype()) ||
          (dense->bias && !cpu::denseSupported(dense->bias->dtype(), dense->bias->dtype())))
        return separately();
      arrays.push_back({dense->weight, std::nullopt, std::nullopt, dense->bias});
    }
    // Dense entries carry no scales, so group size and bits are passed as 0.
    return cpu::linearGroup(x, arrays, 0, 0);
  }
  const auto* first = dynamic_cast<const QuantizedLinear*>(layers[0]);
  if (!first) return separately();
  for (const auto* layer : layers) {
    const auto* q = dynamic_cast<const QuantizedLinear*>(layer);
    // The group call takes one group size and one bit width, so a 4-bit layer followed by an 8-bit
    // one runs separately.
    if (!q || q->mode != "affine" || !q->biases || q->groupSize != first->groupSize ||
        q->bits != first->bits ||
        !cpu::quantizedSupported(x.dtype(), q->scales.dtype(), q->groupSize, q->bits) ||
        (q->bias && !cpu::denseSupported(q->bias->dtype(), q->bias->dtype())))
      return separately();
    arrays.push_back({q->weight, q->scales, q->biases, q->bias});
  }
  return cpu::linearGroup(x, arrays, first->groupSize, first->bits);
}

}  // namespace velto::runtime

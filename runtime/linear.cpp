#include "runtime/linear.h"

namespace velto::runtime {

mx::array linearProduct(const mx::array& x, const mx::array& weight,
                        const std::optional<mx::array>& bias) {
  if (bias) return mx::addmm(*bias, x, mx::transpose(weight));
  return mx::matmul(x, mx::transpose(weight));
}

mx::array quantizedLinearProduct(const mx::array& x, const mx::array& weight,
                                 const mx::array& scales,
                                 const std::optional<mx::array>& biases,
                                 const std::optional<mx::array>& bias,
                                 int groupSize, int bits,
                                 const std::string& mode) {
  auto y = mx::quantized_matmul(x, weight, scales, biases, /*transpose=*/true,
                                groupSize, bits, mode);
  if (bias) y = mx::add(y, *bias);
  return y;
}

}  // namespace velto::runtime

#include "runtime/adapters/lora.h"

#include <cmath>
#include <stdexcept>

namespace velto::runtime {

namespace {

// A scalar that takes the other operand's element type, as a plain number does
// in MLX's Python API, so scaling never widens a bfloat16 product.
mx::array scalarLike(float value, const mx::array& like) {
  return mx::array(value, like.dtype());
}

mx::array weightOf(const LinearLayer& layer) {
  if (auto* plain = dynamic_cast<const Linear*>(&layer)) return plain->weight;
  if (auto* quantized = dynamic_cast<const QuantizedLinear*>(&layer)) {
    return quantized->dequantizedWeight();
  }
  throw std::invalid_argument("[lora] only linear layers, plain or quantized, can be adapted");
}

}  // namespace

AdaptedLinear::AdaptedLinear(LinearSlot base, float scale, mx::array loraA,
                             mx::array loraB)
    : loraA(std::move(loraA)), loraB(std::move(loraB)), base_(std::move(base)),
      scale_(scale) {
  plain_ = dynamic_cast<const Linear*>(base_.get());
  quantized_ = dynamic_cast<const QuantizedLinear*>(base_.get());
  if (!plain_ && !quantized_) {
    throw std::invalid_argument("[lora] only linear layers, plain or quantized, can be adapted");
  }
}

mx::array AdaptedLinear::initialLoraA(int inputDims, int rank) {
  const float bound = 1.0f / std::sqrt(static_cast<float>(inputDims));
  return mx::random::uniform(-bound, bound, {inputDims, rank});
}

mx::array AdaptedLinear::initialLoraB(int rank, int outputDims) {
  return mx::zeros({rank, outputDims}, mx::float32);
}

mx::array AdaptedLinear::lowRank(const mx::array& x) const {
  // Both products as linear products (x · Wᵀ), so that on the CPU they run on
  // the same row-independent kernels as the base layer.
  auto z = linearProduct(linearProduct(x, mx::transpose(loraA), std::nullopt),
                         mx::transpose(loraB), std::nullopt);
  return mx::astype(mx::multiply(scalarLike(scale_, z), z), x.dtype());
}

bool AdaptedLinear::rowIndependent() const {
  // DoRA's product runs over the (dequantized) base weight, LoRA's over the
  // base layer; the low-rank products over float weights.
  return base_->rowIndependent() && denseRowsIndependent(plain_ ? plain_->weight.dtype() : quantized_->valueType()) &&
         denseRowsIndependent(loraA.dtype()) && denseRowsIndependent(loraB.dtype());
}

const std::optional<mx::array>& AdaptedLinear::baseBias() const {
  return plain_ ? plain_->bias : quantized_->bias;
}

mx::array AdaptedLinear::baseWeight() const { return weightOf(*base_); }

mx::array LoRALinear::operator()(const mx::array& x) const {
  // The base layer computes exactly as it does unadapted.
  return mx::add((*base_)(x), lowRank(x));
}

std::vector<std::pair<std::string, mx::array*>> LoRALinear::parameters() {
  return {{"lora_a", &loraA}, {"lora_b", &loraB}};
}

DoRALinear::DoRALinear(LinearSlot base, float scale, mx::array loraA,
                       mx::array loraB, mx::array m)
    : AdaptedLinear(std::move(base), scale, std::move(loraA), std::move(loraB)),
      m(std::move(m)) {}

mx::array DoRALinear::initialMagnitude(const LinearLayer& base) {
  return mx::linalg::norm(mx::astype(weightOf(base), mx::float32), 1);
}

mx::array DoRALinear::operator()(const mx::array& x) const {
  // The product runs over the (dequantized) weight itself, so that the
  // magnitude rescales exactly the weight whose row norms it divides by.
  const auto w = baseWeight();
  auto out = mx::add(linearProduct(x, w, std::nullopt), lowRank(x));
  if (!magnitudeRatio_) {
    // m over the row norms of the adapted weight W + s * lora_bᵀ · lora_aᵀ;
    // the parameters are frozen while applied, so it is computed once.
    auto bt = mx::transpose(loraB);
    auto adapted = mx::add(w, mx::matmul(mx::multiply(scalarLike(scale_, bt), bt),
                                         mx::transpose(loraA)));
    magnitudeRatio_ = mx::divide(m, mx::linalg::norm(adapted, 1));
    mx::eval(*magnitudeRatio_);
  }
  out = mx::multiply(mx::astype(*magnitudeRatio_, x.dtype()), out);
  if (const auto& bias = baseBias()) out = mx::add(out, *bias);
  return out;
}

std::vector<std::pair<std::string, mx::array*>> DoRALinear::parameters() {
  magnitudeRatio_.reset();  // the caller may change them
  return {{"lora_a", &loraA}, {"lora_b", &loraB}, {"m", &m}};
}

}  // namespace velto::runtime

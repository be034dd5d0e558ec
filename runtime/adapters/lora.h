#pragma once
// Adapted linear layers: a frozen base layer (plain or quantized, kept as the
// very object it replaced) plus a low-rank term, LoRA or DoRA.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/layers/linear.h"

namespace velto::runtime {

class AdaptedLinear : public LinearLayer {
 public:
  // `base` must hold a Linear or a QuantizedLinear.
  AdaptedLinear(LinearSlot base, float scale, mx::array loraA, mx::array loraB);

  int inputDims() const override { return base_->inputDims(); }
  int outputDims() const override { return base_->outputDims(); }

  // The replaced layer, untouched.
  const LinearSlot& base() const { return base_; }
  bool rowIndependent() const override;

  // The adapter's parameters by name ("lora_a", "lora_b", "m"), for loading.
  virtual std::vector<std::pair<std::string, mx::array*>> parameters() = 0;

  // Initial values as a freshly adapted layer has them: lora_a uniform in
  // [-1/sqrt(input), 1/sqrt(input)] (input by rank), lora_b zero (rank by output).
  static mx::array initialLoraA(int inputDims, int rank);
  static mx::array initialLoraB(int rank, int outputDims);

  mx::array loraA;  // input by rank
  mx::array loraB;  // rank by output

 protected:
  // s * ((x · lora_a) · lora_b), converted to x's element type.
  mx::array lowRank(const mx::array& x) const;
  const std::optional<mx::array>& baseBias() const;
  // The base weight, dequantized for a quantized base.
  mx::array baseWeight() const;

  LinearSlot base_;
  const Linear* plain_ = nullptr;
  const QuantizedLinear* quantized_ = nullptr;
  float scale_;
};

class LoRALinear final : public AdaptedLinear {
 public:
  using AdaptedLinear::AdaptedLinear;
  mx::array operator()(const mx::array& x) const override;
  std::vector<std::pair<std::string, mx::array*>> parameters() override;
};

class DoRALinear final : public AdaptedLinear {
 public:
  DoRALinear(LinearSlot base, float scale, mx::array loraA, mx::array loraB,
             mx::array m);
  mx::array operator()(const mx::array& x) const override;
  std::vector<std::pair<std::string, mx::array*>> parameters() override;

  // The L2 norm of every output row of the base weight: m's initial value.
  static mx::array initialMagnitude(const LinearLayer& base);

  mx::array m;  // output

 private:
  mutable std::optional<mx::array> magnitudeRatio_;  // m / row norms, once computed
};

}  // namespace velto::runtime

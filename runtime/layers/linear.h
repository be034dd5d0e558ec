#pragma once
// Linear layers of the runtime. Every product of a linear layer in the process
// goes through linearProduct / quantizedLinearProduct, so that a faster CPU path
// can replace them in one place.
//
// Models hold their linear layers in replaceable slots (std::shared_ptr) so that
// an adapter can swap a layer for an adapted one and later put the untouched
// original back.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

namespace velto::runtime {

namespace mx = mlx::core;

// x · Wᵀ (+ bias), with MLX's type promotion between x and the weight.
mx::array linearProduct(const mx::array& x, const mx::array& weight,
                        const std::optional<mx::array>& bias);

// Whether linearProduct computes each row of x independently of the others,
// bit for bit, for weights of `dtype` (so on our CPU kernels).
bool denseRowsIndependent(mx::Dtype dtype);

// The same product over a group-wise quantized weight: affine (scales and
// biases) on our CPU kernels where they apply, the microscaling modes (mxfp4,
// nvfp4, mxfp8: scales only) and everything else through MLX.
mx::array quantizedLinearProduct(const mx::array& x, const mx::array& weight,
                                 const mx::array& scales,
                                 const std::optional<mx::array>& biases,
                                 const std::optional<mx::array>& bias,
                                 int groupSize, int bits,
                                 const std::string& mode);

class LinearLayer {
 public:
  virtual ~LinearLayer() = default;
  virtual mx::array operator()(const mx::array& x) const = 0;
  virtual int inputDims() const = 0;
  virtual int outputDims() const = 0;
  // Whether each row of the product is computed independently of the others,
  // bit for bit, however many rows there are.
  virtual bool rowIndependent() const { return false; }
};

class Linear final : public LinearLayer {
 public:
  Linear(mx::array weight, std::optional<mx::array> bias)
      : weight(std::move(weight)), bias(std::move(bias)) {}
  mx::array operator()(const mx::array& x) const override {
    return linearProduct(x, weight, bias);
  }
  int inputDims() const override { return weight.shape(1); }
  int outputDims() const override { return weight.shape(0); }
  bool rowIndependent() const override;

  mx::array weight;  // output by input
  std::optional<mx::array> bias;
};

class QuantizedLinear final : public LinearLayer {
 public:
  QuantizedLinear(mx::array weight, mx::array scales,
                  std::optional<mx::array> biases, std::optional<mx::array> bias,
                  int groupSize, int bits, std::string mode = "affine")
      : weight(std::move(weight)), scales(std::move(scales)),
        biases(std::move(biases)), bias(std::move(bias)),
        groupSize(groupSize), bits(bits), mode(std::move(mode)) {}
  mx::array operator()(const mx::array& x) const override {
    return quantizedLinearProduct(x, weight, scales, biases, bias, groupSize,
                                  bits, mode);
  }
  int inputDims() const override { return weight.shape(1) * 32 / bits; }
  int outputDims() const override { return weight.shape(0); }
  bool rowIndependent() const override;
  // The weight in valueType(), as MLX dequantizes it.
  mx::array dequantizedWeight() const {
    return mx::dequantize(weight, scales, biases, groupSize, bits, mode);
  }
  // The element type MLX dequantizes to: that of the scales in affine mode;
  // bfloat16 for the microscaling modes, whose scales are bytes.
  mx::Dtype valueType() const { return mode == "affine" ? scales.dtype() : mx::bfloat16; }

  mx::array weight;  // packed uint32, output by input*bits/32
  // affine: floating point; mxfp4, mxfp8: uint8 powers of two (E8M0);
  // nvfp4: uint8 float8 (E4M3)
  mx::array scales;
  std::optional<mx::array> biases;  // quantization biases (affine mode only)
  std::optional<mx::array> bias;    // the layer's own additive bias
  int groupSize;
  int bits;
  std::string mode;
};

using LinearSlot = std::shared_ptr<LinearLayer>;

// Each layer's product of the same x, in order: on the CPU, layers of one kind
// (all Linear, or all affine QuantizedLinear of one group size and bits) that
// our kernels take run as one primitive (one team job instead of one per
// layer), bit for bit the layers' own products; any others one by one.
std::vector<mx::array> linearProducts(const mx::array& x, const std::vector<const LinearLayer*>& layers);

// A replaceable linear layer of a decoder block, addressed by its path relative
// to the block ("self_attn.q_proj", "mlp.down_proj").
struct BlockLinear {
  std::string path;
  LinearSlot* slot;
};

// The same layer of every expert of a mixture, addressed by one path.
struct ExpertLinears {
  std::string path;
  std::vector<LinearSlot*> slots;  // by expert
};

// A decoder block as adapters see it: its path from the model's root
// ("model.layers.3") and its linear layers at any depth.
struct AdaptableBlock {
  std::string path;
  std::vector<BlockLinear> linears;
  // The experts of a mixture: one path ("mlp.switch_mlp.up_proj") for the
  // layer of every expert, whose adapter tensors are stacked along a leading
  // expert axis as MLX writes them.
  std::vector<ExpertLinears> experts;
};

}  // namespace velto::runtime

#pragma once
// Building blocks shared by the decoder architectures: normalisation, rotary
// position embedding, attention over the cache, embeddings and the common
// decoder-only model skeleton.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/config.h"
#include "runtime/container.h"
#include "runtime/passes/kv_cache.h"
#include "runtime/layers/linear.h"
#include "runtime/passes/pass.h"

namespace velto::runtime {

namespace mx = mlx::core;

// RMS normalisation over the last axis.
mx::array rmsNorm(const mx::array& x, const mx::array& weight, float eps);

struct RmsNorm {
  mx::array weight;
  float eps;
  mx::array operator()(const mx::array& x) const { return rmsNorm(x, weight, eps); }
};

// The residual sum x + y and its norm, {sum, norm(sum)}: on the CPU one
// primitive (the same bits as the add and the norm apart).
std::pair<mx::array, mx::array> addRmsNorm(const mx::array& x, const mx::array& y,
                                           const RmsNorm& norm);

// Where a configuration keeps its rotary settings, as transformers reads them:
// a non-empty "rope_scaling" (older configurations: the scaling, beside
// "rope_theta"), else "rope_parameters" (transformers 5: the base and the
// scaling in one object). The entry's own "rope_theta" comes before the
// configuration's, which comes before `defaultBase`.
struct RopeSettings {
  const Json* entry = nullptr;  // null: the plain rotation
  std::string where;            // the entry's dotted name, for errors
  double base = 10000.0;
};
RopeSettings readRopeSettings(const ConfigFields& config, double defaultBase);

// Whether a "rope_parameters" object holds one entry per layer type
// ("full_attention", "sliding_attention") rather than one rotation.
bool perLayerTypeEntries(const Json& parameters);

// The lengths a scaled rotation may need from the configuration.
struct RopeLengths {
  std::optional<int> maxPositions;  // max_position_embeddings
  // original_max_position_embeddings beside the settings, which transformers
  // puts before the entry's own (configurations with one rotation only).
  std::optional<int> originalMaxPositions;
};

// Rotary position embedding with the family's base and scaling.
class Rope {
 public:
  // The rotation of a configuration with one (readRopeSettings). Throws
  // std::invalid_argument on an unsupported scaling type and on settings per
  // layer type.
  static Rope fromConfig(const ConfigFields& config, int dims,
                         double defaultBase = 10000.0);
  // One rotation's settings (null: the plain rotation with `base`): "rope_type"
  // (or "type") default, linear, llama3 or yarn, with that type's fields; its
  // own "rope_theta" over `base`. `where` names the entry in errors.
  static Rope fromEntry(const Json* entry, const std::string& where, int dims, double base,
                        const RopeLengths& lengths);
  // Rotates the first `dims` features with the given period of each pair
  // (dims / 2 of them), for schemes computed by the family itself; the
  // rotated features are multiplied by `attentionFactor` first.
  static Rope withPeriods(int dims, const std::vector<float>& periods,
                          float attentionFactor = 1.0f);
  // Rotates `x` (B x H x L x D) for positions starting at `offset`.
  mx::array operator()(const mx::array& x, int offset) const;
  // Rotates `x` for the positions of `pass`'s rows in `layer`.
  mx::array operator()(const mx::array& x, const Pass& pass, int layer) const;
  // A projection's heads (B x L x heads·D, as its product gives them) as the
  // B x heads x L x D that attention takes, each head normed by `norm` (null:
  // none) and then rotated for `pass`'s rows in `layer`: on the CPU one
  // primitive with the bits of the reshape, the norm, the transpose and the
  // rotation apart. Nullopt where the CPU kernels do not take them (another
  // device or type, an attention factor); the caller then takes those apart.
  std::optional<mx::array> normedAndRotated(const mx::array& y, int heads, const RmsNorm* norm,
                                            const Pass& pass, int layer) const;

 private:
  // x with its first dims_ features multiplied by the attention factor, in x's
  // own type (as a scalar factor would be).
  mx::array scaledForRotation(const mx::array& x) const;

  int dims_ = 0;
  float base_ = 10000.0f;
  float scale_ = 1.0f;
  // On the rotated features of queries and keys before the rotation (YaRN's
  // and LongRoPE's attention factor; 1 for the other schemes).
  float factor_ = 1.0f;
  std::optional<mx::array> freqs_;  // per-pair periods, replacing the base
};

// Scaled dot-product attention of `queries` over `keys` and `values`, the
// queries being the last positions of the keys (causal for more than one
// query). All B x H x L x D.
mx::array attend(const mx::array& queries, const mx::array& keys,
                 const mx::array& values, float scale);
// The same with a sliding window and a soft cap of the logits (see
// AttentionOptions): query i sits at position S - L + i of the S keys.
mx::array attend(const mx::array& queries, const mx::array& keys,
                 const mx::array& values, const AttentionOptions& options);
// That attention as plain MLX operations (the path off the CPU kernels when a
// window or a soft cap is asked for); exposed for tests.
mx::array attendWithMask(const mx::array& queries, const mx::array& keys,
                         const mx::array& values, const AttentionOptions& options);

// silu(gate) * up, the gated activation of the SwiGLU feed-forward.
mx::array swiGlu(const mx::array& gate, const mx::array& up);

// down(silu(gate(x)) * up(x)).
struct SwiGluMlp {
  LinearSlot gate, up, down;
  // gate and up as one team job where the kernels allow.
  mx::array operator()(const mx::array& x) const {
    auto products = linearProducts(x, {gate.get(), up.get()});
    return (*down)(swiGlu(products[0], products[1]));
  }
};

// A token-embedding table, plain or quantized.
class Embedding {
 public:
  explicit Embedding(mx::array weight) : weight_(std::move(weight)) {}
  Embedding(std::shared_ptr<QuantizedLinear> quantized)
      : weight_(quantized->weight), quantized_(std::move(quantized)) {}

  // Rows for the token ids in `ids`.
  mx::array operator()(const mx::array& ids) const;
  // x times the table's transpose: the output projection of tied embeddings.
  mx::array asLinear(const mx::array& x) const;
  int rows() const { return weight_.shape(0); }
  // The element type of the rows it gives.
  mx::Dtype outputType() const { return quantized_ ? quantized_->valueType() : weight_.dtype(); }
  // Whether asLinear computes each row independently of the others.
  bool rowIndependentAsLinear() const;

 private:
  mx::array weight_;
  std::shared_ptr<QuantizedLinear> quantized_;
};

// The decoder-only skeleton: embedding, blocks, final norm, output projection
// (its own or the tied embedding). Architectures supply the blocks.
class DecoderModel : public LanguageModel {
 public:
  mx::array operator()(const mx::array& tokens, KVCache* cache) override;
  mx::array lastLogits(const mx::array& tokens, KVCache* cache) override;
  std::unique_ptr<KVCache> newCache() const override;
  bool packs() override;
  int layerCount() const override { return layers_; }
  mx::array packedHidden(const mx::array& tokens, PackedPass& pass) override;
  mx::array logitsOf(const mx::array& hidden) override { return project(hidden); }

 protected:
  DecoderModel(Embedding embed, RmsNorm norm, LinearSlot lmHead, int layers)
      : embed_(std::move(embed)), norm_(std::move(norm)),
        lmHead_(std::move(lmHead)), layers_(layers) {}
  // Runs block `index` over the hidden states `x` (B x L x hidden).
  virtual mx::array block(int index, const mx::array& x, Pass& pass) = 0;
  // Called before the first block with the pass's token ids and their
  // embedding rows (the inputs some families derive per layer from them).
  virtual void beginPass(const mx::array&, const mx::array&) {}
  // The final norm of the last block's output (a family may have computed it
  // with the block's last residual sum).
  virtual mx::array finalNormed(const mx::array& x) { return norm_(x); }
  const RmsNorm& finalNorm() const { return norm_; }

 private:
  mx::array hidden(const mx::array& tokens, Pass& pass);
  mx::array project(const mx::array& x) const;

  Embedding embed_;
  RmsNorm norm_;
  LinearSlot lmHead_;  // null when tied to the embedding
  int layers_;
};

// Refuses token ids outside [0, rows) that are already in memory, a batch
// other than 1 x L and an empty one.
void checkTokenRange(const mx::array& tokens, int rows);

// Whether the output projection is the embedding: "tie_word_embeddings" when
// given, else whether the checkpoint lacks "lm_head.weight".
bool tiedEmbeddings(const ConfigFields& config, bool checkpointHasLmHead);

}  // namespace velto::runtime

// Granite 3 (dense): Llama-shaped blocks with four scalars of its own. The
// embeddings are multiplied by "embedding_multiplier", attention scores use
// "attention_multiplier" instead of 1/sqrt(head_dim), each block's attention
// and feed-forward outputs are multiplied by "residual_multiplier" before they
// join the residual stream, and the logits are divided by "logits_scaling".

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/architectures.h"
#include "runtime/decoder.h"

namespace velto::runtime {
namespace {

// The checked settings of one model. The JSON is kept beside them because buildGranite reads the
// rotary and tied-embedding settings from it again.
struct GraniteConfig : DecoderShape {
  int headDim;
  bool attentionBias, mlpBias;
  float embeddingMultiplier, attentionMultiplier, residualMultiplier, logitsScaling;
  Json raw;

  static GraniteConfig decode(const Json& json) {
    ConfigFields f(json);
    GraniteConfig c;
    static_cast<DecoderShape&>(c) = readDecoderShape(f);
    c.attentionBias = f.boolean("attention_bias", false);
    c.mlpBias = f.boolean("mlp_bias", false);
    checkHeadGrouping(c.heads, c.kvHeads);
    // The shape must be read first, as the default divides hidden by heads: 2048 / 32 gives 64.
    // The maximum keeps the default at 1 when there are more heads than hidden features.
    c.headDim = f.dimension("head_dim", std::max(1, c.hidden / c.heads));
    checkHeadDim(c.heads, c.headDim);
    // Absent multipliers are 1, as in the published configuration class.
    auto multiplier = [&](const char* key) {
      double value = f.number(key, 1.0);
      // An absent key yields 1 and passes, so a failure means the key is present and the find
      // below has an entry to print.
      if (!std::isfinite(value) || value <= 0.0)
        throw std::invalid_argument(std::string("field '") + key +
                                    "' must be a positive number, found " +
                                    f.find(key)->dump());
      return static_cast<float>(value);
    };
    c.embeddingMultiplier = multiplier("embedding_multiplier");
    c.attentionMultiplier = multiplier("attention_multiplier");
    c.residualMultiplier = multiplier("residual_multiplier");
    c.logitsScaling = multiplier("logits_scaling");
    // The result is dropped; only the exceptions matter, so that bad settings fail before any
    // weight is loaded.
    Rope::fromConfig(f, c.headDim);  // validate the RoPE settings now
    c.raw = json;
    return c;
  }
};

// x times a scalar in x's own element type (a float32 scalar would widen
// bfloat16 activations).
mx::array scaled(const mx::array& x, float factor) {
  return mx::multiply(x, mx::array(factor, x.dtype()));
}

// buildGranite fills this by position, and both norms have the same type: swapping them would
// still compile but normalise with the wrong weights.
struct GraniteBlock {
  GroupedAttention attention;
  SwiGluMlp mlp;
  RmsNorm inputNorm, postAttentionNorm;
};

class GraniteModel final : public DecoderModel {
 public:
  // The base is initialised before the members, so the block count is taken while the vector is
  // still full; only then is it moved into blocks_.
  GraniteModel(Embedding embed, RmsNorm norm, LinearSlot lmHead,
               std::vector<GraniteBlock> blocks, Rope rope, const GraniteConfig& c)
      : DecoderModel(std::move(embed), std::move(norm), std::move(lmHead),
                     static_cast<int>(blocks.size())),
        blocks_(std::move(blocks)), rope_(std::move(rope)),
        embeddingMultiplier_(c.embeddingMultiplier), residualMultiplier_(c.residualMultiplier),
        logitsScaling_(c.logitsScaling) {}

  // The qualified call runs the base's version instead of recursing into this override. The base
  // projects through project, not logitsOf, so the logits are divided once.
  mx::array operator()(const mx::array& tokens, KVCache* cache) override {
    return unscaled(DecoderModel::operator()(tokens, cache));
  }
  mx::array lastLogits(const mx::array& tokens, KVCache* cache) override {
    return unscaled(DecoderModel::lastLogits(tokens, cache));
  }
  mx::array logitsOf(const mx::array& hidden) override {
    return unscaled(DecoderModel::logitsOf(hidden));
  }

  // DecoderModel::packs also relies on this: without a block list it refuses packed passes.
  std::optional<std::vector<AdaptableBlock>> adaptableBlocks() override {
    return llamaShapedBlocks(blocks_, "model.layers.");
  }

 protected:
  // Each norm is applied to a branch's input, never to the residual stream itself. The
  // feed-forward branch reads h, which already holds the attention output: with a residual
  // multiplier of 0.5, h is x plus half of that output.
  mx::array block(int index, const mx::array& input, Pass& pass) override {
    const auto& b = blocks_[index];
    // The embedding's rows enter the first block multiplied.
    auto x = index == 0 ? scaled(input, embeddingMultiplier_) : input;
    auto h = mx::add(x, scaled(b.attention(b.inputNorm(x), rope_, pass, index),
                               residualMultiplier_));
    return mx::add(h, scaled(b.mlp(b.postAttentionNorm(h)), residualMultiplier_));
  }

 private:
  mx::array unscaled(const mx::array& logits) const {
    return mx::divide(logits, mx::array(logitsScaling_, logits.dtype()));
  }

  std::vector<GraniteBlock> blocks_;
  Rope rope_;
  float embeddingMultiplier_, residualMultiplier_, logitsScaling_;
};

std::shared_ptr<LanguageModel> buildGranite(const GraniteConfig& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim);
  DecoderDims dims{c.hidden, c.layers, c.intermediate, c.vocab, c.eps, c.mlpBias};
  bool tied = dropDecoderLeftovers(fields, w);
  auto embed = w.embedding("model.embed_tokens", c.vocab, c.hidden);
  std::vector<GraniteBlock> blocks;
  for (int i = 0; i < c.layers; ++i) {
    auto p = blockPrefix(i);
    auto attention = loadGroupedAttention(w, p, c.hidden, c.heads, c.kvHeads, c.headDim,
                                          c.attentionBias, c.attentionBias);
    // Replaces whatever scale the loader set. A configuration without the multiplier gets 1 here,
    // not a value derived from the head dimension.
    attention.scale = c.attentionMultiplier;
    auto mlp = loadSwiGluMlp(w, p, dims);
    auto inputNorm = loadRmsNorm(w, p + "input_layernorm.weight", c.hidden, c.eps);
    auto postNorm = loadRmsNorm(w, p + "post_attention_layernorm.weight", c.hidden, c.eps);
    blocks.push_back({std::move(attention), std::move(mlp), std::move(inputNorm),
                      std::move(postNorm)});
  }
  auto norm = loadRmsNorm(w, "model.norm.weight", c.hidden, c.eps);
  LinearSlot lmHead;
  // When tied, the slot stays empty, and DecoderModel::project then uses the embedding matrix as
  // the output projection.
  if (!tied) lmHead = w.linear("lm_head", c.hidden, c.vocab, false);
  return std::make_shared<GraniteModel>(std::move(embed), std::move(norm), std::move(lmHead),
                                        std::move(blocks), std::move(rope), c);
}

}  // namespace

// Decoding happens now and loading when the builder is called. The lambda holds its own copy of
// the configuration, raw JSON included, so it does not depend on the caller's json staying alive.
ModelBuilder decodeGranite(const Json& json) {
  auto config = GraniteConfig::decode(json);
  return [config](WeightStore& weights) { return buildGranite(config, weights); };
}

}  // namespace velto::runtime

// LFM2 (Liquid AI): a hybrid decoder whose blocks mix positions either by a
// gated short convolution ("conv" in "layer_types") or by attention
// ("full_attention", with an RMS norm over each query and key head). Every
// block is pre-norm ("operator_norm" before the mixer, "ffn_norm" before the
// SwiGLU feed-forward "feed_forward.w1/w3/w2"), the final norm is
// "embedding_norm", and the output projection is the embedding unless the
// configuration says otherwise. Absent settings take the published
// configuration class's defaults.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/families/architectures.h"

namespace velto::runtime {
namespace {

constexpr int kMaxConvolutionWidth = 1024;

// The feed-forward's width: "block_ff_dim" (or "intermediate_size"), with
// "block_auto_adjust_ff_dim" two thirds of it, times "block_ffn_dim_multiplier"
// and rounded up to a multiple of "block_multiple_of" (neither when the
// multiplier is null), each step truncated to an integer as the published
// definition does.
int feedForwardWidth(const Json& json, const ConfigFields& f) {
  const int given =
      f.has("block_ff_dim") ? f.dimension("block_ff_dim") : f.dimension("intermediate_size");
  if (!f.boolean("block_auto_adjust_ff_dim", true)) return given;
  double width = std::trunc(2.0 * given / 3.0);
  const auto multiplier = json.find("block_ffn_dim_multiplier");
  if (multiplier == json.end() || !multiplier->is_null()) {
    const double factor = f.number("block_ffn_dim_multiplier", 1.0);
    if (!(factor > 0.0) || !std::isfinite(factor))
      throw std::invalid_argument("field 'block_ffn_dim_multiplier' must be a positive number "
                                  "or null, found " + multiplier->dump());
    width = std::trunc(factor * width);
    const double multiple = f.dimension("block_multiple_of", 256);
    width = multiple * std::ceil(width / multiple);
  }
  if (width < 1 || width > (1 << 24))
    throw std::invalid_argument("the feed-forward width that block_ff_dim gives (" +
                                std::to_string(static_cast<long long>(width)) +
                                ") must be from 1 to 16777216");
  return static_cast<int>(width);
}

// Per layer whether it is a short convolution: "layer_types", else the
// attention layers "full_attn_idxs", else attention everywhere.
std::vector<bool> convolutionLayers(const ConfigFields& f, int layers) {
  std::vector<bool> convolution;
  if (const Json* types = f.find("layer_types"); types && !types->is_null()) {
    if (!types->is_array() || static_cast<int>(types->size()) != layers)
      throw std::invalid_argument("field 'layer_types' must be a list of " +
                                  std::to_string(layers) + " entries, found " + types->dump());
    for (int i = 0; i < layers; ++i) {
      const Json& type = (*types)[i];
      if (type != "conv" && type != "full_attention")
        throw std::invalid_argument("field 'layer_types' entry " + std::to_string(i) +
                                    " must be \"conv\" or \"full_attention\", found " +
                                    type.dump());
      convolution.push_back(type == "conv");
    }
    return convolution;
  }
  convolution.assign(static_cast<std::size_t>(layers), false);
  if (const Json* attention = f.find("full_attn_idxs"); attention && !attention->is_null()) {
    if (!attention->is_array())
      throw std::invalid_argument("field 'full_attn_idxs' must be a list of layer indices, "
                                  "found " + attention->dump());
    convolution.assign(static_cast<std::size_t>(layers), true);
    for (const Json& index : *attention) {
      if (!index.is_number_integer() || index < 0 || index >= layers)
        throw std::invalid_argument("field 'full_attn_idxs' entries must be layer indices "
                                    "below " + std::to_string(layers) + ", found " +
                                    index.dump());
      convolution[index.get<std::size_t>()] = false;
    }
  }
  return convolution;
}

}  // namespace

DecoderDescription describeLfm2(const Json& json) {
  ConfigFields f(json);
  DecoderDescription d;
  d.config = json;
  auto& s = d.shape;
  s.hidden = f.dimension("hidden_size");
  s.layers = f.dimension("num_hidden_layers");
  s.heads = f.dimension("num_attention_heads");
  s.kvHeads = f.dimension("num_key_value_heads", 8);
  s.vocab = f.dimension("vocab_size");
  s.eps = static_cast<float>(f.number("norm_eps", 1e-5));
  checkHeadGrouping(s.heads, s.kvHeads);
  s.headDim = f.dimension("head_dim", std::max(1, s.hidden / s.heads));
  checkHeadDim(s.heads, s.headDim);
  s.intermediate = feedForwardWidth(json, f);

  d.norms = {"operator_norm", "", "ffn_norm", ""};
  d.finalNorm = "model.embedding_norm";
  d.attention.queryKeyNorm = QueryKeyNorm::perHead;
  d.attention.outputName = "out_proj";
  d.attention.queryNormName = "q_layernorm";
  d.attention.keyNormName = "k_layernorm";
  d.feedForward.module = "feed_forward";
  d.feedForward.gateName = "w1";
  d.feedForward.upName = "w3";
  d.feedForward.downName = "w2";
  // The published models see 3 positions; a layer's work grows with its width.
  const int width = f.dimension("conv_L_cache", 3);
  if (width > kMaxConvolutionWidth)
    throw std::invalid_argument("field 'conv_L_cache' must be at most " +
                                std::to_string(kMaxConvolutionWidth) + ", found " +
                                std::to_string(width));
  d.shortConvolution = ShortConvolutionDescription{"conv", width, f.boolean("conv_bias", false)};
  for (bool convolution : convolutionLayers(f, s.layers))
    d.layers.push_back(LayerDescription{
        .mixer = convolution ? Mixer::shortConvolution : Mixer::attention});
  // Older configurations name it "tie_embedding".
  auto tied = f.optionalBoolean("tie_word_embeddings");
  if (!tied) tied = f.optionalBoolean("tie_embedding");
  d.tied = tied.value_or(true);
  d.ropes = {Rope::fromConfig(f, s.headDim, 1000000.0)};
  return d;
}

}  // namespace velto::runtime

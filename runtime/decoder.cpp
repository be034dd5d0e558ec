/*
 * Reads the sizes, checks the heads and loads the weights of a Llama-shaped decoder, and runs its
 * grouped-query attention. The two checks stand apart from readDecoderShape, so a caller that
 * wants them runs them itself on the sizes it has read. The loaders take the block's prefix from
 * blockPrefix and return filled LinearSlots, and dropDecoderLeftovers settles whether an lm_head
 * is still to be loaded.
 */
#include "runtime/decoder.h"

#include <cmath>
#include <stdexcept>

namespace velto::runtime {

DecoderShape readDecoderShape(const ConfigFields& f) {
  DecoderShape s;
  s.hidden = f.dimension("hidden_size");
  s.layers = f.dimension("num_hidden_layers");
  s.intermediate = f.dimension("intermediate_size");
  s.heads = f.dimension("num_attention_heads");
  // Read after the heads because they are its default: without the field each query head has its
  // own key-value head.
  s.kvHeads = f.dimension("num_key_value_heads", s.heads);
  s.vocab = f.dimension("vocab_size");
  s.eps = static_cast<float>(f.number("rms_norm_eps", 1e-6));
  return s;
}

void checkHeadGrouping(int heads, int kvHeads) {
  // 32 heads over 8 key-value heads pass; 32 over 12 leave 8 and throw. kvHeads must not be zero,
  // since it is the divisor.
  if (heads % kvHeads != 0)
    throw std::invalid_argument("num_attention_heads (" + std::to_string(heads) +
                                ") must be a positive multiple of num_key_value_heads (" +
                                std::to_string(kvHeads) + ")");
}

void checkHeadDim(int heads, int headDim) {
  if (headDim % 2 != 0)
    throw std::invalid_argument("head_dim must be even, found " + std::to_string(headDim));
  // The product is taken in 64 bits, so that large ints cannot overflow before the comparison.
  // Exactly 2^24, such as 4096 x 4096, still passes.
  if (static_cast<long long>(heads) * headDim > (1 << 24))
    throw std::invalid_argument("num_attention_heads x head_dim exceeds 16777216");
}

mx::array GroupedAttention::operator()(const mx::array& x, const Rope& rope, Pass& pass,
                                       int layer) const {
  int B = x.shape(0), L = x.shape(1);
  auto split = [&](const mx::array& y, int n) {
    return mx::transpose(mx::reshape(y, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  auto queries = split((*q)(x), heads);
  auto keys = split((*k)(x), kvHeads);
  auto values = split((*v)(x), kvHeads);
  // Only queries and keys are rotated: positions act on the attention weights, not on the values
  // they mix.
  queries = rope(queries, pass, layer);
  keys = rope(keys, pass, layer);
  auto out = pass.attend(queries, keys, values, AttentionOptions{scale}, layer);
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
  return (*o)(out);
}

GroupedAttention loadGroupedAttention(WeightStore& w, const std::string& p,
                                      int hidden, int heads, int kvHeads, int headDim,
                                      bool qkvBias, bool oBias) {
  int qDims = heads * headDim, kvDims = kvHeads * headDim;
  // Named steps keep the loading order q, k, v, o.
  auto q = w.linear(p + "self_attn.q_proj", hidden, qDims, qkvBias);
  auto k = w.linear(p + "self_attn.k_proj", hidden, kvDims, qkvBias);
  auto v = w.linear(p + "self_attn.v_proj", hidden, kvDims, qkvBias);
  auto o = w.linear(p + "self_attn.o_proj", qDims, hidden, oBias);
  // The scale is 1/sqrt(headDim), 0.125 for a head of 64.
  return {std::move(q), std::move(k), std::move(v), std::move(o), heads, kvHeads, headDim,
          static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim)))};
}

std::string blockPrefix(int index) {
  return "model.layers." + std::to_string(index) + ".";
}

bool dropDecoderLeftovers(const ConfigFields& config, WeightStore& weights) {
  weights.dropSuffix(".rotary_emb.inv_freq");
  // Asked before the drops below, as the presence of lm_head.weight is part of the answer.
  bool tied = tiedEmbeddings(config, weights.contains("lm_head.weight"));
  if (tied)
    for (const char* name : {"lm_head.weight", "lm_head.scales", "lm_head.biases"})
      weights.drop(name);
  return tied;
}

SwiGluMlp loadSwiGluMlp(WeightStore& w, const std::string& p, const DecoderDims& d) {
  auto gate = w.linear(p + "mlp.gate_proj", d.hidden, d.intermediate, d.mlpBias);
  auto up = w.linear(p + "mlp.up_proj", d.hidden, d.intermediate, d.mlpBias);
  auto down = w.linear(p + "mlp.down_proj", d.intermediate, d.hidden, d.mlpBias);
  return {std::move(gate), std::move(up), std::move(down)};
}

RmsNorm loadRmsNorm(WeightStore& weights, const std::string& name, int size,
                    float eps) {
  return RmsNorm{weights.tensor(name, {size}), eps};
}

}  // namespace velto::runtime

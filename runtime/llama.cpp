// Llama (2, 3.x) and Mistral's dense models: pre-norm decoder blocks with
// grouped-query attention, rotary positions and a SwiGLU feed-forward.

#include <algorithm>
#include <cmath>

#include "runtime/architectures.h"
#include "runtime/decoder.h"

namespace velto::runtime {
namespace {

struct LlamaConfig {
  int hidden, layers, intermediate, heads, kvHeads, headDim, vocab;
  float eps;
  bool attentionBias, mlpBias;
  Json raw;

  static LlamaConfig decode(const Json& json) {
    ConfigFields f(json);
    LlamaConfig c;
    c.hidden = f.dimension("hidden_size");
    c.layers = f.dimension("num_hidden_layers");
    c.intermediate = f.dimension("intermediate_size");
    c.heads = f.dimension("num_attention_heads");
    c.kvHeads = f.dimension("num_key_value_heads", c.heads);
    c.vocab = f.dimension("vocab_size");
    c.eps = static_cast<float>(f.number("rms_norm_eps", 1e-6));
    c.attentionBias = f.boolean("attention_bias", false);
    c.mlpBias = f.boolean("mlp_bias", false);
    if (c.heads % c.kvHeads != 0)
      throw std::invalid_argument("num_attention_heads (" + std::to_string(c.heads) +
                                  ") must be a positive multiple of num_key_value_heads (" +
                                  std::to_string(c.kvHeads) + ")");
    c.headDim = f.dimension("head_dim", std::max(1, c.hidden / c.heads));
    if (c.headDim % 2 != 0)
      throw std::invalid_argument("head_dim must be even, found " + std::to_string(c.headDim));
    if (static_cast<long long>(c.heads) * c.headDim > (1 << 24))
      throw std::invalid_argument("num_attention_heads x head_dim exceeds 16777216");
    c.raw = json;
    return c;
  }
};

struct LlamaAttention {
  LinearSlot q, k, v, o;
  int heads, kvHeads, headDim;
  float scale;

  mx::array operator()(const mx::array& x, const Rope& rope, KVCache* cache,
                       int layer) const {
    int B = x.shape(0), L = x.shape(1);
    auto split = [&](const mx::array& y, int n) {
      return mx::transpose(mx::reshape(y, {B, L, n, headDim}), {0, 2, 1, 3});
    };
    auto queries = split((*q)(x), heads);
    auto keys = split((*k)(x), kvHeads);
    auto values = split((*v)(x), kvHeads);
    int offset = cache ? cache->offset(layer) : 0;
    queries = rope(queries, offset);
    keys = rope(keys, offset);
    auto out = attend(queries, keys, values, scale, cache, layer);
    out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
    return (*o)(out);
  }
};

std::shared_ptr<LanguageModel> buildLlama(const LlamaConfig& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim);
  DecoderDims dims{c.hidden, c.layers, c.intermediate, c.vocab, c.eps, c.mlpBias};
  int qDims = c.heads * c.headDim, kvDims = c.kvHeads * c.headDim;
  return buildPreNormDecoder(fields, w, dims, std::move(rope), [&](const std::string& p) {
    return LlamaAttention{
        w.linear(p + "self_attn.q_proj", c.hidden, qDims, c.attentionBias),
        w.linear(p + "self_attn.k_proj", c.hidden, kvDims, c.attentionBias),
        w.linear(p + "self_attn.v_proj", c.hidden, kvDims, c.attentionBias),
        w.linear(p + "self_attn.o_proj", qDims, c.hidden, c.attentionBias),
        c.heads, c.kvHeads, c.headDim,
        static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))};
  });
}

}  // namespace

ModelBuilder decodeLlama(const Json& json) {
  auto config = LlamaConfig::decode(json);
  Rope::fromConfig(ConfigFields(json), config.headDim);  // validate settings now
  return [config](WeightStore& weights) { return buildLlama(config, weights); };
}

}  // namespace velto::runtime

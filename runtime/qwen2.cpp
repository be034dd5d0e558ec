// Qwen2 (and Qwen2.5): Llama-shaped decoder blocks whose query, key and value
// projections carry biases.

#include <algorithm>
#include <cmath>

#include "runtime/architectures.h"
#include "runtime/decoder.h"

namespace velto::runtime {
namespace {

struct Qwen2Config {
  int hidden, layers, intermediate, heads, kvHeads, headDim, vocab;
  float eps;
  Json raw;

  static Qwen2Config decode(const Json& json) {
    ConfigFields f(json);
    Qwen2Config c;
    c.hidden = f.dimension("hidden_size");
    c.layers = f.dimension("num_hidden_layers");
    c.intermediate = f.dimension("intermediate_size");
    c.heads = f.dimension("num_attention_heads");
    c.kvHeads = f.dimension("num_key_value_heads", c.heads);
    c.vocab = f.dimension("vocab_size");
    c.eps = static_cast<float>(f.number("rms_norm_eps", 1e-6));
    if (c.heads % c.kvHeads != 0)
      throw std::invalid_argument("num_attention_heads (" + std::to_string(c.heads) +
                                  ") must be a positive multiple of num_key_value_heads (" +
                                  std::to_string(c.kvHeads) + ")");
    c.headDim = c.hidden / c.heads;
    if (c.hidden % c.heads != 0 || c.headDim % 2 != 0)
      throw std::invalid_argument(
          "hidden_size must be a multiple of num_attention_heads with an even quotient");
    Rope::fromConfig(f, c.headDim);  // validate the RoPE settings now
    c.raw = json;
    return c;
  }
};

struct Qwen2Attention {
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
    auto out = attend(rope(queries, offset), rope(keys, offset), values, scale,
                      cache, layer);
    out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
    return (*o)(out);
  }
};

std::shared_ptr<LanguageModel> buildQwen2(const Qwen2Config& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim);
  DecoderDims dims{c.hidden, c.layers, c.intermediate, c.vocab, c.eps};
  int qDims = c.heads * c.headDim, kvDims = c.kvHeads * c.headDim;
  return buildPreNormDecoder(fields, w, dims, std::move(rope), [&](const std::string& p) {
    return Qwen2Attention{
        w.linear(p + "self_attn.q_proj", c.hidden, qDims, true),
        w.linear(p + "self_attn.k_proj", c.hidden, kvDims, true),
        w.linear(p + "self_attn.v_proj", c.hidden, kvDims, true),
        w.linear(p + "self_attn.o_proj", qDims, c.hidden, false),
        c.heads, c.kvHeads, c.headDim,
        static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))};
  });
}

}  // namespace

ModelBuilder decodeQwen2(const Json& json) {
  auto config = Qwen2Config::decode(json);
  return [config](WeightStore& weights) { return buildQwen2(config, weights); };
}

}  // namespace velto::runtime

// Qwen2 (and Qwen2.5): Llama-shaped decoder blocks whose query, key and value
// projections carry biases.

#include <algorithm>
#include <cmath>

#include "runtime/architectures.h"
#include "runtime/layers.h"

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

struct Qwen2Mlp {
  LinearSlot gate, up, down;
  mx::array operator()(const mx::array& x) const {
    return (*down)(swiGlu((*gate)(x), (*up)(x)));
  }
};

struct Qwen2Block {
  Qwen2Attention attention;
  Qwen2Mlp mlp;
  RmsNorm inputNorm, postAttentionNorm;
};

class Qwen2Model final : public DecoderModel {
 public:
  Qwen2Model(Embedding embed, RmsNorm norm, LinearSlot lmHead,
             std::vector<Qwen2Block> blocks, Rope rope)
      : DecoderModel(std::move(embed), std::move(norm), std::move(lmHead),
                     static_cast<int>(blocks.size())),
        blocks_(std::move(blocks)), rope_(std::move(rope)) {}

  std::optional<std::vector<AdaptableBlock>> adaptableBlocks() override {
    std::vector<AdaptableBlock> result;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      auto& b = blocks_[i];
      result.push_back({"model.layers." + std::to_string(i),
                        {{"self_attn.q_proj", &b.attention.q},
                         {"self_attn.k_proj", &b.attention.k},
                         {"self_attn.v_proj", &b.attention.v},
                         {"self_attn.o_proj", &b.attention.o},
                         {"mlp.gate_proj", &b.mlp.gate},
                         {"mlp.up_proj", &b.mlp.up},
                         {"mlp.down_proj", &b.mlp.down}}});
    }
    return result;
  }

 protected:
  mx::array block(int index, const mx::array& x, KVCache* cache) override {
    const auto& b = blocks_[index];
    auto h = mx::add(x, b.attention(b.inputNorm(x), rope_, cache, index));
    return mx::add(h, b.mlp(b.postAttentionNorm(h)));
  }

 private:
  std::vector<Qwen2Block> blocks_;
  Rope rope_;
};

std::shared_ptr<LanguageModel> buildQwen2(const Qwen2Config& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim);
  w.dropSuffix(".rotary_emb.inv_freq");
  bool tied = tiedEmbeddings(fields, w.contains("lm_head.weight"));
  if (tied)
    for (const char* name : {"lm_head.weight", "lm_head.scales", "lm_head.biases"})
      w.drop(name);
  auto embed = w.embedding("model.embed_tokens", c.vocab, c.hidden);
  std::vector<Qwen2Block> blocks;
  for (int i = 0; i < c.layers; ++i) {
    auto p = "model.layers." + std::to_string(i) + ".";
    int qDims = c.heads * c.headDim, kvDims = c.kvHeads * c.headDim;
    Qwen2Attention attention{
        w.linear(p + "self_attn.q_proj", c.hidden, qDims, true),
        w.linear(p + "self_attn.k_proj", c.hidden, kvDims, true),
        w.linear(p + "self_attn.v_proj", c.hidden, kvDims, true),
        w.linear(p + "self_attn.o_proj", qDims, c.hidden, false),
        c.heads, c.kvHeads, c.headDim,
        static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))};
    Qwen2Mlp mlp{w.linear(p + "mlp.gate_proj", c.hidden, c.intermediate, false),
                 w.linear(p + "mlp.up_proj", c.hidden, c.intermediate, false),
                 w.linear(p + "mlp.down_proj", c.intermediate, c.hidden, false)};
    blocks.push_back({std::move(attention), std::move(mlp),
                      RmsNorm{w.tensor(p + "input_layernorm.weight", {c.hidden}), c.eps},
                      RmsNorm{w.tensor(p + "post_attention_layernorm.weight", {c.hidden}),
                              c.eps}});
  }
  RmsNorm norm{w.tensor("model.norm.weight", {c.hidden}), c.eps};
  LinearSlot lmHead;
  if (!tied) lmHead = w.linear("lm_head", c.hidden, c.vocab, false);
  return std::make_shared<Qwen2Model>(std::move(embed), std::move(norm),
                                      std::move(lmHead), std::move(blocks),
                                      std::move(rope));
}

}  // namespace

ModelBuilder decodeQwen2(const Json& json) {
  auto config = Qwen2Config::decode(json);
  return [config](WeightStore& weights) { return buildQwen2(config, weights); };
}

}  // namespace velto::runtime

// Qwen3 (dense): Llama-shaped decoder blocks with an explicit head size and
// an RMS norm over each query and key head before the rotary positions.

#include <algorithm>
#include <cmath>

#include "runtime/architectures.h"
#include "runtime/layers.h"

namespace velto::runtime {
namespace {

struct Qwen3Config {
  int hidden, layers, intermediate, heads, kvHeads, headDim, vocab;
  float eps;
  bool attentionBias;
  Json raw;

  static Qwen3Config decode(const Json& json) {
    ConfigFields f(json);
    Qwen3Config c;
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
    c.headDim = f.dimension("head_dim", 128);
    c.attentionBias = f.boolean("attention_bias", false);
    if (c.headDim % 2 != 0)
      throw std::invalid_argument("head_dim must be even, found " + std::to_string(c.headDim));
    if (static_cast<long long>(c.heads) * c.headDim > (1 << 24))
      throw std::invalid_argument("num_attention_heads x head_dim exceeds 16777216");
    Rope::fromConfig(f, c.headDim);  // validate the RoPE settings now
    c.raw = json;
    return c;
  }
};

struct Qwen3Attention {
  LinearSlot q, k, v, o;
  RmsNorm qNorm, kNorm;
  int heads, kvHeads, headDim;
  float scale;

  mx::array operator()(const mx::array& x, const Rope& rope, KVCache* cache,
                       int layer) const {
    int B = x.shape(0), L = x.shape(1);
    auto heads4 = [&](const mx::array& y, int n) {
      return mx::reshape(y, {B, L, n, headDim});
    };
    auto toHeads = [](const mx::array& y) { return mx::transpose(y, {0, 2, 1, 3}); };
    auto queries = toHeads(qNorm(heads4((*q)(x), heads)));
    auto keys = toHeads(kNorm(heads4((*k)(x), kvHeads)));
    auto values = toHeads(heads4((*v)(x), kvHeads));
    int offset = cache ? cache->offset(layer) : 0;
    auto out = attend(rope(queries, offset), rope(keys, offset), values, scale,
                      cache, layer);
    out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
    return (*o)(out);
  }
};

struct Qwen3Mlp {
  LinearSlot gate, up, down;
  mx::array operator()(const mx::array& x) const {
    return (*down)(swiGlu((*gate)(x), (*up)(x)));
  }
};

struct Qwen3Block {
  Qwen3Attention attention;
  Qwen3Mlp mlp;
  RmsNorm inputNorm, postAttentionNorm;
};

class Qwen3Model final : public DecoderModel {
 public:
  Qwen3Model(Embedding embed, RmsNorm norm, LinearSlot lmHead,
             std::vector<Qwen3Block> blocks, Rope rope)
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
  std::vector<Qwen3Block> blocks_;
  Rope rope_;
};

std::shared_ptr<LanguageModel> buildQwen3(const Qwen3Config& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim);
  w.dropSuffix(".rotary_emb.inv_freq");
  bool tied = tiedEmbeddings(fields, w.contains("lm_head.weight"));
  if (tied)
    for (const char* name : {"lm_head.weight", "lm_head.scales", "lm_head.biases"})
      w.drop(name);
  auto embed = w.embedding("model.embed_tokens", c.vocab, c.hidden);
  std::vector<Qwen3Block> blocks;
  for (int i = 0; i < c.layers; ++i) {
    auto p = "model.layers." + std::to_string(i) + ".";
    int qDims = c.heads * c.headDim, kvDims = c.kvHeads * c.headDim;
    Qwen3Attention attention{
        w.linear(p + "self_attn.q_proj", c.hidden, qDims, c.attentionBias),
        w.linear(p + "self_attn.k_proj", c.hidden, kvDims, c.attentionBias),
        w.linear(p + "self_attn.v_proj", c.hidden, kvDims, c.attentionBias),
        w.linear(p + "self_attn.o_proj", qDims, c.hidden, c.attentionBias),
        RmsNorm{w.tensor(p + "self_attn.q_norm.weight", {c.headDim}), c.eps},
        RmsNorm{w.tensor(p + "self_attn.k_norm.weight", {c.headDim}), c.eps},
        c.heads, c.kvHeads, c.headDim,
        static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))};
    Qwen3Mlp mlp{w.linear(p + "mlp.gate_proj", c.hidden, c.intermediate, false),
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
  return std::make_shared<Qwen3Model>(std::move(embed), std::move(norm),
                                      std::move(lmHead), std::move(blocks),
                                      std::move(rope));
}

}  // namespace

ModelBuilder decodeQwen3(const Json& json) {
  auto config = Qwen3Config::decode(json);
  return [config](WeightStore& weights) { return buildQwen3(config, weights); };
}

}  // namespace velto::runtime

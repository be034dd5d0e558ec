// OLMo 2: Llama-shaped projections in a post-norm arrangement. A block feeds
// its input to attention and feed-forward unnormalised and RMS-normalises
// each sublayer's output ("post_attention_layernorm",
// "post_feedforward_layernorm") before the residual sum. Queries and keys get
// an RMS norm over the whole projection (all heads at once) before they are
// split into heads and rotated.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/architectures.h"
#include "runtime/decoder.h"

namespace velto::runtime {
namespace {

// Holds what buildOlmo2 needs once weights are available, including the raw JSON, from which it
// reads the rotary settings a second time.
struct Olmo2Config : DecoderShape {
  int headDim;
  bool attentionBias;
  Json raw;

  static Olmo2Config decode(const Json& json) {
    ConfigFields f(json);
    Olmo2Config c;
    static_cast<DecoderShape&>(c) = readDecoderShape(f);
    // Replaces the value readDecoderShape left, so it must follow that assignment, which would
    // otherwise overwrite it. A rms_norm_eps in the JSON still wins over the default.
    c.eps = static_cast<float>(f.number("rms_norm_eps", 1e-5));  // this family's default
    c.attentionBias = f.boolean("attention_bias", false);
    checkHeadGrouping(c.heads, c.kvHeads);
    c.headDim = f.dimension("head_dim", std::max(1, c.hidden / c.heads));
    checkHeadDim(c.heads, c.headDim);
    Rope::fromConfig(f, c.headDim);  // validate the RoPE settings now
    c.raw = json;
    return c;
  }
};

// Turns B x L x hidden into the same shape again. It holds no history: the pass supplies the
// positions and decides which keys each row sees, so the same code serves fresh, cached and packed
// passes.
struct Olmo2Attention {
  LinearSlot q, k, v, o;
  RmsNorm qNorm, kNorm;  // over heads x head_dim and kv heads x head_dim
  int heads, kvHeads, headDim;
  float scale;

  mx::array operator()(const mx::array& x, const Rope& rope, Pass& pass, int layer) const {
    int B = x.shape(0), L = x.shape(1);
    // Moves the heads ahead of the positions, the layout attend expects. With 32 heads of width
    // 128, a 1 x 5 x 4096 projection becomes 1 x 5 x 32 x 128 and then 1 x 32 x 5 x 128.
    auto split = [&](const mx::array& y, int n) {
      return mx::transpose(mx::reshape(y, {B, L, n, headDim}), {0, 2, 1, 3});
    };
    // The norm has heads * headDim weights, so it must run while the last axis is still the whole
    // projection; after the split that axis is only headDim wide. Values get no norm and, below,
    // no rotation.
    auto queries = split(qNorm((*q)(x)), heads);
    auto keys = split(kNorm((*k)(x)), kvHeads);
    auto values = split((*v)(x), kvHeads);
    auto out = pass.attend(rope(queries, pass, layer), rope(keys, pass, layer), values, scale,
                           layer);
    // The transpose puts each position's heads side by side again before they are merged;
    // reshaping without it would mix values of different positions. The merged width is heads *
    // headDim, which may differ from hidden, and the output projection maps it back.
    out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
    return (*o)(out);
  }
};

struct Olmo2Block {
  Olmo2Attention attention;
  SwiGluMlp mlp;
  RmsNorm postAttentionNorm, postFeedForwardNorm;
};

class Olmo2Model final : public DecoderModel {
 public:
  Olmo2Model(Embedding embed, RmsNorm norm, LinearSlot lmHead, std::vector<Olmo2Block> blocks,
             Rope rope)
      : DecoderModel(std::move(embed), std::move(norm), std::move(lmHead),
                     static_cast<int>(blocks.size())),
        blocks_(std::move(blocks)), rope_(std::move(rope)) {}

  std::optional<std::vector<AdaptableBlock>> adaptableBlocks() override {
    return llamaShapedBlocks(blocks_, "model.layers.");
  }

 protected:
  mx::array block(int index, const mx::array& x, Pass& pass) override {
    const auto& b = blocks_[index];
    // Only the sublayer's output is normalised, so x enters the sum unchanged. The feed-forward
    // then reads h, which already contains the attention result.
    auto h = mx::add(x, b.postAttentionNorm(b.attention(x, rope_, pass, index)));
    return mx::add(h, b.postFeedForwardNorm(b.mlp(h)));
  }

 private:
  std::vector<Olmo2Block> blocks_;
  Rope rope_;
};

std::shared_ptr<LanguageModel> buildOlmo2(const Olmo2Config& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim);
  DecoderDims dims{c.hidden, c.layers, c.intermediate, c.vocab, c.eps};
  // The two widths differ when key-value heads are shared: 40 heads, 8 key-value heads and a head
  // width of 128 give 5120 and 1024.
  int qDims = c.heads * c.headDim, kvDims = c.kvHeads * c.headDim;
  bool tied = dropDecoderLeftovers(fields, w);
  auto embed = w.embedding("model.embed_tokens", c.vocab, c.hidden);
  std::vector<Olmo2Block> blocks;
  for (int i = 0; i < c.layers; ++i) {
    auto p = blockPrefix(i);
    auto q = w.linear(p + "self_attn.q_proj", c.hidden, qDims, c.attentionBias);
    auto k = w.linear(p + "self_attn.k_proj", c.hidden, kvDims, c.attentionBias);
    auto v = w.linear(p + "self_attn.v_proj", c.hidden, kvDims, c.attentionBias);
    auto o = w.linear(p + "self_attn.o_proj", qDims, c.hidden, c.attentionBias);
    auto qNorm = loadRmsNorm(w, p + "self_attn.q_norm.weight", qDims, c.eps);
    auto kNorm = loadRmsNorm(w, p + "self_attn.k_norm.weight", kvDims, c.eps);
    // The fields are filled by position, and the four projections share a type as do the two
    // norms, so a swapped pair would still compile. The last value is the attention scale, 1 /
    // sqrt(headDim), about 0.088 for a width of 128.
    Olmo2Attention attention{std::move(q), std::move(k), std::move(v), std::move(o),
                             std::move(qNorm), std::move(kNorm), c.heads, c.kvHeads, c.headDim,
                             static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))};
    auto mlp = loadSwiGluMlp(w, p, dims);
    auto postAttention = loadRmsNorm(w, p + "post_attention_layernorm.weight", c.hidden, c.eps);
    auto postFeedForward =
        loadRmsNorm(w, p + "post_feedforward_layernorm.weight", c.hidden, c.eps);
    // Both norms have the same type and size, so only their order here keeps the attention norm
    // apart from the feed-forward norm.
    blocks.push_back({std::move(attention), std::move(mlp), std::move(postAttention),
                      std::move(postFeedForward)});
  }
  auto norm = loadRmsNorm(w, "model.norm.weight", c.hidden, c.eps);
  LinearSlot lmHead;
  // With tied embeddings the slot stays empty and lm_head is never requested.
  if (!tied) lmHead = w.linear("lm_head", c.hidden, c.vocab, false);
  return std::make_shared<Olmo2Model>(std::move(embed), std::move(norm), std::move(lmHead),
                                      std::move(blocks), std::move(rope));
}

}  // namespace

ModelBuilder decodeOlmo2(const Json& json) {
  auto config = Olmo2Config::decode(json);
  return [config](WeightStore& weights) { return buildOlmo2(config, weights); };
}

}  // namespace velto::runtime

// Qwen3-MoE (Qwen3-30B-A3B and its kin): Qwen3's attention (an RMS norm over
// each query and key head before the rotary positions) and a sparse
// feed-forward of SwiGLU experts: softmax over the router's logits, the top
// num_experts_per_tok of them, divided by their sum when norm_topk_prob says
// so. Layers listed in mlp_only_layers, and those that decoder_sparse_step
// skips, keep a dense feed-forward of intermediate_size.

#include <cmath>
#include <set>
#include <stdexcept>

#include "runtime/architectures.h"
#include "runtime/moe.h"

namespace velto::runtime {
namespace {

struct Qwen3MoeConfig : DecoderShape {
  int headDim, experts, topK, moeIntermediate, sparseStep;
  bool normTopK, attentionBias;
  std::set<int> denseLayers;
  Json raw;

  // An entry in denseLayers wins over the step. With sparseStep 2, layers 1, 3 and 5 are sparse
  // and 0, 2 and 4 dense; with 1, a layer is dense only when it is listed.
  bool sparse(int layer) const {
    return !denseLayers.count(layer) && (layer + 1) % sparseStep == 0;
  }

  static Qwen3MoeConfig decode(const Json& json) {
    ConfigFields f(json);
    Qwen3MoeConfig c;
    static_cast<DecoderShape&>(c) = readDecoderShape(f);
    checkHeadGrouping(c.heads, c.kvHeads);
    // Without head_dim the hidden size is shared among the heads, as in 2048 / 32 = 64. The
    // division gives 0 when hidden is smaller than heads, which max raises to 1 before
    // checkHeadDim sees it.
    c.headDim = f.dimension("head_dim", std::max(1, c.hidden / c.heads));
    checkHeadDim(c.heads, c.headDim);
    c.attentionBias = f.boolean("attention_bias", false);
    c.experts = f.dimension("num_experts");
    // Takes c.experts as an argument, so num_experts has to be read first.
    c.topK = readTopK(f, "num_experts_per_tok", c.experts, "num_experts");
    c.moeIntermediate = f.dimension("moe_intermediate_size");
    c.sparseStep = f.dimension("decoder_sparse_step", 1);
    c.normTopK = f.boolean("norm_topk_prob", false);
    // Without the field the set stays empty and sparse() goes by the step alone.
    if (const Json* only = f.find("mlp_only_layers")) {
      if (!only->is_array())
        throw std::invalid_argument("field 'mlp_only_layers' must be a list of layer indices, "
                                    "found " + only->dump());
      for (const auto& entry : *only) {
        // The range is tested on the 64-bit value, before the narrowing to int below: 4294967296
        // is refused here instead of turning into layer 0.
        if (!entry.is_number_integer() || entry.get<long long>() < 0 ||
            entry.get<long long>() >= c.layers)
          throw std::invalid_argument("field 'mlp_only_layers' must list layer indices from 0 "
                                      "to " + std::to_string(c.layers - 1) + ", found " +
                                      entry.dump());
        // A layer listed twice is simply kept once.
        c.denseLayers.insert(entry.get<int>());
      }
    }
    Rope::fromConfig(f, c.headDim);  // validate the RoPE settings now
    c.raw = json;
    return c;
  }
};

struct Qwen3MoeAttention {
  LinearSlot q, k, v, o;
  RmsNorm qNorm, kNorm;
  int heads, kvHeads, headDim;
  float scale;

  // Takes and returns {B, L, hidden}. In between, queries are {B, heads, L, headDim} and keys and
  // values {B, kvHeads, L, headDim}, where kvHeads may be smaller than heads.
  mx::array operator()(const mx::array& x, const Rope& rope, Pass& pass, int layer) const {
    int B = x.shape(0), L = x.shape(1);
    auto split = [&](const mx::array& y, int n) { return mx::reshape(y, {B, L, n, headDim}); };
    auto toHeads = [](const mx::array& y) { return mx::transpose(y, {0, 2, 1, 3}); };
    auto queries = toHeads(qNorm(split((*q)(x), heads)));
    auto keys = toHeads(kNorm(split((*k)(x), kvHeads)));
    auto values = toHeads(split((*v)(x), kvHeads));
    auto out = pass.attend(rope(queries, pass, layer), rope(keys, pass, layer), values, scale,
                           layer);
    // The heads of one position must lie side by side before they are joined, hence the transpose
    // first. The result has heads * headDim features, which o maps back to hidden.
    out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
    return (*o)(out);
  }
};

std::shared_ptr<LanguageModel> buildQwen3Moe(const Qwen3MoeConfig& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim);
  bool tied = dropDecoderLeftovers(fields, w);
  auto embed = w.embedding("model.embed_tokens", c.vocab, c.hidden);
  DecoderDims dims{c.hidden, c.layers, c.intermediate, c.vocab, c.eps};
  // With 32 heads, 4 kvHeads and headDim 128, queries have 4096 features, keys and values 512.
  const int qDims = c.heads * c.headDim, kvDims = c.kvHeads * c.headDim;
  const ExpertNames names{"gate_proj", "up_proj", "down_proj"};
  std::vector<MoeBlock<Qwen3MoeAttention>> blocks;
  for (int i = 0; i < c.layers; ++i) {
    auto p = blockPrefix(i);
    // Named steps keep the loading order.
    auto q = w.linear(p + "self_attn.q_proj", c.hidden, qDims, c.attentionBias);
    auto k = w.linear(p + "self_attn.k_proj", c.hidden, kvDims, c.attentionBias);
    auto v = w.linear(p + "self_attn.v_proj", c.hidden, kvDims, c.attentionBias);
    auto o = w.linear(p + "self_attn.o_proj", qDims, c.hidden, c.attentionBias);
    // The norm weights have headDim entries, not qDims: one set is shared by all heads of the
    // layer.
    auto qNorm = loadRmsNorm(w, p + "self_attn.q_norm.weight", c.headDim, c.eps);
    auto kNorm = loadRmsNorm(w, p + "self_attn.k_norm.weight", c.headDim, c.eps);
    // Both feed-forwards start empty, and the branch below fills exactly one of them.
    MoeBlock<Qwen3MoeAttention> block{
        Qwen3MoeAttention{std::move(q), std::move(k), std::move(v), std::move(o),
                          std::move(qNorm), std::move(kNorm), c.heads, c.kvHeads, c.headDim,
                          static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))},
        std::nullopt, std::nullopt,
        loadRmsNorm(w, p + "input_layernorm.weight", c.hidden, c.eps),
        loadRmsNorm(w, p + "post_attention_layernorm.weight", c.hidden, c.eps)};
    if (c.sparse(i)) {
      block.sparse = loadSparseMoe(w, p + "mlp.", c.hidden, c.moeIntermediate, c.experts, names,
                                   c.topK, SparseMoe::Routing::softmaxThenTopK, c.normTopK);
    } else {
      // Given the bare block prefix, unlike loadSparseMoe, which gets it with "mlp." appended. The
      // width comes from dims here and from moeIntermediate for the experts.
      block.dense = loadSwiGluMlp(w, p, dims);
    }
    blocks.push_back(std::move(block));
  }
  auto norm = loadRmsNorm(w, "model.norm.weight", c.hidden, c.eps);
  // Stays an empty slot when tied is set; lm_head is then not asked of the store.
  LinearSlot lmHead;
  if (!tied) lmHead = w.linear("lm_head", c.hidden, c.vocab, false);
  return std::make_shared<MoeDecoder<Qwen3MoeAttention>>(std::move(embed), std::move(norm),
                                                         std::move(lmHead), std::move(blocks),
                                                         std::move(rope), "mlp");
}

}  // namespace

// Decoding runs at once, so a bad configuration fails before weights are needed. The returned
// builder holds its own copy of the config and takes the arrays out of the store it is called
// with.
ModelBuilder decodeQwen3Moe(const Json& json) {
  auto config = Qwen3MoeConfig::decode(json);
  return [config](WeightStore& weights) { return buildQwen3Moe(config, weights); };
}

}  // namespace velto::runtime

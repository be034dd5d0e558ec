#pragma once
// The pre-norm decoder shared by the Llama-shaped families: a block is
// attention and a SwiGLU feed-forward, each behind an RMS norm and a residual
// sum. A family supplies only its attention (and how to load it).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "runtime/layers.h"
#include "runtime/weights.h"

namespace velto::runtime {

// The sizes every Llama-shaped configuration gives, read in this order.
struct DecoderShape {
  int hidden, layers, intermediate, heads, kvHeads, vocab;
  float eps;
};
DecoderShape readDecoderShape(const ConfigFields& fields);

// Refuses a head count that the key-value heads do not divide.
void checkHeadGrouping(int heads, int kvHeads);

// Refuses an odd head dimension (RoPE rotates pairs) and query projections
// wider than 2^24.
void checkHeadDim(int heads, int headDim);

// Grouped-query attention with RoPE on queries and keys, and no other
// per-head transform (Llama, Mistral, Qwen2).
struct GroupedAttention {
  LinearSlot q, k, v, o;
  int heads, kvHeads, headDim;
  float scale;

  mx::array operator()(const mx::array& x, const Rope& rope, Pass& pass, int layer) const;
};

// The q, k, v and o projections of the block under `prefix`; `qkvBias` and
// `oBias` say which of them carry a bias.
GroupedAttention loadGroupedAttention(WeightStore& weights, const std::string& prefix,
                                      int hidden, int heads, int kvHeads, int headDim,
                                      bool qkvBias, bool oBias);

// down(silu(gate(x)) * up(x)).
struct SwiGluMlp {
  LinearSlot gate, up, down;
  mx::array operator()(const mx::array& x) const {
    return (*down)(swiGlu((*gate)(x), (*up)(x)));
  }
};

// The blocks as adapters address them, "<prefix>N" each, with the linear
// layers of a block with q, k, v, o projections and a SwiGLU feed-forward
// (`attention` and `mlp` members): self_attn.{q,k,v,o}_proj, mlp.{gate,up,down}_proj.
template <class Block>
std::vector<AdaptableBlock> llamaShapedBlocks(std::vector<Block>& blocks,
                                              const std::string& prefix) {
  std::vector<AdaptableBlock> result;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto& b = blocks[i];
    result.push_back({prefix + std::to_string(i),
                      {{"self_attn.q_proj", &b.attention.q},
                       {"self_attn.k_proj", &b.attention.k},
                       {"self_attn.v_proj", &b.attention.v},
                       {"self_attn.o_proj", &b.attention.o},
                       {"mlp.gate_proj", &b.mlp.gate},
                       {"mlp.up_proj", &b.mlp.up},
                       {"mlp.down_proj", &b.mlp.down}},
                      {}});
  }
  return result;
}

// One block; `Attention` is called as attention(x, rope, pass, layer) and has
// LinearSlots q, k, v and o.
template <class Attention>
struct DecoderBlock {
  Attention attention;
  SwiGluMlp mlp;
  RmsNorm inputNorm, postAttentionNorm;
};

// The sizes every Llama-shaped family shares.
struct DecoderDims {
  int hidden, layers, intermediate, vocab;
  float eps;
  bool mlpBias = false;
};

// "model.layers.N." for block `index`.
std::string blockPrefix(int index);

// Drops the checkpoint's rotary leftovers and, when the output projection is
// the embedding, its stored lm_head; returns whether it is tied.
bool dropDecoderLeftovers(const ConfigFields& config, WeightStore& weights);

// The feed-forward under `prefix` ("model.layers.N.").
SwiGluMlp loadSwiGluMlp(WeightStore& weights, const std::string& prefix,
                        const DecoderDims& dims);

// The RMS norm whose weight is `name` ("<path>.weight"), of `size` entries.
RmsNorm loadRmsNorm(WeightStore& weights, const std::string& name, int size,
                    float eps);

// The model over `blocks`, with the paths LoRA adapters address.
template <class Attention>
class PreNormDecoder final : public DecoderModel {
 public:
  PreNormDecoder(Embedding embed, RmsNorm norm, LinearSlot lmHead,
                 std::vector<DecoderBlock<Attention>> blocks, Rope rope)
      : DecoderModel(std::move(embed), std::move(norm), std::move(lmHead),
                     static_cast<int>(blocks.size())),
        blocks_(std::move(blocks)), rope_(std::move(rope)) {}

  std::optional<std::vector<AdaptableBlock>> adaptableBlocks() override {
    return llamaShapedBlocks(blocks_, "model.layers.");
  }

 protected:
  mx::array block(int index, const mx::array& x, Pass& pass) override {
    const auto& b = blocks_[index];
    auto h = mx::add(x, b.attention(b.inputNorm(x), rope_, pass, index));
    return mx::add(h, b.mlp(b.postAttentionNorm(h)));
  }

 private:
  std::vector<DecoderBlock<Attention>> blocks_;
  Rope rope_;
};

// Loads the whole model: embedding, per block the attention from
// `loadAttention(prefix)` then the feed-forward and both norms, the final norm
// and the output projection unless tied.
template <class LoadAttention>
std::shared_ptr<LanguageModel> buildPreNormDecoder(const ConfigFields& config,
                                                   WeightStore& w,
                                                   const DecoderDims& d, Rope rope,
                                                   LoadAttention loadAttention) {
  using Attention = decltype(loadAttention(std::string()));
  bool tied = dropDecoderLeftovers(config, w);
  auto embed = w.embedding("model.embed_tokens", d.vocab, d.hidden);
  std::vector<DecoderBlock<Attention>> blocks;
  for (int i = 0; i < d.layers; ++i) {
    auto p = blockPrefix(i);
    // Braced initialisation keeps the loading order: attention, mlp, norms.
    blocks.push_back(DecoderBlock<Attention>{
        loadAttention(p), loadSwiGluMlp(w, p, d),
        loadRmsNorm(w, p + "input_layernorm.weight", d.hidden, d.eps),
        loadRmsNorm(w, p + "post_attention_layernorm.weight", d.hidden, d.eps)});
  }
  auto norm = loadRmsNorm(w, "model.norm.weight", d.hidden, d.eps);
  LinearSlot lmHead;
  if (!tied) lmHead = w.linear("lm_head", d.hidden, d.vocab, false);
  return std::make_shared<PreNormDecoder<Attention>>(
      std::move(embed), std::move(norm), std::move(lmHead), std::move(blocks),
      std::move(rope));
}

}  // namespace velto::runtime

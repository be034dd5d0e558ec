// Mixtral (8x7B, 8x22B): Mistral's grouped-query attention and, in every
// block, a sparse feed-forward of num_local_experts SwiGLU experts (w1 the
// gate, w3 the up and w2 the down projection in the original checkpoints): the
// top num_experts_per_tok router logits, softmax over them.

#include <algorithm>
#include <stdexcept>

#include "runtime/architectures.h"
#include "runtime/moe.h"

namespace velto::runtime {
namespace {

// The raw JSON travels with the decoded fields because buildMixtral reads the rotary and remaining
// settings from it once the weights are there.
struct MixtralConfig : DecoderShape {
  int headDim, experts, topK;
  Json raw;

  static MixtralConfig decode(const Json& json) {
    ConfigFields f(json);
    MixtralConfig c;
    static_cast<DecoderShape&>(c) = readDecoderShape(f);
    checkHeadGrouping(c.heads, c.kvHeads);
    c.headDim = f.dimension("head_dim", std::max(1, c.hidden / c.heads));
    checkHeadDim(c.heads, c.headDim);
    c.experts = f.dimension("num_local_experts");
    // Read after experts, which is its upper bound: with 8 experts, values from 1 to 8 pass.
    c.topK = readTopK(f, "num_experts_per_tok", c.experts, "num_local_experts");
    Rope::fromConfig(f, c.headDim, 1000000.0);  // validate the RoPE settings now
    c.raw = json;
    return c;
  }
};

std::shared_ptr<LanguageModel> buildMixtral(const MixtralConfig& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  // The last argument must equal the one in decode, or the settings checked there would not be the
  // ones used here.
  auto rope = Rope::fromConfig(fields, c.headDim, 1000000.0);
  bool tied = dropDecoderLeftovers(fields, w);
  auto embed = w.embedding("model.embed_tokens", c.vocab, c.hidden);
  // The fields are gate, up, down in that order, hence w3 before w2. Putting the names in numeric
  // order would swap the up and down projections.
  const ExpertNames names{"w1", "w3", "w2"};
  std::vector<MoeBlock<GroupedAttention>> blocks;
  for (int i = 0; i < c.layers; ++i) {
    auto p = blockPrefix(i);
    auto attention = loadGroupedAttention(w, p, c.hidden, c.heads, c.kvHeads, c.headDim,
                                          false, false);
    // The final false leaves the weights undivided: a softmax over only the chosen logits already
    // sums to 1.
    auto sparse = loadSparseMoe(w, p + "block_sparse_moe.", c.hidden, c.intermediate,
                                c.experts, names, c.topK,
                                SparseMoe::Routing::topKThenSoftmax, false);
    // The dense slot stays empty in every block, so MoeDecoder takes its sparse branch throughout,
    // both when running a block and when listing what adapters can reach.
    blocks.push_back(MoeBlock<GroupedAttention>{
        std::move(attention), std::nullopt, std::move(sparse),
        loadRmsNorm(w, p + "input_layernorm.weight", c.hidden, c.eps),
        loadRmsNorm(w, p + "post_attention_layernorm.weight", c.hidden, c.eps)});
  }
  auto norm = loadRmsNorm(w, "model.norm.weight", c.hidden, c.eps);
  LinearSlot lmHead;
  // With tied embeddings the slot stays empty and no lm_head weights are requested.
  if (!tied) lmHead = w.linear("lm_head", c.hidden, c.vocab, false);
  // The last argument prefixes the adapter names, giving for example "block_sparse_moe.gate" for a
  // router.
  return std::make_shared<MoeDecoder<GroupedAttention>>(std::move(embed), std::move(norm),
                                                        std::move(lmHead), std::move(blocks),
                                                        std::move(rope), "block_sparse_moe");
}

}  // namespace

ModelBuilder decodeMixtral(const Json& json) {
  auto config = MixtralConfig::decode(json);
  return [config](WeightStore& weights) { return buildMixtral(config, weights); };
}

}  // namespace velto::runtime

// Mixtral (8x7B, 8x22B): Mistral's grouped-query attention and, in every
// block, a sparse feed-forward of num_local_experts SwiGLU experts (w1 the
// gate, w3 the up and w2 the down projection in the original checkpoints): the
// top num_experts_per_tok router logits, softmax over them.

#include "runtime/families/architectures.h"

namespace velto::runtime {

DecoderDescription describeMixtral(const Json& json) {
  ConfigFields f(json);
  auto d = describeShape(json);
  // The configuration class takes num_experts for the same count.
  const char* expertsKey =
      !f.has("num_local_experts") && f.has("num_experts") ? "num_experts" : "num_local_experts";
  int experts = f.dimension(expertsKey);
  d.feedForward.module = "block_sparse_moe";
  d.feedForward.sparse = SparseDescription{
      experts, readTopK(f, "num_experts_per_tok", experts, expertsKey),
      d.shape.intermediate, ExpertNames{"w1", "w3", "w2"},
      SparseMoe::Routing::topKThenSoftmax};
  d.layers.assign(static_cast<std::size_t>(d.shape.layers), LayerDescription{.sparse = true});
  d.ropes = {Rope::fromConfig(f, d.shape.headDim, 1000000.0)};
  return d;
}

}  // namespace velto::runtime

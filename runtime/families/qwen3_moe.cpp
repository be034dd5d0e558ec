// Qwen3-MoE (Qwen3-30B-A3B and its kin): Qwen3's attention (an RMS norm over
// each query and key head before the rotary positions) and a sparse
// feed-forward of SwiGLU experts: softmax over the router's logits, the top
// num_experts_per_tok of them, divided by their sum when norm_topk_prob says
// so. Layers listed in mlp_only_layers, and those that decoder_sparse_step
// skips, keep a dense feed-forward of intermediate_size.

#include <set>
#include <stdexcept>
#include <string>

#include "runtime/families/architectures.h"

namespace velto::runtime {

DecoderDescription describeQwen3Moe(const Json& json) {
  ConfigFields f(json);
  auto d = describeShape(json);
  readBiases(f, d, /*mlpBias=*/false);
  refuseSlidingWindow(f);
  d.attention.queryKeyNorm = QueryKeyNorm::perHead;
  // transformers 5 writes the expert count as num_local_experts.
  const char* expertsKey =
      !f.has("num_experts") && f.has("num_local_experts") ? "num_local_experts" : "num_experts";
  int experts = f.dimension(expertsKey);
  int topK = readTopK(f, "num_experts_per_tok", experts, expertsKey);
  int moeIntermediate = f.dimension("moe_intermediate_size");
  int sparseStep = f.dimension("decoder_sparse_step", 1);
  bool normTopK = f.boolean("norm_topk_prob", false);
  std::set<int> denseLayers;
  if (const Json* only = f.find("mlp_only_layers")) {
    if (!only->is_array())
      throw std::invalid_argument("field 'mlp_only_layers' must be a list of layer indices, "
                                  "found " + only->dump());
    for (const auto& entry : *only) {
      if (!entry.is_number_integer() || entry.get<long long>() < 0 ||
          entry.get<long long>() >= d.shape.layers)
        throw std::invalid_argument("field 'mlp_only_layers' must list layer indices from 0 "
                                    "to " + std::to_string(d.shape.layers - 1) + ", found " +
                                    entry.dump());
      denseLayers.insert(entry.get<int>());
    }
  }
  d.feedForward.sparse = SparseDescription{experts, topK, moeIntermediate,
                                           ExpertNames{"gate_proj", "up_proj", "down_proj"},
                                           SparseMoe::Routing::softmaxThenTopK, normTopK};
  for (int i = 0; i < d.shape.layers; ++i)
    d.layers.push_back(
        LayerDescription{.sparse = !denseLayers.count(i) && (i + 1) % sparseStep == 0});
  d.ropes = {Rope::fromConfig(f, d.shape.headDim)};
  return d;
}

}  // namespace velto::runtime

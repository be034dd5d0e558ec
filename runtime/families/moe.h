#pragma once
// The sparse mixture-of-experts feed-forward (Qwen3-MoE, Mixtral): a router
// picks the top k of the block's SwiGLU experts for every token, and the
// token's output is their outputs weighted by the router and summed.
//
// Which rows go to which expert depends on the data, so the router's choice is
// evaluated first and read on the host; each expert then runs one product over
// the rows routed to it (on the CPU through our row-independent kernels), and
// the results are gathered back per row. A row sums its k experts in the order
// of their router scores, so its result never depends on the other rows.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "runtime/layers/layers.h"
#include "runtime/weights/weights.h"

namespace velto::runtime {

struct SparseMoe {
  enum class Routing {
    // softmax over every expert's logit, the top k of those probabilities,
    // optionally divided by their sum (Qwen3-MoE's norm_topk_prob)
    softmaxThenTopK,
    // the top k logits, softmax over them (Mixtral)
    topKThenSoftmax,
  };

  LinearSlot router;              // hidden -> experts
  std::vector<SwiGluMlp> experts;
  int topK;
  Routing routing;
  bool normalise = false;         // softmaxThenTopK only

  // x: ... x hidden.
  mx::array operator()(const mx::array& x) const;
  // Whether every product of the layer computes each row independently.
  bool rowIndependent() const;
};

// The layout of a checkpoint's experts under a block's feed-forward prefix.
struct ExpertNames {
  std::string gate, up, down;  // per-expert names ("gate_proj" or "w1", ...)
};

// Loads the router "<prefix>gate" and the experts under `prefix`
// ("model.layers.N.mlp."): stacked along a leading axis as MLX conversions
// write them ("switch_mlp.gate_proj", ...), or one by one as the original
// checkpoints do ("experts.E.<names.gate>", ...).
SparseMoe loadSparseMoe(WeightStore& weights, const std::string& prefix, int hidden,
                        int intermediate, int experts, const ExpertNames& names, int topK,
                        SparseMoe::Routing routing, bool normalise);

// Reads "<key>" as the number of experts each token takes: from 1 to `experts`.
int readTopK(const ConfigFields& fields, const std::string& key, int experts,
             const std::string& expertsKey);

}  // namespace velto::runtime

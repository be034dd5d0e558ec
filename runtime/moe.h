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

#include "runtime/decoder.h"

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

// One block of a mixture-of-experts decoder: attention, then either the
// sparse feed-forward or (in the layers a configuration keeps dense) a plain
// SwiGLU one.
template <class Attention>
struct MoeBlock {
  Attention attention;
  std::optional<SwiGluMlp> dense;
  std::optional<SparseMoe> sparse;
  RmsNorm inputNorm, postAttentionNorm;
};

// The model over such blocks; `feedForward` is the name of the block's
// feed-forward module ("mlp", Mixtral's "block_sparse_moe"). Adapters reach the
// attention, the routers, the dense feed-forwards and (LoRA only) the experts.
template <class Attention>
class MoeDecoder final : public DecoderModel {
 public:
  MoeDecoder(Embedding embed, RmsNorm norm, LinearSlot lmHead,
             std::vector<MoeBlock<Attention>> blocks, Rope rope, std::string feedForward)
      : DecoderModel(std::move(embed), std::move(norm), std::move(lmHead),
                     static_cast<int>(blocks.size())),
        blocks_(std::move(blocks)), rope_(std::move(rope)), feedForward_(std::move(feedForward)) {}

  std::optional<std::vector<AdaptableBlock>> adaptableBlocks() override {
    std::vector<AdaptableBlock> result;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      auto& b = blocks_[i];
      AdaptableBlock block{"model.layers." + std::to_string(i),
                           {{"self_attn.q_proj", &b.attention.q},
                            {"self_attn.k_proj", &b.attention.k},
                            {"self_attn.v_proj", &b.attention.v},
                            {"self_attn.o_proj", &b.attention.o}},
                           {}};
      const std::string f = feedForward_ + ".";
      if (b.sparse) {
        block.linears.push_back({f + "gate", &b.sparse->router});
        ExpertLinears gates{f + "switch_mlp.gate_proj", {}}, ups{f + "switch_mlp.up_proj", {}},
            downs{f + "switch_mlp.down_proj", {}};
        for (auto& expert : b.sparse->experts) {
          gates.slots.push_back(&expert.gate);
          ups.slots.push_back(&expert.up);
          downs.slots.push_back(&expert.down);
        }
        block.experts = {std::move(gates), std::move(ups), std::move(downs)};
      } else {
        block.linears.push_back({f + "gate_proj", &b.dense->gate});
        block.linears.push_back({f + "up_proj", &b.dense->up});
        block.linears.push_back({f + "down_proj", &b.dense->down});
      }
      result.push_back(std::move(block));
    }
    return result;
  }

  bool packs() override {
    if (!DecoderModel::packs()) return false;
    for (const auto& b : blocks_)
      if (b.sparse && !b.sparse->rowIndependent()) return false;
    return true;
  }

 protected:
  mx::array block(int index, const mx::array& x, Pass& pass) override {
    const auto& b = blocks_[index];
    auto h = mx::add(x, b.attention(b.inputNorm(x), rope_, pass, index));
    auto normed = b.postAttentionNorm(h);
    return mx::add(h, b.sparse ? (*b.sparse)(normed) : (*b.dense)(normed));
  }

 private:
  std::vector<MoeBlock<Attention>> blocks_;
  Rope rope_;
  std::string feedForward_;
};

}  // namespace velto::runtime

/*
 * Swaps a model's linear layers for adapted ones that wrap them, and swaps them back. Applying
 * first picks the target slots, single linears and the grouped linears of experts separately, then
 * checks each adapter tensor against the names and shapes those slots allow. It next builds the
 * replacement layers on the side, and only then writes them into the slots. Removal needs no
 * record of what was applied: it walks the model's slots and unwraps the adapted layers it finds,
 * since each keeps the base it replaced.
 */
#include "runtime/adapters/adapter.h"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "runtime/adapters/lora.h"

namespace velto::runtime {

namespace {

// Formats a shape for error messages: {4096, 16} becomes "[4096, 16]", and a scalar's empty shape
// "[]".
std::string shapeText(const mx::Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// False for an empty slot and for an adapted layer, which derives from LinearLayer but from
// neither of these two classes. The checks against adapting twice rest on that.
bool isBaseLinear(const LinearSlot& slot) {
  return dynamic_cast<const Linear*>(slot.get()) ||
         dynamic_cast<const QuantizedLinear*>(slot.get());
}

struct Candidate {
  std::string path;  // from the model's root
  // Points at the model's own slot, so assigning through it replaces the layer in the model.
  LinearSlot* slot;
};

// The slots the adapter adapts: the matching linears of the last numLayers blocks.
std::vector<Candidate> select(const Adapter& adapter, std::vector<AdaptableBlock>& blocks) {
  std::set<std::string> keys;
  // Absent keys and an empty list differ: absent means every base linear path found in any block,
  // while an empty list selects nothing.
  if (adapter.keys) {
    keys.insert(adapter.keys->begin(), adapter.keys->end());
  } else {
    for (const auto& block : blocks) {
      for (const auto& linear : block.linears) {
        if (isBaseLinear(*linear.slot)) keys.insert(linear.path);
      }
    }
  }
  // Clamped to 0..blocks.size(), so the unsigned subtraction below cannot wrap. With 32 blocks,
  // numLayers 16 starts the loop at block 16; numLayers 40 gives 32 and starts at block 0.
  const auto count = static_cast<size_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(adapter.numLayers, 0),
                             static_cast<std::int64_t>(blocks.size())));
  std::vector<Candidate> candidates;
  for (size_t i = blocks.size() - count; i < blocks.size(); ++i) {
    for (auto& linear : blocks[i].linears) {
      if (keys.count(linear.path)) {
        candidates.push_back({blocks[i].path + "." + linear.path, linear.slot});
      }
    }
  }
  return candidates;
}

// The same layer of every expert of a mixture, adapted as one.
struct ExpertCandidate {
  std::string path;  // from the model's root
  const ExpertLinears* layers;
};

// The expert layers the adapter adapts: those of the last numLayers blocks
// that the keys name (all when there are no keys, as for the other layers).
std::vector<ExpertCandidate> selectExperts(const Adapter& adapter,
                                           const std::vector<AdaptableBlock>& blocks) {
  const auto count = static_cast<size_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(adapter.numLayers, 0),
                             static_cast<std::int64_t>(blocks.size())));
  std::vector<ExpertCandidate> candidates;
  for (size_t i = blocks.size() - count; i < blocks.size(); ++i) {
    for (const auto& expert : blocks[i].experts) {
      // Keys are compared with the block-relative path, while the candidate stores the full path,
      // which is how the weights are named.
      if (!adapter.keys || std::find(adapter.keys->begin(), adapter.keys->end(), expert.path) !=
                               adapter.keys->end())
        candidates.push_back({blocks[i].path + "." + expert.path, &expert});
    }
  }
  return candidates;
}

// Expert `e`'s matrix of a tensor stacked along a leading expert axis.
mx::array expertMatrix(const mx::array& stacked, int e) {
  // The slice keeps a leading axis of length 1, which the reshape drops: from {8, 16, 4096},
  // expert 3 is rows 3 to 4 of the first axis, {1, 16, 4096}, and then {16, 4096}.
  auto shape = stacked.shape();
  return mx::reshape(mx::slice(stacked, {e, 0, 0}, {e + 1, shape[1], shape[2]}),
                     {shape[1], shape[2]});
}

// Looks only at the part after the last dot, or at the whole name if it has none. It serves to
// choose the clearer error message; a tensor it does not recognise is still refused.
bool namesBaseParameter(const std::string& name) {
  auto dot = name.rfind('.');
  auto last = dot == std::string::npos ? name : name.substr(dot + 1);
  return last == "weight" || last == "bias" || last == "scales" || last == "biases";
}

std::shared_ptr<AdaptedLinear> adapt(const Adapter& adapter, const Candidate& candidate,
                                     const std::map<std::string, mx::array>& weights) {
  // The new layer gets its own copy of this slot handle, so the base layer stays alive once the
  // slot is overwritten.
  const LinearSlot& base = *candidate.slot;
  const int rank = static_cast<int>(adapter.rank);
  auto tensor = [&](const char* name) -> std::optional<mx::array> {
    auto it = weights.find(candidate.path + "." + name);
    if (it == weights.end()) return std::nullopt;
    return it->second;
  };
  // An adapter may omit tensors; the missing ones take their initial values. Without lora_b the
  // low-rank term is zero, because that matrix starts as zeros, whatever lora_a holds.
  auto a = tensor("lora_a");
  auto b = tensor("lora_b");
  mx::array loraA = a ? *a : AdaptedLinear::initialLoraA(base->inputDims(), rank);
  mx::array loraB = b ? *b : AdaptedLinear::initialLoraB(rank, base->outputDims());
  if (adapter.fineTuneType == FineTuneType::lora) {
    return std::make_shared<LoRALinear>(base, adapter.scale, loraA, loraB);
  }
  auto m = tensor("m");
  return std::make_shared<DoRALinear>(base, adapter.scale, loraA, loraB,
                                      m ? *m : DoRALinear::initialMagnitude(*base));
}

// For a base with 4096 inputs and 1024 outputs at rank 8, lora_a is {4096, 8}, lora_b {8, 1024}
// and m {1024}. The stacked expert tensors have their last two axes the other way round.
mx::Shape expectedShape(const std::string& parameter, const LinearLayer& base, int rank) {
  if (parameter == "lora_a") return {base.inputDims(), rank};
  if (parameter == "lora_b") return {rank, base.outputDims()};
  return {base.outputDims()};
}

}  // namespace

void applyAdapter(const Adapter& adapter, LanguageModel& model) {
  auto blocks = model.adaptableBlocks();
  if (!blocks) {
    throw std::invalid_argument("[adapter] this model's architecture does not support adapters");
  }
  // Must come before the casts of rank to int further down, which would otherwise cut off a larger
  // value.
  if (adapter.rank <= 0 || adapter.rank > INT32_MAX) {
    throw std::invalid_argument("[adapter] rank " + std::to_string(adapter.rank) +
                                " is not a positive rank");
  }
  auto candidates = select(adapter, *blocks);
  // A mixture's experts take LoRA, each expert its own pair of the stacked
  // tensors (lora_a experts x rank x input, lora_b experts x output x rank).
  auto experts = selectExperts(adapter, *blocks);
  // Both refusals come before any tensor is examined. A DoRA adapter without keys is therefore
  // refused too if one of its selected blocks has experts.
  for (const auto& expert : experts) {
    if (adapter.fineTuneType == FineTuneType::dora) {
      throw std::invalid_argument("[adapter] layer '" + expert.path +
                                  "' holds the experts of a mixture, which only LoRA "
                                  "adapters are supported on, not DoRA");
    }
    for (const auto* slot : expert.layers->slots) {
      if (!isBaseLinear(*slot)) {
        throw std::logic_error("[adapter] layer '" + expert.path +
                               "' is already adapted; remove the applied adapter first");
      }
    }
  }
  // Wrapping an adapted layer again would fail in AdaptedLinear's constructor, which takes only
  // plain or quantized linears; checking here gives an error that names the layer.
  for (const auto& candidate : candidates) {
    if (!isBaseLinear(*candidate.slot)) {
      throw std::logic_error("[adapter] layer '" + candidate.path +
                             "' is already adapted; remove the applied adapter first");
    }
  }

  // Every tensor must name a parameter of an adapted layer, with its shape;
  // all are checked before any slot changes.
  const std::vector<std::string> names =
      adapter.fineTuneType == FineTuneType::dora
          ? std::vector<std::string>{"lora_a", "lora_b", "m"}
          : std::vector<std::string>{"lora_a", "lora_b"};
  // Maps each allowed tensor name to its layer and parameter. The values point into `candidates`,
  // so that vector must not grow or be reordered from here on; `stacked` below relies on `experts`
  // in the same way.
  std::unordered_map<std::string, std::pair<const Candidate*, std::string>> parameters;
  for (const auto& candidate : candidates) {
    for (const auto& name : names) {
      parameters.emplace(candidate.path + "." + name, std::make_pair(&candidate, name));
    }
  }
  std::unordered_map<std::string, std::pair<const ExpertCandidate*, std::string>> stacked;
  for (const auto& expert : experts) {
    for (const char* name : {"lora_a", "lora_b"})
      stacked.emplace(expert.path + "." + name, std::make_pair(&expert, std::string(name)));
  }
  for (const auto& [name, tensor] : adapter.weights) {
    if (auto ex = stacked.find(name); ex != stacked.end()) {
      if (!mx::issubdtype(tensor.dtype(), mx::floating)) {
        throw std::invalid_argument("[adapter] tensor '" + name +
                                    "' has a non-floating-point element type, expected a "
                                    "floating-point type");
      }
      // The first expert's widths stand for the whole group, so the list must not be empty and the
      // experts must share their dimensions. With 8 experts, rank 16, 4096 inputs and 1024
      // outputs, lora_a must be {8, 16, 4096} and lora_b {8, 1024, 16}.
      const auto& slots = ex->second.first->layers->slots;
      const auto& layer = **slots.front();
      const int count = static_cast<int>(slots.size()), rank = static_cast<int>(adapter.rank);
      mx::Shape expected = ex->second.second == "lora_a"
                               ? mx::Shape{count, rank, layer.inputDims()}
                               : mx::Shape{count, layer.outputDims(), rank};
      if (tensor.shape() != expected) {
        throw std::invalid_argument("[adapter] tensor '" + name + "' has shape " +
                                    shapeText(tensor.shape()) + ", expected " +
                                    shapeText(expected));
      }
      continue;
    }
    auto it = parameters.find(name);
    if (it == parameters.end()) {
      if (namesBaseParameter(name)) {
        throw std::invalid_argument("[adapter] tensor '" + name +
                                    "' names a base parameter; an adapter may not change "
                                    "the model's own weights");
      }
      throw std::invalid_argument("[adapter] tensor '" + name +
                                  "' names no parameter of an adapted layer");
    }
    if (!mx::issubdtype(tensor.dtype(), mx::floating)) {
      throw std::invalid_argument("[adapter] tensor '" + name +
                                  "' has a non-floating-point element type, expected a "
                                  "floating-point type");
    }
    const auto& [candidate, parameter] = it->second;
    auto expected = expectedShape(parameter, **candidate->slot, static_cast<int>(adapter.rank));
    if (tensor.shape() != expected) {
      throw std::invalid_argument("[adapter] tensor '" + name + "' has shape " +
                                  shapeText(tensor.shape()) + ", expected " +
                                  shapeText(expected));
    }
  }

  // Construction allocates and may throw, so the finished layers wait here while the model is
  // still unchanged.
  std::vector<std::shared_ptr<AdaptedLinear>> adapted;
  adapted.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    adapted.push_back(adapt(adapter, candidate, adapter.weights));
  }
  std::vector<std::pair<LinearSlot*, std::shared_ptr<AdaptedLinear>>> adaptedExperts;
  const int rank = static_cast<int>(adapter.rank);
  for (const auto& expert : experts) {
    auto tensor = [&](const char* name) -> std::optional<mx::array> {
      auto it = adapter.weights.find(expert.path + "." + name);
      if (it == adapter.weights.end()) return std::nullopt;
      return it->second;
    };
    auto a = tensor("lora_a");
    auto b = tensor("lora_b");
    const auto& slots = expert.layers->slots;
    for (size_t e = 0; e < slots.size(); ++e) {
      const LinearSlot& base = *slots[e];
      const int index = static_cast<int>(e);
      // The stacked file layout is rank by input and output by rank, but AdaptedLinear multiplies
      // x by lora_a and then lora_b, so it needs input by rank and rank by output. Hence both
      // transposes: {16, 4096} becomes {4096, 16}.
      mx::array loraA = a ? mx::transpose(expertMatrix(*a, index))
                          : AdaptedLinear::initialLoraA(base->inputDims(), rank);
      mx::array loraB = b ? mx::transpose(expertMatrix(*b, index))
                          : AdaptedLinear::initialLoraB(rank, base->outputDims());
      adaptedExperts.emplace_back(slots[e],
                                  std::make_shared<LoRALinear>(base, adapter.scale, loraA, loraB));
    }
  }
  // Nothing below throws: the model changes all at once or not at all.
  for (size_t i = 0; i < candidates.size(); ++i) *candidates[i].slot = adapted[i];
  for (auto& [slot, layer] : adaptedExperts) *slot = layer;
}

void removeAdapter(const Adapter&, LanguageModel& model) noexcept {
  // Every adapted slot gets its original base object back, whichever adapter
  // put it there, so no adapted layer can outlive its call.
  try {
    auto blocks = model.adaptableBlocks();
    if (!blocks) return;
    for (auto& block : *blocks) {
      for (auto& linear : block.linears) {
        // One unwrapping is enough, because an adapted layer's base is never itself adapted. Slots
        // holding a base layer fail the cast and are left alone, so removing twice does no harm.
        if (auto* layer = dynamic_cast<const AdaptedLinear*>(linear.slot->get())) {
          // base() returns a reference into the adapted layer, which the assignment may destroy,
          // so the handle is copied out first.
          LinearSlot base = layer->base();
          *linear.slot = std::move(base);
        }
      }
      for (auto& expert : block.experts) {
        for (auto* slot : expert.slots) {
          if (auto* layer = dynamic_cast<const AdaptedLinear*>(slot->get())) {
            LinearSlot base = layer->base();
            *slot = std::move(base);
          }
        }
      }
    }
  } catch (...) {
    // Listing the blocks allocates; there is nothing sensible to report from
    // a function that callers rely on not to throw.
  }
}

}  // namespace velto::runtime

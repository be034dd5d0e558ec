#pragma once
// Low-rank adapters (LoRA / DoRA) on a language model: the adapter as read from
// its directory, and applying it to / removing it from the model's linear
// layers. Both run on the model thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/container.h"

namespace velto::runtime {

enum class FineTuneType { lora, dora };

struct Adapter {
  FineTuneType fineTuneType = FineTuneType::lora;
  std::int64_t numLayers = 0;  // adapted blocks, counted from the last; >= 0
  std::int64_t rank = 0;
  float scale = 0.0f;
  float dropout = 0.0f;  // training only; inference never drops
  std::optional<std::vector<std::string>> keys;  // block-relative linear paths
  // Weight tensors by dotted path from the model's root
  // ("model.layers.3.self_attn.q_proj.lora_a").
  std::map<std::string, mx::array> weights;
};

// Replaces the selected linear layers of `model` by adapted layers and loads
// the adapter's tensors into them; on any error the model is left as it was.
void applyAdapter(const Adapter& adapter, LanguageModel& model);

// Puts the original base layers back into every slot the adapter selects; the
// model then computes exactly what it computed before applying. Never throws.
void removeAdapter(const Adapter& adapter, LanguageModel& model) noexcept;

// Applies an adapter on construction and removes it on destruction, so that
// every exit path after a successful application restores the base model.
class AppliedAdapter {
 public:
  AppliedAdapter(const Adapter& adapter, LanguageModel& model)
      : adapter_(adapter), model_(model) {
    applyAdapter(adapter_, model_);
  }
  // The adapter must outlive the guard (it is read again on removal).
  AppliedAdapter(Adapter&&, LanguageModel&) = delete;
  ~AppliedAdapter() { removeAdapter(adapter_, model_); }
  AppliedAdapter(const AppliedAdapter&) = delete;
  AppliedAdapter& operator=(const AppliedAdapter&) = delete;

 private:
  const Adapter& adapter_;
  LanguageModel& model_;
};

}  // namespace velto::runtime

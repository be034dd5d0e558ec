// Gemma 4 on the CPU offers packed passes: the per-layer inputs, the keys and
// values the last layers take from earlier ones, the global layers' wider
// heads with their partial rotation and values that are their keys keep every
// row independent of the rest of the pass, so packed scores (chats sharing a
// prefix longer than the window, a chat longer than a pass) have the bits of
// one pass per chat on every instruction-set variant.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "runtime/cpu/isa.h"
#include "scoring_fixtures.h"

namespace velto::runtime::testing {
namespace {

constexpr int kGlobalHeadDim = 16, kPerLayer = 32, kGemma4Layers = 4, kShared = 2;

struct Variant {
  const char* name;
  bool multimodal, keysAsValues;
};

// Four layers (sliding, full, sliding, full), the last two sharing the keys of
// the first two, in `kind` ("float32", "bfloat16" or "q4").
fs::path writeGemma4Model(const Variant& variant, const std::string& kind) {
  Weights w;
  RandomNormal normal{17};
  auto around = [&](int n, float factor) {
    return mx::multiply(mx::add(mx::ones({n}), normal({n}, 0.1f)), mx::array(factor));
  };
  const std::string root = variant.multimodal ? "model.language_model." : "model.";
  auto lin = [&](const std::string& name, int out, int in) {
    w.insert({root + name + ".weight", normal({out, in}, 1.0f / std::sqrt(float(in)))});
  };
  w.insert({root + "embed_tokens.weight", normal({kVocab, kHidden}, 1.0f)});
  w.insert({root + "embed_tokens_per_layer.weight", normal({kVocab, kGemma4Layers * kPerLayer}, 1.0f)});
  lin("per_layer_model_projection", kGemma4Layers * kPerLayer, kHidden);
  w.insert({root + "per_layer_projection_norm.weight", around(kPerLayer, 1.0f)});
  for (int i = 0; i < kGemma4Layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    const bool full = i % 2 == 1, shared = i >= kGemma4Layers - kShared;
    const int headDim = full ? kGlobalHeadDim : kHeadDim;
    const int kvHeads = variant.keysAsValues && full ? 1 : kKvHeads;
    const int intermediate = shared ? 2 * kIntermediate : kIntermediate;
    for (const char* norm : {"input_layernorm", "post_attention_layernorm",
                             "pre_feedforward_layernorm", "post_feedforward_layernorm",
                             "post_per_layer_input_norm"})
      w.insert({root + p + norm + ".weight", around(kHidden, 1.0f)});
    lin(p + "self_attn.q_proj", kHeads * headDim, kHidden);
    // Unscaled logits: norms near head_dim^-1/4 keep them moderate.
    const float qk = std::pow(static_cast<float>(headDim), -0.25f);
    w.insert({root + p + "self_attn.q_norm.weight", around(headDim, qk)});
    if (!shared) {
      lin(p + "self_attn.k_proj", kvHeads * headDim, kHidden);
      if (!(variant.keysAsValues && full)) lin(p + "self_attn.v_proj", kvHeads * headDim, kHidden);
      w.insert({root + p + "self_attn.k_norm.weight", around(headDim, qk)});
    }
    lin(p + "self_attn.o_proj", kHidden, kHeads * headDim);
    lin(p + "mlp.gate_proj", intermediate, kHidden);
    lin(p + "mlp.up_proj", intermediate, kHidden);
    lin(p + "mlp.down_proj", kHidden, intermediate);
    lin(p + "per_layer_input_gate", kPerLayer, kHidden);
    lin(p + "per_layer_projection", kHidden, kPerLayer);
    w.insert({root + p + "layer_scalar", around(1, 1.0f)});
  }
  w.insert({root + "norm.weight", around(kHidden, 1.0f)});
  const std::string extra = convertWeights(w, kind, /*quantizeEmbedding=*/true);
  if (variant.multimodal) w.insert({"model.vision_tower.encoder.norm.weight", mx::ones({4})});
  const std::string text =
      "model_type: 'gemma4_text', hidden_size: " + std::to_string(kHidden) +
      ", intermediate_size: " + std::to_string(kIntermediate) +
      ", num_hidden_layers: " + std::to_string(kGemma4Layers) +
      ", num_attention_heads: " + std::to_string(kHeads) +
      ", num_key_value_heads: " + std::to_string(kKvHeads) +
      ", head_dim: " + std::to_string(kHeadDim) +
      ", global_head_dim: " + std::to_string(kGlobalHeadDim) +
      ", vocab_size: " + std::to_string(kVocab) +
      ", vocab_size_per_layer_input: " + std::to_string(kVocab) +
      ", hidden_size_per_layer_input: " + std::to_string(kPerLayer) +
      ", sliding_window: 8, layer_types: ['sliding_attention', 'full_attention', "
      "'sliding_attention', 'full_attention'], num_kv_shared_layers: " + std::to_string(kShared) +
      ", use_double_wide_mlp: true, final_logit_softcapping: 3.0, attention_k_eq_v: " +
      (variant.keysAsValues ? "true, num_global_key_value_heads: 1" : "false") +
      ", tie_word_embeddings: true,\n";
  const std::string config = variant.multimodal
                                 ? "{model_type: 'gemma4', eos_token_id: 2, " + extra +
                                       "text_config: {" + text + "}}"
                                 : "{" + text + "eos_token_id: 2, " + extra + "}";
  return writeModelDirectory(config, w);
}

TEST(Gemma4Scoring, PackedPassesGiveThePerChatScoresBitForBit) {
  const Variant variants[] = {{"gemma4_text", false, false},
                              {"gemma4_text, values as keys", false, true},
                              {"gemma4", true, false}};
  ModelThread thread;
  const auto native = cpu::activeIsa();
  for (const auto& variant : variants) {
    for (std::string kind : {"float32", "bfloat16", "q4"}) {
      auto dir = writeGemma4Model(variant, kind);
      for (auto isa : cpu::kAllIsas) {
        if (!cpu::isaSupported(isa)) continue;
        // One variant of the kernels but for the plain float32 model.
        if (isa != native && (kind != "float32" || variant.multimodal || kSanitized)) continue;
        SCOPED_TRACE(std::string(variant.name) + " " + kind + " " + cpu::isaName(isa));
        cpu::IsaOverride use(isa);
        expectFamilyPacks(thread, dir);
      }
      fs::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace velto::runtime::testing

// Gemma 2 and Gemma 3 (text, and the text part of the multimodal checkpoints):
// decoder blocks with a norm before and after both the attention and the
// feed-forward, Gemma's RMS norm (weights stored as offsets from 1), a GELU
// (tanh) gated feed-forward, embeddings scaled by sqrt(hidden_size), queries
// scaled by query_pre_attn_scalar^-0.5 and sliding-window attention on the
// local layers. Gemma 2 caps the attention logits and the final logits with
// tanh and slides on even layers; Gemma 3 normalises each query and key head,
// gives its local layers a RoPE base of their own and makes every
// sliding_window_pattern-th layer global (or follows "layer_types"). The
// output projection is the embedding.

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/families/architectures.h"

namespace velto::runtime {
namespace {

enum class Family { gemma2, gemma3 };

struct GemmaConfig {
  DecoderShape shape;
  Family family;
  bool multimodal;
  float queryScale;
  float attentionCap, finalCap;  // 0: none
  int window;
  std::vector<bool> sliding;  // per layer
  Json text;                  // the text model's settings
  std::string where;          // "text_config" in a multimodal checkpoint

  static GemmaConfig decode(const Json& json, Family family, bool multimodal);
};

// A soft cap: a positive number, null (or 0) for none, `fallback` when absent.
float softCap(const Json& object, const ConfigFields& f, const std::string& key,
              const std::string& field, double fallback) {
  if (object.contains(key) && object.at(key).is_null()) return 0.0f;
  double cap = f.number(key, fallback);
  if (!(cap >= 0.0) || !std::isfinite(cap))
    throw std::invalid_argument(field + " must be a positive number or null, found " +
                                f.find(key)->dump());
  return static_cast<float>(cap);
}

// The global and the local layers' rotations: one for both in Gemma 2; Gemma
// 3's by layer type, its local base rope_local_base_freq in the older
// configurations.
LayerTypeRopes ropesOf(const GemmaConfig& c) {
  ConfigFields f(c.text, c.where);
  if (c.family == Family::gemma2) {
    auto rope = Rope::fromConfig(f, c.shape.headDim, 10000.0);
    return {rope, rope};
  }
  return readLayerTypeRopes(f, c.shape.headDim, f.number("rope_theta", 1000000.0),
                            f.number("rope_local_base_freq", 10000.0));
}

GemmaConfig GemmaConfig::decode(const Json& json, Family family, bool multimodal) {
  GemmaConfig c;
  c.family = family;
  c.multimodal = multimodal;
  c.text = json;
  std::string& where = c.where;
  if (multimodal) {
    ConfigFields top(json);
    const Json* text = top.find("text_config");
    if (!text) throw std::invalid_argument("field 'text_config' is missing");
    if (!text->is_object())
      throw std::invalid_argument("field 'text_config' must be an object, found " + text->dump());
    c.text = *text;
    where = "text_config";
  }
  ConfigFields f(c.text, where);
  auto field = [&](const std::string& key) { return f.name(key); };
  // The published configuration classes' defaults where a checkpoint may leave
  // a setting out (Gemma 3's multimodal configurations often do).
  const bool gemma3 = family == Family::gemma3;
  c.shape = readDecoderShape(f, {.headDim = ShapeRules::HeadDim::readOrFixed,
                                 .fixedHeadDim = 256,
                                 .heads = 8,
                                 .kvHeads = 4,
                                 .vocab = gemma3 ? 262208 : 256000});
  double scalar = f.number("query_pre_attn_scalar", 256.0);
  if (!(scalar > 0.0) || !std::isfinite(scalar))
    throw std::invalid_argument(field("query_pre_attn_scalar") + " must be positive, found " +
                                std::to_string(scalar));
  c.queryScale = static_cast<float>(1.0 / std::sqrt(scalar));
  c.attentionCap = softCap(c.text, f, "attn_logit_softcapping", field("attn_logit_softcapping"),
                           gemma3 ? 0.0 : 50.0);
  c.finalCap = softCap(c.text, f, "final_logit_softcapping", field("final_logit_softcapping"),
                       gemma3 ? 0.0 : 30.0);
  // Gemma's embedding models attend both ways; this runtime's models are causal.
  if (f.boolean("use_bidirectional_attention", false))
    throw std::invalid_argument(field("use_bidirectional_attention") +
                                ": bidirectional attention is not supported");
  c.window = f.integer("sliding_window", 4096);
  if (c.window < 1)
    throw std::invalid_argument(field("sliding_window") + " must be positive, found " +
                                std::to_string(c.window));

  // Which layers slide: "layer_types" when given, else Gemma 2's even layers or
  // all but every sliding_window_pattern-th layer of Gemma 3.
  int pattern = gemma3 && !f.has("layer_types") ? f.dimension("sliding_window_pattern", 6) : 2;
  c.sliding = readSlidingLayers(f, c.shape.layers, [&](int i) {
    return gemma3 ? (i + 1) % pattern != 0 : i % 2 == 0;
  });
  // Validate the RoPE settings now.
  ropesOf(c);
  return c;
}

// Four norms a block with weights as offsets from 1, a GELU-gated
// feed-forward, the embedding scaled by sqrt(hidden_size), soft caps, and the
// local layers' window (and, in Gemma 3, their RoPE base).
DecoderDescription describe(const GemmaConfig& c) {
  const bool gemma3 = c.family == Family::gemma3;
  DecoderDescription d;
  d.config = c.text;
  // The vision tower and its projector of a multimodal checkpoint are not ours.
  if (c.multimodal) multimodalLayout(d);
  d.shape = c.shape;
  d.norms = {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
             "post_feedforward_layernorm"};
  d.normWeight = NormWeight::offsetFromOne;
  d.attention.scale = c.queryScale;
  d.attention.softCap = c.attentionCap;
  if (gemma3) d.attention.queryKeyNorm = QueryKeyNorm::perHead;
  d.feedForward.activation = Activation::geluTanh;
  auto ropes = ropesOf(c);
  d.ropes = {std::move(ropes.full), std::move(ropes.sliding)};
  for (bool sliding : c.sliding)
    d.layers.push_back(LayerDescription{
        .window = sliding ? c.window : 0, .rope = gemma3 && sliding ? 1 : 0});
  // The embedding's rows enter the first block scaled by sqrt(hidden_size),
  // the factor in the activations' element type (Gemma 3 rounds it to
  // bfloat16 first, as its checkpoints were trained).
  d.embeddingScale =
      EmbeddingScale{static_cast<float>(std::sqrt(static_cast<double>(c.shape.hidden))), gemma3};
  d.finalSoftCap = c.finalCap;
  return d;
}

}  // namespace

DecoderDescription describeGemma2(const Json& json) {
  return describe(GemmaConfig::decode(json, Family::gemma2, false));
}
DecoderDescription describeGemma3Text(const Json& json) {
  return describe(GemmaConfig::decode(json, Family::gemma3, false));
}
DecoderDescription describeGemma3(const Json& json) {
  return describe(GemmaConfig::decode(json, Family::gemma3, true));
}

}  // namespace velto::runtime

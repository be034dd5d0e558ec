// Gemma 4 (text, and the text part of the multimodal checkpoints): Gemma's
// four norms a block (plain weights, unlike Gemma 2 and 3), each query, key and
// value head RMS-normed (the values without a weight; biases on the
// projections with attention_bias), attention logits
// unscaled, sliding local layers and global layers with head sizes and
// rotations of their own (the global ones rotating only part of each head),
// per-layer inputs from a second embedding table, a scalar on each block's
// output, the last num_kv_shared_layers layers attending over the keys and
// values of the last earlier layer of their type, and optionally a final
// logit soft cap, wider feed-forwards on the sharing layers and values that are
// the global layers' keys.

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/families/architectures.h"

namespace velto::runtime {
namespace {

// A rotation entry of "rope_parameters": the configuration's own, else the
// configuration class's default for the layer type.
Json ropeEntry(const ConfigFields& f, const char* type) {
  const Json* parameters = f.find("rope_parameters");
  if (parameters && !parameters->is_object())
    throw std::invalid_argument(f.name("rope_parameters") + " must be an object, found " +
                                parameters->dump());
  if (parameters && parameters->contains(type) && !parameters->at(type).is_null()) {
    const Json& entry = parameters->at(type);
    if (!entry.is_object())
      throw std::invalid_argument(f.name(std::string("rope_parameters.") + type) +
                                  " must be an object, found " + entry.dump());
    return entry;
  }
  if (parameters && !parameters->empty())
    throw std::invalid_argument(f.name("rope_parameters") + " gives no rotation for " + type +
                                " layers");
  if (std::string(type) == "full_attention")
    return Json{{"rope_type", "proportional"}, {"partial_rotary_factor", 0.25},
                {"rope_theta", 1000000.0}};
  return Json{{"rope_type", "default"}, {"rope_theta", 10000.0}};
}

DecoderDescription describe(const Json& json, bool multimodal) {
  Json text = json;
  std::string where;
  if (multimodal) {
    ConfigFields top(json);
    const Json* found = top.find("text_config");
    if (!found) throw std::invalid_argument("field 'text_config' is missing");
    if (!found->is_object())
      throw std::invalid_argument("field 'text_config' must be an object, found " + found->dump());
    text = *found;
    where = "text_config";
  }
  ConfigFields f(text, where);
  auto field = [&](const std::string& key) { return f.name(key); };

  DecoderDescription d;
  d.config = text;
  if (multimodal) {
    multimodalLayout(d);
    for (const char* tower : {"audio_tower.", "embed_audio.", "embed_vision.", "model.audio_tower.",
                              "model.embed_audio.", "model.embed_vision."})
      d.droppedPrefixes.push_back(tower);
  }
  // The published configuration class's defaults where a checkpoint leaves a
  // size out.
  d.shape = readDecoderShape(f, {.headDim = ShapeRules::HeadDim::readOrFixed,
                                 .fixedHeadDim = 256,
                                 .heads = 8,
                                 .kvHeads = 4,
                                 .vocab = 262144});
  const DecoderShape& s = d.shape;

  if (f.boolean("enable_moe_block", false))
    throw std::invalid_argument(field("enable_moe_block") +
                                ": the mixture-of-experts block is not supported");
  if (const Json* both = f.find("use_bidirectional_attention")) {
    // "vision" concerns image tokens only; text attends causally.
    if (!both->is_string() || (*both != "vision" && *both != "all"))
      throw std::invalid_argument(field("use_bidirectional_attention") +
                                  " must be \"vision\", \"all\" or null, found " + both->dump());
    if (*both == "all")
      throw std::invalid_argument(field("use_bidirectional_attention") +
                                  ": bidirectional attention is not supported");
  }
  // On all four projections of the attention (those a sharing layer has).
  readBiases(f, d, false);
  const std::string activation = f.string("hidden_activation", "gelu_pytorch_tanh");
  if (activation != "gelu_pytorch_tanh")
    throw std::invalid_argument(field("hidden_activation") + ": only gelu_pytorch_tanh is supported, found " +
                                activation);

  const int window = f.integer("sliding_window", 512);
  if (window < 1)
    throw std::invalid_argument(field("sliding_window") + " must be positive, found " +
                                std::to_string(window));
  // All but every 6th layer slide by default; the last layer is always global.
  std::vector<bool> sliding =
      readSlidingLayers(f, s.layers, [](int i) { return (i + 1) % 6 != 0; });
  sliding.back() = false;

  // The global layers' sizes: "per_layer_config" as transformers writes it
  // (overrides by layer index), else global_head_dim (512) and, with
  // attention_k_eq_v, num_global_key_value_heads.
  const bool keysAsValues = f.boolean("attention_k_eq_v", false);
  std::vector<int> headDims(static_cast<std::size_t>(s.layers), s.headDim);
  std::vector<int> kvHeads(static_cast<std::size_t>(s.layers), s.kvHeads);
  if (const Json* overrides = f.find("per_layer_config")) {
    if (!overrides->is_object())
      throw std::invalid_argument(field("per_layer_config") + " must be an object, found " +
                                  overrides->dump());
    for (const auto& [key, value] : overrides->items()) {
      int index = -1;
      try {
        std::size_t used = 0;
        index = std::stoi(key, &used);
        if (used != key.size()) index = -1;
      } catch (const std::exception&) {
        index = -1;
      }
      const std::string name = f.path("per_layer_config." + key);
      if (index < 0 || index >= s.layers)
        throw std::invalid_argument("field '" + name + "' names no layer");
      if (!value.is_object())
        throw std::invalid_argument("field '" + name + "' must be an object, found " + value.dump());
      ConfigFields entry(value, name);
      for (const auto& [setting, ignored] : value.items())
        if (setting != "head_dim" && setting != "num_key_value_heads")
          throw std::invalid_argument(entry.name(setting) + ": a per-layer " + setting +
                                      " is not supported");
      headDims[index] = entry.dimension("head_dim", s.headDim);
      kvHeads[index] = entry.dimension("num_key_value_heads", s.kvHeads);
    }
  } else {
    const int globalHeadDim = f.dimension("global_head_dim", 512);
    std::optional<int> globalKvHeads;
    if (keysAsValues && f.has("num_global_key_value_heads"))
      globalKvHeads = f.dimension("num_global_key_value_heads");
    for (int i = 0; i < s.layers; ++i)
      if (!sliding[i]) {
        headDims[i] = globalHeadDim;
        if (globalKvHeads) kvHeads[i] = *globalKvHeads;
      }
  }
  for (int i = 0; i < s.layers; ++i) {
    checkHeadGrouping(s.heads, kvHeads[i]);
    checkHeadDim(s.heads, headDims[i]);
  }

  // Key-value sharing: each of the last num_kv_shared_layers layers attends
  // over the keys and values of the last earlier layer of its type.
  const int sharing = f.integer("num_kv_shared_layers", 0);
  if (sharing < 0 || sharing >= s.layers)
    throw std::invalid_argument(field("num_kv_shared_layers") + " must be from 0 to " +
                                std::to_string(s.layers - 1) + ", found " +
                                std::to_string(sharing));
  const int firstShared = s.layers - sharing;
  std::vector<int> keysFrom(static_cast<std::size_t>(s.layers), -1);
  for (int i = firstShared; i < s.layers; ++i) {
    for (int j = firstShared - 1; j >= 0; --j)
      if (sliding[j] == sliding[i]) {
        keysFrom[i] = j;
        break;
      }
    if (keysFrom[i] < 0)
      throw std::invalid_argument(field("num_kv_shared_layers") + ": layer " + std::to_string(i) +
                                  " shares the keys of " +
                                  (sliding[i] ? "a sliding" : "a full") +
                                  "-attention layer, and no earlier layer is one");
    if (headDims[i] != headDims[keysFrom[i]] || kvHeads[i] != kvHeads[keysFrom[i]])
      throw std::invalid_argument(field("per_layer_config") + ": layer " + std::to_string(i) +
                                  " must have the head sizes of layer " +
                                  std::to_string(keysFrom[i]) + ", whose keys it shares");
  }
  const bool doubleWide = f.boolean("use_double_wide_mlp", false);

  // Rotations: the sliding layers' and the global layers', each over its
  // layers' head size.
  RopeLengths lengths;
  lengths.maxPositions = f.optionalInteger("max_position_embeddings");
  int slidingDim = s.headDim, fullDim = s.headDim;
  for (int i = 0; i < s.layers; ++i) (sliding[i] ? slidingDim : fullDim) = headDims[i];
  for (int i = 0; i < s.layers; ++i)
    if (headDims[i] != (sliding[i] ? slidingDim : fullDim))
      throw std::invalid_argument(field("per_layer_config") +
                                  ": the layers of one type must have one head size");
  auto fullEntry = ropeEntry(f, "full_attention");
  auto slidingEntry = ropeEntry(f, "sliding_attention");
  d.ropes = {Rope::fromEntry(&fullEntry, f.path("rope_parameters.full_attention"), fullDim,
                             1000000.0, lengths),
             Rope::fromEntry(&slidingEntry, f.path("rope_parameters.sliding_attention"),
                             slidingDim, 10000.0, lengths)};

  for (int i = 0; i < s.layers; ++i) {
    LayerDescription layer;
    layer.window = sliding[i] ? window : 0;
    layer.rope = sliding[i] ? 1 : 0;
    layer.headDim = headDims[i];
    layer.kvHeads = kvHeads[i];
    layer.keysFrom = keysFrom[i];
    layer.valuesFromKeys = keysAsValues && !sliding[i] && keysFrom[i] < 0;
    if (doubleWide && keysFrom[i] >= 0) layer.intermediate = 2 * s.intermediate;
    d.layers.push_back(layer);
  }

  d.norms = {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
             "post_feedforward_layernorm"};
  d.attention.queryKeyNorm = QueryKeyNorm::perHead;
  d.attention.valueNorm = true;
  d.attention.scale = 1.0f;
  d.feedForward.activation = Activation::geluTanh;
  d.embeddingScale =
      EmbeddingScale{static_cast<float>(std::sqrt(static_cast<double>(s.hidden))), false};
  d.layerScalars = true;
  // Null (or 0): no per-layer inputs, as in the published definition.
  const bool perLayerNull = text.contains("hidden_size_per_layer_input") &&
                            text.at("hidden_size_per_layer_input").is_null();
  const int perLayer = perLayerNull ? 0 : f.integer("hidden_size_per_layer_input", 256);
  if (perLayer < 0 || perLayer > (1 << 24))
    throw std::invalid_argument(field("hidden_size_per_layer_input") +
                                " must be from 0 to 16777216, found " + std::to_string(perLayer));
  if (perLayer > 0) {
    const int rows = f.dimension("vocab_size_per_layer_input", 262144);
    if (static_cast<long long>(perLayer) * s.layers > (1 << 24))
      throw std::invalid_argument(field("hidden_size_per_layer_input") +
                                  " x num_hidden_layers exceeds 16777216");
    d.perLayerInputs = PerLayerInputs{perLayer, rows};
  }
  if (const Json* cap = f.find("final_logit_softcapping")) {
    double value = f.number("final_logit_softcapping");
    if (!(value > 0.0) || !std::isfinite(value))
      throw std::invalid_argument(field("final_logit_softcapping") +
                                  " must be a positive number or null, found " + cap->dump());
    d.finalSoftCap = static_cast<float>(value);
  }
  return d;
}

}  // namespace

DecoderDescription describeGemma4Text(const Json& json) { return describe(json, false); }
DecoderDescription describeGemma4(const Json& json) { return describe(json, true); }

}  // namespace velto::runtime

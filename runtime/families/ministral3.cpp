// Ministral 3: the text model alone (model_type "ministral3") and the text part
// of the multimodal checkpoints (model_type "mistral3", its settings under
// "text_config"; a text_config of Mistral's Llama-shaped "mistral", as in
// Mistral Small 3.1, is read as such). Llama's pre-norm blocks without
// biases, an explicit head size (128 when absent, as in the configuration
// class), a YaRN rotation from "rope_parameters" and Llama 4's attention
// temperature: after the rotation the queries at position p are multiplied by
// 1 + llama_4_scaling_beta · ln(1 + floor(p / original_max_position_embeddings)).
// "sliding_window", when set, narrows every layer's attention, as the
// published definition applies it ("layer_types" is not read there).

#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/families/architectures.h"

namespace velto::runtime {
namespace {

// The configuration class's rotation where a configuration gives none.
const Json& publishedRotation() {
  static const Json rotation = {
      {"rope_type", "yarn"},     {"rope_theta", 1000000.0},
      {"factor", 16.0},          {"original_max_position_embeddings", 16384},
      {"beta_fast", 32.0},       {"beta_slow", 1.0},
      {"mscale", 1.0},           {"mscale_all_dim", 1.0},
      {"llama_4_scaling_beta", 0.1}};
  return rotation;
}

DecoderDescription describeText(const Json& text, const std::string& where) {
  ConfigFields f(text, where);
  DecoderDescription d;
  d.config = text;
  d.shape = readDecoderShape(
      f, {.headDim = ShapeRules::HeadDim::readOrFixed, .fixedHeadDim = 128, .eps = 1e-5});

  auto settings = readRopeSettings(f, 1000000.0);
  if (!settings.entry) {
    settings.entry = &publishedRotation();
    settings.where = f.path("rope_parameters");
  }
  if (perLayerTypeEntries(*settings.entry))
    throw std::invalid_argument("field '" + settings.where +
                                "' gives rotations per layer type, which this family does not "
                                "have (expected one rotation)");
  ConfigFields rotation(*settings.entry, settings.where);
  RopeLengths lengths;
  lengths.maxPositions = f.optionalInteger("max_position_embeddings").value_or(262144);
  lengths.originalMaxPositions = f.optionalInteger("original_max_position_embeddings");
  d.ropes = {Rope::fromEntry(settings.entry, settings.where, d.shape.headDim, settings.base,
                             lengths)};

  // The temperature's step: the original context as the rotation takes it.
  double beta = rotation.number("llama_4_scaling_beta");
  if (!std::isfinite(beta))
    throw std::invalid_argument(rotation.name("llama_4_scaling_beta") + " must be finite");
  std::optional<int> step = lengths.originalMaxPositions;
  if (!step) step = rotation.optionalInteger("original_max_position_embeddings");
  std::string type = rotation.string("rope_type", rotation.string("type", "default"));
  if (!step && (type == "yarn" || type == "llama3")) step = lengths.maxPositions;
  if (!step) throw std::invalid_argument(rotation.name("original_max_position_embeddings") +
                                         " is missing");
  if (*step < 1)
    throw std::invalid_argument(rotation.name("original_max_position_embeddings") +
                                " must be positive, found " + std::to_string(*step));
  if (beta != 0.0)
    d.attention.queryPositionScale =
        AttentionDescription::PositionScale{static_cast<float>(beta), *step};

  if (const Json* window = f.find("sliding_window")) {
    int size = f.integer("sliding_window");
    if (size < 1)
      throw std::invalid_argument(f.name("sliding_window") + " must be positive or null, found " +
                                  window->dump());
    d.layers.assign(static_cast<std::size_t>(d.shape.layers), LayerDescription{.window = size});
  }
  return d;
}

}  // namespace

DecoderDescription describeLlama(const Json& config);

DecoderDescription describeMinistral3(const Json& json) { return describeText(json, ""); }

DecoderDescription describeMistral3(const Json& json) {
  ConfigFields top(json);
  const Json* text = top.find("text_config");
  if (!text) throw std::invalid_argument("field 'text_config' is missing");
  if (!text->is_object())
    throw std::invalid_argument("field 'text_config' must be an object, found " + text->dump());
  // The configuration class takes a text model without a type for Mistral's.
  std::string type = ConfigFields(*text, "text_config").string("model_type", "mistral");
  DecoderDescription d;
  if (type == "ministral3") {
    d = describeText(*text, "text_config");
  } else if (type == "mistral") {
    d = describeLlama(*text);
  } else {
    throw std::invalid_argument("field 'text_config.model_type' must be ministral3 or mistral, "
                                "found '" + type + "'");
  }
  multimodalLayout(d);
  return d;
}

}  // namespace velto::runtime

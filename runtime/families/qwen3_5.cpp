// Qwen3.5 (dense): a hybrid decoder whose blocks mix positions either by the
// gated delta rule ("linear_attention" in "layer_types", gated_delta.h) or by
// gated attention ("full_attention": q_proj gives each head's queries and an
// output gate, RMS norms over each query and key head, a rotation of the first
// partial_rotary_factor of each head). Pre-norm blocks with the SwiGLU
// feed-forward; the block norms, the query/key norms and the final norm hold
// offsets from 1 in the original checkpoints, and the sums in MLX's
// conversions. "qwen3_5" is the multimodal checkpoint (its text model under
// "text_config"; the vision tower and the multi-token prediction head are
// dropped), "qwen3_5_text" the text model alone. Absent settings take the
// published configuration class's defaults; the multimodal rotary sections
// ("mrope_section") rotate text positions as the plain rotation does.

#include <stdexcept>
#include <string>

#include "runtime/families/architectures.h"

namespace velto::runtime {

namespace {

// Per layer whether it is a gated delta layer: "layer_types", else every
// "full_attention_interval"-th layer (4) attention and the others linear.
std::vector<bool> deltaLayers(const ConfigFields& f, int layers) {
  std::vector<bool> delta(static_cast<std::size_t>(layers));
  if (const Json* types = f.find("layer_types"); types && !types->is_null()) {
    bool valid = types->is_array() && static_cast<int>(types->size()) == layers;
    for (int i = 0; valid && i < layers; ++i) {
      const Json& type = (*types)[i];
      valid = type == "linear_attention" || type == "full_attention";
      if (valid) delta[i] = type == "linear_attention";
    }
    if (!valid)
      throw std::invalid_argument(f.name("layer_types") + " must list " + std::to_string(layers) +
                                  " entries, each linear_attention or full_attention");
    return delta;
  }
  const int interval = f.dimension("full_attention_interval", 4);
  for (int i = 0; i < layers; ++i) delta[i] = (i + 1) % interval != 0;
  return delta;
}

DecoderDescription describeText(const Json& json, const std::string& where) {
  ConfigFields f(json, where);
  DecoderDescription d;
  d.config = json;
  d.shape = readDecoderShape(f, {.headDim = ShapeRules::HeadDim::readOrFixed, .fixedHeadDim = 256});
  const auto& s = d.shape;
  readBiases(f, d, /*mlpBias=*/false);
  d.attention.queryKeyNorm = QueryKeyNorm::perHead;
  d.attention.outputGate = true;
  if (2LL * s.heads * s.headDim > (1 << 24))
    throw std::invalid_argument("2 x num_attention_heads x head_dim exceeds 16777216");
  d.normWeight = NormWeight::offsetFromOneUnlessConverted;

  GatedDeltaShape delta{f.dimension("linear_num_key_heads", 16),
                        f.dimension("linear_num_value_heads", 32),
                        f.dimension("linear_key_head_dim", 128),
                        f.dimension("linear_value_head_dim", 128),
                        f.dimension("linear_conv_kernel_dim", 4)};
  if (delta.valueHeads % delta.keyHeads != 0)
    throw std::invalid_argument("linear_num_value_heads (" + std::to_string(delta.valueHeads) +
                                ") must be a multiple of linear_num_key_heads (" +
                                std::to_string(delta.keyHeads) + ")");
  if (delta.width > 1024)
    throw std::invalid_argument("field 'linear_conv_kernel_dim' must be at most 1024, found " +
                                std::to_string(delta.width));
  if (2LL * delta.keyHeads * delta.keyDim + 1LL * delta.valueHeads * delta.valueDim > (1 << 24) ||
      1LL * delta.keyDim * delta.valueDim > (1 << 20))
    throw std::invalid_argument("the linear attention's heads exceed the supported sizes");
  d.gatedDelta = GatedDeltaDescription{"linear_attn", delta};
  for (bool linear : deltaLayers(f, s.layers))
    d.layers.push_back(LayerDescription{.mixer = linear ? Mixer::gatedDelta : Mixer::attention});

  // The rotated share of each head: rope_parameters' partial_rotary_factor
  // (the configuration's own, else 0.25).
  auto settings = readRopeSettings(f, 10000.0);
  double partial = f.number("partial_rotary_factor", 0.25);
  if (settings.entry)
    partial =
        ConfigFields(*settings.entry, settings.where).number("partial_rotary_factor", partial);
  const int dims = static_cast<int>(s.headDim * partial);
  if (!(partial > 0.0 && partial <= 1.0) || dims < 2 || dims % 2 != 0)
    throw std::invalid_argument("head_dim (" + std::to_string(s.headDim) +
                                ") x partial_rotary_factor must give an even number of rotary "
                                "features, found " + std::to_string(dims));
  d.ropes = {Rope::fromConfig(f, dims, 10000.0)};
  d.droppedPrefixes = {"mtp."};
  return d;
}

}  // namespace

DecoderDescription describeQwen3_5Text(const Json& json) { return describeText(json, ""); }

DecoderDescription describeQwen3_5(const Json& json) {
  ConfigFields top(json);
  const Json* text = top.find("text_config");
  if (!text) throw std::invalid_argument("field 'text_config' is missing");
  if (!text->is_object())
    throw std::invalid_argument("field 'text_config' must be an object, found " + text->dump());
  auto d = describeText(*text, "text_config");
  multimodalLayout(d);
  d.droppedPrefixes.insert(d.droppedPrefixes.end(), {"model.visual.", "mtp."});
  // The published configurations give the tie beside the text model's settings.
  if (!text->contains("tie_word_embeddings"))
    if (auto tied = top.optionalBoolean("tie_word_embeddings")) d.tied = *tied;
  return d;
}

}  // namespace velto::runtime

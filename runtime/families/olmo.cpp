// OLMo 2 and OLMo 3: Llama-shaped projections in a post-norm arrangement. A
// block feeds its input to attention and feed-forward unnormalised and
// RMS-normalises each sublayer's output ("post_attention_layernorm",
// "post_feedforward_layernorm") before the residual sum. Queries and keys get
// an RMS norm over the whole projection (all heads at once) before they are
// split into heads and rotated.
//
// OLMo 3 adds sliding-window attention on the layers "layer_types" marks
// sliding_attention (three of every four by default) over the last
// "sliding_window" positions (4096 when absent, none when null). Each layer
// type rotates as its entry of transformers 5's "rope_parameters" says; in the
// older configurations both rotate with "rope_theta" (500000 when absent) and
// "rope_scaling" (OLMo 3's YaRN) scales the full-attention layers only.

#include <stdexcept>
#include <string>

#include "runtime/families/architectures.h"

namespace velto::runtime {
namespace {

DecoderDescription describePostNorm(const Json& json) {
  ConfigFields f(json);
  auto d = describeShape(json, {.eps = 1e-5});  // this family's default
  readBiases(f, d, /*mlpBias=*/false);
  d.attention.queryKeyNorm = QueryKeyNorm::acrossHeads;
  d.norms = {"", "post_attention_layernorm", "", "post_feedforward_layernorm"};
  return d;
}

}  // namespace

DecoderDescription describeOlmo2(const Json& json) {
  auto d = describePostNorm(json);
  d.ropes = {Rope::fromConfig(ConfigFields(json), d.shape.headDim)};
  return d;
}

DecoderDescription describeOlmo3(const Json& json) {
  ConfigFields f(json);
  auto d = describePostNorm(json);
  int window = 0;
  if (!(json.contains("sliding_window") && json.at("sliding_window").is_null())) {
    window = f.integer("sliding_window", 4096);
    if (window < 1)
      throw std::invalid_argument("field 'sliding_window' must be positive or null, found " +
                                  std::to_string(window));
  }
  auto sliding =
      readSlidingLayers(f, d.shape.layers, [](int i) { return (i + 1) % 4 != 0; });
  // The older configurations' rope_theta is both types' base, as the
  // definition they were written for has it.
  double base = f.number("rope_theta", 500000.0);
  auto ropes = readLayerTypeRopes(f, d.shape.headDim, base, base);
  d.ropes = {std::move(ropes.full), std::move(ropes.sliding)};
  for (bool slides : sliding)
    d.layers.push_back(LayerDescription{.window = slides ? window : 0, .rope = slides ? 1 : 0});
  return d;
}

}  // namespace velto::runtime

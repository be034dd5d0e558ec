// Qwen2 (and Qwen2.5): Llama-shaped decoder blocks whose query, key and value
// projections carry biases; the head size is hidden_size / num_attention_heads.

#include "runtime/families/architectures.h"

namespace velto::runtime {

DecoderDescription describeQwen2(const Json& json) {
  ConfigFields f(json);
  auto d = describeShape(json, {.headDim = ShapeRules::HeadDim::quotientOnly});
  d.attention.qkvBias = true;
  refuseSlidingWindow(f);
  d.ropes = {Rope::fromConfig(f, d.shape.headDim)};
  return d;
}

}  // namespace velto::runtime

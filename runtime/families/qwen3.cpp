// Qwen3 (dense): Llama-shaped decoder blocks with an explicit head size (128
// when absent) and an RMS norm over each query and key head before the rotary
// positions.

#include "runtime/families/architectures.h"

namespace velto::runtime {

DecoderDescription describeQwen3(const Json& json) {
  ConfigFields f(json);
  auto d = describeShape(json, {.headDim = ShapeRules::HeadDim::readOrFixed, .fixedHeadDim = 128});
  readBiases(f, d, /*mlpBias=*/false);
  refuseSlidingWindow(f);
  d.attention.queryKeyNorm = QueryKeyNorm::perHead;
  d.ropes = {Rope::fromConfig(f, d.shape.headDim)};
  return d;
}

}  // namespace velto::runtime

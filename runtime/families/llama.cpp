// Llama (2, 3.x) and Mistral's dense models: pre-norm decoder blocks with
// grouped-query attention, rotary positions and a SwiGLU feed-forward.

#include "runtime/families/architectures.h"

namespace velto::runtime {

DecoderDescription describeLlama(const Json& json) {
  ConfigFields f(json);
  auto d = describeShape(json);
  readBiases(f, d, /*mlpBias=*/true);
  d.ropes = {Rope::fromConfig(f, d.shape.headDim)};
  return d;
}

}  // namespace velto::runtime

// OLMo 2: Llama-shaped projections in a post-norm arrangement. A block feeds
// its input to attention and feed-forward unnormalised and RMS-normalises
// each sublayer's output ("post_attention_layernorm",
// "post_feedforward_layernorm") before the residual sum. Queries and keys get
// an RMS norm over the whole projection (all heads at once) before they are
// split into heads and rotated.

#include "runtime/families/architectures.h"

namespace velto::runtime {

DecoderDescription describeOlmo2(const Json& json) {
  ConfigFields f(json);
  auto d = describeShape(json, {.eps = 1e-5});  // this family's default
  readBiases(f, d, /*mlpBias=*/false);
  d.attention.queryKeyNorm = QueryKeyNorm::acrossHeads;
  d.norms = {"", "post_attention_layernorm", "", "post_feedforward_layernorm"};
  d.ropes = {Rope::fromConfig(f, d.shape.headDim)};
  return d;
}

}  // namespace velto::runtime

// Granite 3 (dense): Llama-shaped blocks with four scalars of its own. The
// embeddings are multiplied by "embedding_multiplier", attention scores use
// "attention_multiplier" instead of 1/sqrt(head_dim), each block's attention
// and feed-forward outputs are multiplied by "residual_multiplier" before they
// join the residual stream, and the logits are divided by "logits_scaling".

#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/families/architectures.h"

namespace velto::runtime {

DecoderDescription describeGranite(const Json& json) {
  ConfigFields f(json);
  auto d = describeShape(json);
  readBiases(f, d, /*mlpBias=*/true);
  // Absent multipliers are 1, as in the published configuration class.
  auto multiplier = [&](const char* key) {
    double value = f.number(key, 1.0);
    if (!std::isfinite(value) || value <= 0.0)
      throw std::invalid_argument(std::string("field '") + key +
                                  "' must be a positive number, found " + f.find(key)->dump());
    return static_cast<float>(value);
  };
  d.embeddingScale = EmbeddingScale{multiplier("embedding_multiplier")};
  d.attention.scale = multiplier("attention_multiplier");
  d.residualScale = multiplier("residual_multiplier");
  d.logitsDivisor = multiplier("logits_scaling");
  d.ropes = {Rope::fromConfig(f, d.shape.headDim)};
  return d;
}

}  // namespace velto::runtime

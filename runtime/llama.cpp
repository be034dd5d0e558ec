// Llama (2, 3.x) and Mistral's dense models: pre-norm decoder blocks with
// grouped-query attention, rotary positions and a SwiGLU feed-forward.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/architectures.h"
#include "runtime/decoder.h"

namespace velto::runtime {
namespace {

// The raw JSON is kept because the weights arrive later: buildLlama opens it again to read the
// rotary settings and the other fields the decoder needs.
struct LlamaConfig : DecoderShape {
  int headDim;
  bool attentionBias, mlpBias;
  Json raw;

  static LlamaConfig decode(const Json& json) {
    ConfigFields f(json);
    LlamaConfig c;
    static_cast<DecoderShape&>(c) = readDecoderShape(f);
    c.attentionBias = f.boolean("attention_bias", false);
    c.mlpBias = f.boolean("mlp_bias", false);
    checkHeadGrouping(c.heads, c.kvHeads);
    // The default is worked out even when head_dim is given, for example 4096 / 32 = 128. The max
    // keeps it at 1 when there are more heads than hidden units.
    c.headDim = f.dimension("head_dim", std::max(1, c.hidden / c.heads));
    checkHeadDim(c.heads, c.headDim);
    c.raw = json;
    return c;
  }
};

std::shared_ptr<LanguageModel> buildLlama(const LlamaConfig& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim);
  DecoderDims dims{c.hidden, c.layers, c.intermediate, c.vocab, c.eps, c.mlpBias};
  return buildPreNormDecoder(fields, w, dims, std::move(rope), [&](const std::string& p) {
    // One flag fills both bias arguments, so the two cannot differ here.
    return loadGroupedAttention(w, p, c.hidden, c.heads, c.kvHeads, c.headDim,
                                c.attentionBias, c.attentionBias);
  });
}

}  // namespace

ModelBuilder decodeLlama(const Json& json) {
  auto config = LlamaConfig::decode(json);
  Rope::fromConfig(ConfigFields(json), config.headDim);  // validate settings now
  // The builder holds its own copy of the config, so it outlives the json argument.
  return [config](WeightStore& weights) { return buildLlama(config, weights); };
}

}  // namespace velto::runtime

// Qwen2 (and Qwen2.5): Llama-shaped decoder blocks whose query, key and value
// projections carry biases.

#include <stdexcept>
#include <string>

#include "runtime/architectures.h"
#include "runtime/decoder.h"

namespace velto::runtime {
namespace {

struct Qwen2Config : DecoderShape {
  int headDim;
  Json raw;

  static Qwen2Config decode(const Json& json) {
    ConfigFields f(json);
    Qwen2Config c;
    static_cast<DecoderShape&>(c) = readDecoderShape(f);
    checkHeadGrouping(c.heads, c.kvHeads);
    c.headDim = c.hidden / c.heads;
    if (c.hidden % c.heads != 0 || c.headDim % 2 != 0)
      throw std::invalid_argument(
          "hidden_size must be a multiple of num_attention_heads with an even quotient");
    Rope::fromConfig(f, c.headDim);  // validate the RoPE settings now
    c.raw = json;
    return c;
  }
};

// Qwen2's attention is the plain grouped-query attention with biases on the
// query, key and value projections only.
std::shared_ptr<LanguageModel> buildQwen2(const Qwen2Config& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim);
  DecoderDims dims{c.hidden, c.layers, c.intermediate, c.vocab, c.eps};
  return buildPreNormDecoder(fields, w, dims, std::move(rope), [&](const std::string& p) {
    return loadGroupedAttention(w, p, c.hidden, c.heads, c.kvHeads, c.headDim,
                                /*qkvBias=*/true, /*oBias=*/false);
  });
}

}  // namespace

ModelBuilder decodeQwen2(const Json& json) {
  auto config = Qwen2Config::decode(json);
  return [config](WeightStore& weights) { return buildQwen2(config, weights); };
}

}  // namespace velto::runtime

// Qwen3 (dense): Llama-shaped decoder blocks with an explicit head size and
// an RMS norm over each query and key head before the rotary positions.

#include <algorithm>
#include <cmath>

#include "runtime/architectures.h"
#include "runtime/decoder.h"

namespace velto::runtime {
namespace {

struct Qwen3Config : DecoderShape {
  int headDim;
  bool attentionBias;
  Json raw;

  static Qwen3Config decode(const Json& json) {
    ConfigFields f(json);
    Qwen3Config c;
    static_cast<DecoderShape&>(c) = readDecoderShape(f);
    checkHeadGrouping(c.heads, c.kvHeads);
    // The default is a fixed 128, not hidden / heads, so heads * headDim need not equal hidden: 16
    // heads of 128 make 2048 features even where hidden is 1024.
    c.headDim = f.dimension("head_dim", 128);
    c.attentionBias = f.boolean("attention_bias", false);
    checkHeadDim(c.heads, c.headDim);
    Rope::fromConfig(f, c.headDim);  // validate the RoPE settings now
    // buildQwen3 reads the fields again from this copy once the weights are at hand.
    c.raw = json;
    return c;
  }
};

struct Qwen3Attention {
  LinearSlot q, k, v, o;
  RmsNorm qNorm, kNorm;
  int heads, kvHeads, headDim;
  float scale;

  mx::array operator()(const mx::array& x, const Rope& rope, Pass& pass, int layer) const {
    int B = x.shape(0), L = x.shape(1);
    auto heads4 = [&](const mx::array& y, int n) {
      return mx::reshape(y, {B, L, n, headDim});
    };
    auto toHeads = [](const mx::array& y) { return mx::transpose(y, {0, 2, 1, 3}); };
    // The reshape comes first so that headDim is the last axis when qNorm, whose weight has
    // headDim entries, is applied; the transpose then gives {B, heads, L, headDim}. Values are
    // neither normed nor rotated.
    auto queries = toHeads(qNorm(heads4((*q)(x), heads)));
    auto keys = toHeads(kNorm(heads4((*k)(x), kvHeads)));
    auto values = toHeads(heads4((*v)(x), kvHeads));
    auto out = pass.attend(rope(queries, pass, layer), rope(keys, pass, layer), values,
                           AttentionOptions{scale}, layer);
    // Positions go back in front of heads before the last two axes are joined; a reshape alone
    // would mix features of different positions.
    out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
    return (*o)(out);
  }
};

std::shared_ptr<LanguageModel> buildQwen3(const Qwen3Config& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim);
  DecoderDims dims{c.hidden, c.layers, c.intermediate, c.vocab, c.eps};
  int qDims = c.heads * c.headDim, kvDims = c.kvHeads * c.headDim;
  return buildPreNormDecoder(fields, w, dims, std::move(rope), [&](const std::string& p) {
    // Braces evaluate their entries from left to right, so the arrays are taken in the order
    // written. The scale is 1 / sqrt(headDim), about 0.088 for 128.
    return Qwen3Attention{
        w.linear(p + "self_attn.q_proj", c.hidden, qDims, c.attentionBias),
        w.linear(p + "self_attn.k_proj", c.hidden, kvDims, c.attentionBias),
        w.linear(p + "self_attn.v_proj", c.hidden, kvDims, c.attentionBias),
        w.linear(p + "self_attn.o_proj", qDims, c.hidden, c.attentionBias),
        loadRmsNorm(w, p + "self_attn.q_norm.weight", c.headDim, c.eps),
        loadRmsNorm(w, p + "self_attn.k_norm.weight", c.headDim, c.eps),
        c.heads, c.kvHeads, c.headDim,
        static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))};
  });
}

}  // namespace

// Configuration errors are thrown here, before a weight is touched. The builder owns a copy of the
// config, so json need not outlive this call.
ModelBuilder decodeQwen3(const Json& json) {
  auto config = Qwen3Config::decode(json);
  return [config](WeightStore& weights) { return buildQwen3(config, weights); };
}

}  // namespace velto::runtime

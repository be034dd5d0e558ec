// SmolLM3: Llama-shaped pre-norm blocks of which some attend without rotary
// positions. "no_rope_layers" holds one entry per layer, 1 for a layer that
// rotates queries and keys and 0 for one that does not; without it every
// "no_rope_layer_interval"-th layer (the 4th, 8th, ... by default) goes without.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/architectures.h"
#include "runtime/decoder.h"

namespace velto::runtime {
namespace {

struct SmolLM3Config : DecoderShape {
  int headDim;
  bool attentionBias, mlpBias;
  std::vector<bool> rotates;  // per layer
  Json raw;

  static SmolLM3Config decode(const Json& json) {
    ConfigFields f(json);
    SmolLM3Config c;
    static_cast<DecoderShape&>(c) = readDecoderShape(f);
    c.attentionBias = f.boolean("attention_bias", false);
    c.mlpBias = f.boolean("mlp_bias", false);
    checkHeadGrouping(c.heads, c.kvHeads);
    c.headDim = f.dimension("head_dim", std::max(1, c.hidden / c.heads));
    checkHeadDim(c.heads, c.headDim);
    // Refused only when the window is both switched on and given; a sliding_window whose switch is
    // off passes and is ignored.
    if (f.boolean("use_sliding_window", false) && f.has("sliding_window"))
      throw std::invalid_argument("field 'use_sliding_window': sliding-window attention is "
                                  "not supported");
    c.rotates = decodeRotatingLayers(f, c.layers);
    // The last argument must match the one in buildSmolLM3, or the settings checked here would not
    // be those the model is built with.
    Rope::fromConfig(f, c.headDim, 2000000.0);  // validate the RoPE settings now
    c.raw = json;
    return c;
  }

  // Returns exactly one flag per layer, which buildSmolLM3 indexes without a check. When the list
  // is there it takes precedence and the interval is not read.
  static std::vector<bool> decodeRotatingLayers(const ConfigFields& f, int layers) {
    std::vector<bool> rotates;
    if (const Json* list = f.find("no_rope_layers")) {
      // A list longer than the model is taken and its tail ignored; a shorter one is refused,
      // since the loop below reads an entry for each layer.
      if (!list->is_array() || static_cast<int>(list->size()) < layers)
        throw std::invalid_argument("field 'no_rope_layers' must be a list of at least " +
                                    std::to_string(layers) + " entries 0 or 1, found " +
                                    list->dump());
      for (int i = 0; i < layers; ++i) {
        const Json& entry = (*list)[i];
        // The integer test is needed beside the comparisons because JSON numbers compare by value:
        // 1.0 would equal 1.
        if (!entry.is_number_integer() || (entry != 0 && entry != 1))
          throw std::invalid_argument("field 'no_rope_layers' entry " + std::to_string(i) +
                                      " must be 0 or 1, found " + entry.dump());
        rotates.push_back(entry == 1);
      }
      return rotates;
    }
    int interval = f.dimension("no_rope_layer_interval", 4);
    // With interval 4, i = 3 gives 4 % 4 = 0, so layer 3 goes without, as does layer 7. An
    // interval of 1 leaves no layer rotating.
    for (int i = 0; i < layers; ++i) rotates.push_back((i + 1) % interval != 0);
    return rotates;
  }
};

// Grouped-query attention that rotates queries and keys only in the layers
// that take rotary positions.
struct SmolLM3Attention {
  LinearSlot q, k, v, o;
  int heads, kvHeads, headDim;
  float scale;
  bool rotates;

  mx::array operator()(const mx::array& x, const Rope& rope, Pass& pass, int layer) const {
    int B = x.shape(0), L = x.shape(1);
    auto split = [&](const mx::array& y, int n) {
      return mx::transpose(mx::reshape(y, {B, L, n, headDim}), {0, 2, 1, 3});
    };
    auto queries = split((*q)(x), heads);
    auto keys = split((*k)(x), kvHeads);
    auto values = split((*v)(x), kvHeads);
    // Queries and keys are rotated together or not at all, since attention compares one with the
    // other. Values carry no positions in either case.
    if (rotates) {
      queries = rope(queries, pass, layer);
      keys = rope(keys, pass, layer);
    }
    auto out = pass.attend(queries, keys, values, scale, layer);
    // Heads and positions trade places again before the reshape, so that the features joined
    // belong to one position.
    out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
    return (*o)(out);
  }
};

std::shared_ptr<LanguageModel> buildSmolLM3(const SmolLM3Config& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  auto rope = Rope::fromConfig(fields, c.headDim, 2000000.0);
  DecoderDims dims{c.hidden, c.layers, c.intermediate, c.vocab, c.eps, c.mlpBias};
  // The callback below gets only a name prefix, so it counts the layers itself. This needs
  // buildPreNormDecoder to call it once per layer in ascending order; otherwise a layer would get
  // another one's flag.
  int layer = 0;
  return buildPreNormDecoder(fields, w, dims, std::move(rope), [&](const std::string& p) {
    auto a = loadGroupedAttention(w, p, c.hidden, c.heads, c.kvHeads, c.headDim,
                                  c.attentionBias, c.attentionBias);
    // The loaded projections and sizes are taken over as they are; the layer's own flag is the
    // only addition.
    return SmolLM3Attention{std::move(a.q), std::move(a.k), std::move(a.v), std::move(a.o),
                            a.heads, a.kvHeads, a.headDim, a.scale, c.rotates[layer++]};
  });
}

}  // namespace

// The rotates list is decoded and checked once, here, and lives in the builder's copy of the
// config.
ModelBuilder decodeSmolLM3(const Json& json) {
  auto config = SmolLM3Config::decode(json);
  return [config](WeightStore& weights) { return buildSmolLM3(config, weights); };
}

}  // namespace velto::runtime

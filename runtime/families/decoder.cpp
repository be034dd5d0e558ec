/*
 * Turns a description of a decoder into a running model. describedDecoder lets a family's function
 * read the configuration at once and returns a builder; given the weights, buildDecoder brings the
 * checkpoint's names into one layout, loads each block and refuses descriptions that contradict
 * themselves. The resulting DescribedDecoder runs block after block, each a mixer and a
 * feed-forward with residual sums. Blocks hand each other more than their output: a norm computed
 * ahead, shared keys and values, and per-layer inputs live in members during a pass, so passes
 * over one model must not overlap.
 */
#include "runtime/families/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace velto::runtime {

// Each rule that holds a default makes its field optional; where the rule is empty, the field is
// asked for with no default. The heads come before the key-value heads and the head dimension,
// which both derive their defaults from them.
DecoderShape readDecoderShape(const ConfigFields& f, const ShapeRules& rules) {
  DecoderShape s;
  s.hidden = f.dimension("hidden_size");
  s.layers = f.dimension("num_hidden_layers");
  s.intermediate = f.dimension("intermediate_size");
  s.heads = rules.heads ? f.dimension("num_attention_heads", *rules.heads)
                        : f.dimension("num_attention_heads");
  s.kvHeads = f.dimension("num_key_value_heads", rules.kvHeads.value_or(s.heads));
  s.vocab = rules.vocab ? f.dimension("vocab_size", *rules.vocab) : f.dimension("vocab_size");
  s.eps = static_cast<float>(f.number("rms_norm_eps", rules.eps));
  checkHeadGrouping(s.heads, s.kvHeads);
  switch (rules.headDim) {
    case ShapeRules::HeadDim::readOrQuotient:
      // The quotient rounds down, so 100 over 8 heads gives 12. With fewer hidden units than heads
      // it would be 0; the maximum makes it 1, which checkHeadDim then refuses as odd.
      s.headDim = f.dimension("head_dim", std::max(1, s.hidden / s.heads));
      checkHeadDim(s.heads, s.headDim);
      break;
    case ShapeRules::HeadDim::readOrFixed:
      s.headDim = f.dimension("head_dim", rules.fixedHeadDim);
      checkHeadDim(s.heads, s.headDim);
      break;
    case ShapeRules::HeadDim::quotientOnly:
      // A head_dim in the configuration is not looked at here. 4096 over 32 heads gives 128; 4100
      // over 32 leaves a remainder and throws.
      s.headDim = s.hidden / s.heads;
      if (s.hidden % s.heads != 0 || s.headDim % 2 != 0)
        throw std::invalid_argument(
            "hidden_size must be a multiple of num_attention_heads with an even quotient");
      break;
    case ShapeRules::HeadDim::readOrExactQuotient:
      // The division must be exact only when its quotient is used: a configuration that gives
      // head_dim may have any hidden_size.
      if (!f.has("head_dim") && s.hidden % s.heads != 0)
        throw std::invalid_argument("hidden_size (" + std::to_string(s.hidden) +
                                    ") must be a multiple of num_attention_heads (" +
                                    std::to_string(s.heads) + ")");
      s.headDim = f.dimension("head_dim", s.hidden / s.heads);
      break;
  }
  return s;
}

void checkHeadGrouping(int heads, int kvHeads) {
  // The key-value heads are each shared by heads / kvHeads query heads, so a remainder would leave
  // groups of unequal size. kvHeads must not be zero.
  if (heads % kvHeads != 0)
    throw std::invalid_argument("num_attention_heads (" + std::to_string(heads) +
                                ") must be a positive multiple of num_key_value_heads (" +
                                std::to_string(kvHeads) + ")");
}

void checkHeadDim(int heads, int headDim) {
  if (headDim % 2 != 0)
    throw std::invalid_argument("head_dim must be even, found " + std::to_string(headDim));
  // Widened before multiplying, as two ints could overflow before they are compared with the
  // limit.
  if (static_cast<long long>(heads) * headDim > (1 << 24))
    throw std::invalid_argument("num_attention_heads x head_dim exceeds 16777216");
}

// The whole configuration is kept beside the shape because buildDecoder reads it again to settle
// tied embeddings when the description leaves `tied` unset.
DecoderDescription describeShape(const Json& config, const ShapeRules& rules) {
  DecoderDescription d;
  d.config = config;
  d.shape = readDecoderShape(ConfigFields(config), rules);
  return d;
}

// One field, attention_bias, decides for all the attention projections. mlp_bias is read only on
// request; otherwise the description's feed-forward bias stays as it was.
void readBiases(const ConfigFields& f, DecoderDescription& d, bool mlpBias) {
  d.attention.qkvBias = d.attention.oBias = f.boolean("attention_bias", false);
  if (mlpBias) d.feedForward.bias = f.boolean("mlp_bias", false);
}

// An empty name means no norm at that place. The norm before the feed-forward is called
// post_attention_layernorm in the checkpoint, after the attention it follows.
BlockNorms preNormBlock() { return {"input_layernorm", "", "post_attention_layernorm", ""}; }

// Tells for each layer whether its attention slides. The fallback is asked only when layer_types
// is absent; a list that is present must be complete and is never filled up from the fallback.
std::vector<bool> readSlidingLayers(const ConfigFields& f, int layers,
                                    const std::function<bool(int)>& fallback) {
  std::vector<bool> sliding(static_cast<std::size_t>(layers));
  const Json* types = f.find("layer_types");
  if (!types) {
    for (int i = 0; i < layers; ++i) sliding[i] = fallback(i);
    return sliding;
  }
  // The length is compared first, so the loop cannot write past the end of `sliding`. It stops at
  // the first bad entry, and the half-filled result is given up by the throw below.
  bool valid = types->is_array() && static_cast<int>(types->size()) == layers;
  for (std::size_t i = 0; valid && i < types->size(); ++i) {
    const auto& t = (*types)[i];
    valid = t.is_string() && (t == "sliding_attention" || t == "full_attention");
    if (valid) sliding[i] = t == "sliding_attention";
  }
  if (!valid)
    throw std::invalid_argument(f.name("layer_types") + " must list " + std::to_string(layers) +
                                " entries, each sliding_attention or full_attention");
  return sliding;
}

// Returns the full-attention rope first and the sliding one second. The two may differ in base and
// scaling but share `dims` and the position limit.
LayerTypeRopes readLayerTypeRopes(const ConfigFields& f, int dims, double fullBase,
                                  double slidingBase) {
  RopeLengths lengths;
  lengths.maxPositions = f.optionalInteger("max_position_embeddings");
  const Json* parameters = f.find("rope_parameters");
  const Json* scaling = f.find("rope_scaling");
  if (parameters && !parameters->is_object())
    throw std::invalid_argument(f.name("rope_parameters") + " must be an object, found " +
                                parameters->dump());
  if (scaling && !scaling->is_object())
    throw std::invalid_argument(f.name("rope_scaling") + " must be an object, found " +
                                scaling->dump());
  // Without this, a flat rope_parameters would have neither entry that entryOf looks for, and its
  // settings would be passed over silently in favour of the default bases. An empty object counts
  // as giving none.
  if (parameters && !parameters->empty() && !perLayerTypeEntries(*parameters))
    throw std::invalid_argument(f.name("rope_parameters") +
                                " must give the rotation of each layer type (entries "
                                "full_attention and sliding_attention)");
  // One layer type's entry, or none.
  auto entryOf = [&](const char* type) -> const Json* {
    // A missing entry and a null one mean the same: no settings for that layer type.
    if (!parameters || !parameters->contains(type) || parameters->at(type).is_null())
      return nullptr;
    const Json& entry = parameters->at(type);
    if (!entry.is_object())
      throw std::invalid_argument(f.name(std::string("rope_parameters.") + type) +
                                  " must be an object, found " + entry.dump());
    return &entry;
  };
  // An older rope_scaling goes over the full-attention entry.
  Json full = Json::object();
  if (const Json* entry = entryOf("full_attention")) full = *entry;
  // The update adds keys and overwrites those of the same name: an entry with rope_theta 1000000
  // and a rope_scaling with factor 8 end up as one object with both. The sliding entry is left
  // alone.
  if (scaling) full.update(*scaling);
  const Json* sliding = entryOf("sliding_attention");
  // The path that errors name: with both sources present, that of rope_scaling, whose values win.
  const std::string where = f.path(scaling ? "rope_scaling" : "rope_parameters.full_attention");
  return {Rope::fromEntry(&full, where, dims, fullBase, lengths),
          Rope::fromEntry(sliding, f.path("rope_parameters.sliding_attention"), dims, slidingBase,
                          lengths)};
}

// Both fields are needed for a refusal. A sliding_window size whose flag is false or absent is
// accepted, and the layers then attend in full.
void refuseSlidingWindow(const ConfigFields& f) {
  if (f.boolean("use_sliding_window", false) && f.has("sliding_window"))
    throw std::invalid_argument(f.name("use_sliding_window") +
                                ": sliding-window attention is not supported");
}

// Brings two layouts of multimodal checkpoints to one. model.language_model.layers.0.x becomes
// language_model.model.layers.0.x, which is where buildDecoder looks with the prefix set here.
// Names that already start with language_model. match neither rename. The vision parts are listed
// in both spellings, since the renames do not touch them.
void multimodalLayout(DecoderDescription& d) {
  d.prefix = "language_model.";
  d.renamedPrefixes = {{"model.language_model.", "language_model.model."},
                       {"lm_head.", "language_model.lm_head."}};
  d.droppedPrefixes = {"vision_tower.", "multi_modal_projector.", "model.vision_tower.",
                       "model.multi_modal_projector."};
}

namespace {

// x times a scalar in x's own element type (a float32 scalar would widen
// bfloat16 activations).
mx::array scaled(const mx::array& x, float factor) {
  return mx::multiply(x, mx::array(factor, x.dtype()));
}

// gelu(gate) * up with GELU's tanh approximation, in float32 with one rounding
// at the end (element by element, so a row's result is that of the row alone).
mx::array geluTanhGlu(const mx::array& gate, const mx::array& up) {
  auto g = mx::astype(gate, mx::float32);
  // The constants are worked out in double and made float32 scalars, so the whole expression stays
  // in float32.
  auto f = [](double v) { return mx::array(static_cast<float>(v), mx::float32); };
  // 0.5 g (1 + tanh(sqrt(2/pi) (g + 0.044715 g^3))). For g = 1 the inner term is about 0.8336, its
  // tanh 0.6824, and the result 0.8412.
  auto inner = mx::multiply(f(std::sqrt(2.0 / M_PI)),
                            mx::add(g, mx::multiply(f(0.044715), mx::multiply(g, mx::multiply(g, g)))));
  auto gelu = mx::multiply(mx::multiply(f(0.5), g), mx::add(f(1.0), mx::tanh(inner)));
  return mx::astype(mx::multiply(gelu, mx::astype(up, mx::float32)), gate.dtype());
}

// A layer's keys and values as it attends over them (B x H x L x D, the keys
// normed and rotated), for the later layers that attend over them too.
struct KeysValues {
  mx::array keys, values;
  int layer;  // whose they are
};

// Grouped-query attention with the variations a description can ask for. Slots the layer does not
// compute stay empty: k and v when the projection is fused or the keys come from an earlier layer,
// v also when the values are made from the keys. buildDecoder fills the sizes and flags to match
// the widths it loaded, and the slices below rely on that.
struct Attention {
  LinearSlot q, k, v, o;  // q holds the fused projection when `fused`
  std::optional<RmsNorm> qNorm, kNorm, vNorm;
  bool valuesFromKeys = false;
  QueryKeyNorm normKind = QueryKeyNorm::none;
  bool fused = false;
  int heads, kvHeads, headDim;
  AttentionOptions options;
  std::optional<AttentionDescription::PositionScale> positionScale;
  bool rotates = true;
  // When set, q is twice as wide, and the second half of each head's features gates the output.
  bool outputGate = false;

  // Queries (B x H x L x D) times Llama 4's temperature of their positions.
  mx::array scaledByPosition(const mx::array& queries, const Pass& pass, int layer) const {
    const int L = queries.shape(2);
    const auto* positions = pass.positions();
    // Explicit positions replace the running offset, which is asked for only without them.
    // Positions are indexed by step alone, so all rows of the batch share them.
    const std::int64_t offset = positions ? 0 : pass.offset(layer);
    std::vector<float> factors(static_cast<std::size_t>(L));
    bool unscaled = true;
    for (int i = 0; i < L; ++i) {
      std::int64_t p = positions ? (*positions)[i] : offset + i;
      // The factor grows by steps of `length` positions. With length 8192 and beta 0.1, position
      // 8191 is in step 0 and gives 1; position 8192 is in step 1 and gives 1 + 0.1 ln 2, about
      // 1.069.
      float step = std::floor(static_cast<float>(p) / static_cast<float>(positionScale->length));
      factors[i] = 1.0f + positionScale->beta * std::log(1.0f + step);
      unscaled = unscaled && factors[i] == 1.0f;
    }
    // Below the first step every factor is 1: the queries as they are.
    if (unscaled) return queries;
    // The shape broadcasts one factor per position over batch, heads and features. The cast keeps
    // a float32 scale from widening the queries.
    auto scale = mx::array(factors.data(), {1, 1, L, 1}, mx::float32);
    return mx::multiply(queries, mx::astype(scale, queries.dtype()));
  }

  // `shared`: the keys and values of the earlier layer this one attends over
  // (null: its own); `produced`: where its keys and values go for later
  // layers (null: nowhere).
  mx::array operator()(const mx::array& x, const Rope& rope, Pass& pass, int layer,
                       const KeysValues* shared, std::optional<KeysValues>* produced) const {
    int B = x.shape(0), L = x.shape(1);
    // Rows of n heads (B x L x n·D) as B x L x n x D, and those as the
    // B x n x L x D that attention takes. With one position (decoding) both
    // orders of elements are the same: B x n x 1 x D at once, by one reshape
    // rather than a reshape and a strided view.
    auto perHeads = [&](const mx::array& y, int n) {
      return L == 1 ? mx::reshape(y, {B, n, 1, headDim}) : mx::reshape(y, {B, L, n, headDim});
    };
    auto toHeads = [&](const mx::array& y) { return L == 1 ? y : mx::transpose(y, {0, 2, 1, 3}); };
    // x is only a placeholder here; both branches below assign all three.
    mx::array queries = x, keys = x, values = x;
    bool queriesRotated = false, keysRotated = false;
    std::optional<mx::array> gate;
    if (fused) {
      auto projected = (*q)(x);
      // The fused output is the queries, then the keys, then the values.
      auto part = [&](int first, int count) {
        // With 8 heads, 2 key-value heads and a head of 64, the queries are columns 0 to 511, the
        // keys 512 to 639 and the values 640 to 767: the qDims + 2 kvDims that buildDecoder loads.
        auto y = mx::slice(projected, {0, 0, first * headDim}, {B, L, (first + count) * headDim});
        return toHeads(perHeads(y, count));
      };
      queries = part(0, heads);
      keys = part(heads, kvHeads);
      values = part(heads + kvHeads, kvHeads);
    } else {
      // Rows of n heads as attention takes them, normed and rotated where the
      // layer does: the per-head norm (or none) and the rotation in one
      // primitive where the CPU kernels take them (`rotated` then says so).
      auto split = [&](const mx::array& y, int n, const std::optional<RmsNorm>& norm,
                       bool& rotated) {
        // A norm across heads sees the whole projected row and so must come before the split; a
        // per-head norm has headDim weights and runs on the split heads further down.
        auto projected = normKind == QueryKeyNorm::acrossHeads ? (*norm)(y) : y;
        const RmsNorm* headNorm = normKind == QueryKeyNorm::perHead ? &*norm : nullptr;
        // When the joint primitive gives nothing, `rotated` stays false and the steps below do the
        // norm alone. The rotation then follows after both branches, so it happens exactly once
        // either way.
        if (rotates)
          if (auto heads = rope.normedAndRotated(projected, n, headNorm, pass, layer)) {
            rotated = true;
            return *heads;
          }
        auto perHead = perHeads(projected, n);
        if (headNorm) perHead = (*headNorm)(perHead);
        return toHeads(perHead);
      };
      // The projections of x, as one team job where the kernels allow.
      std::vector<const LinearLayer*> layers{q.get()};
      if (!shared) {
        // The order of this list fixes the indices into the products: 0 for the queries, 1 for the
        // keys, 2 for the values. With shared keys only the queries are computed.
        layers.push_back(k.get());
        if (!valuesFromKeys) layers.push_back(v.get());
      }
      auto products = linearProducts(x, layers);
      auto projected = products[0];
      if (outputGate) {
        // Each head's queries, then its gate features.
        auto perHead = mx::reshape(projected, {B, L, heads, 2 * headDim});
        // With a head of 64, each head's 128 features split into 64 for the queries and 64 for the
        // gate. The gate is flattened back to B x L x heads·D, the shape the attention's output
        // has when it is applied.
        gate = mx::reshape(mx::slice(perHead, {0, 0, 0, headDim}, {B, L, heads, 2 * headDim}),
                           {B, L, heads * headDim});
        projected = mx::reshape(mx::slice(perHead, {0, 0, 0, 0}, {B, L, heads, headDim}),
                                {B, L, heads * headDim});
      }
      queries = split(projected, heads, qNorm, queriesRotated);
      if (shared) {
        // These were normed and rotated by the layer that made them, so neither is done again.
        keys = shared->keys;
        values = shared->values;
      } else {
        const auto& projectedKeys = products[1];
        keys = split(projectedKeys, kvHeads, kNorm, keysRotated);
        // Values made from keys start from the raw projection, before the key norm and the
        // rotation, so neither affects them.
        auto perHead = perHeads(valuesFromKeys ? projectedKeys : products[2], kvHeads);
        if (vNorm) perHead = (*vNorm)(perHead);
        values = toHeads(perHead);
      }
    }
    if (rotates) {
      if (!queriesRotated) queries = rope(queries, pass, layer);
      if (!shared && !keysRotated) keys = rope(keys, pass, layer);
    }
    // Stored after the rotation, so that a later layer can attend over them as they are. The layer
    // number goes along because attendShared needs to know whose keys these are.
    if (produced) *produced = KeysValues{keys, values, layer};
    if (positionScale) queries = scaledByPosition(queries, pass, layer);
    auto out = shared ? pass.attendShared(queries, keys, values, options, layer, shared->layer)
                      : pass.attend(queries, keys, values, options, layer);
    out = mx::reshape(L == 1 ? out : mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
    // The gate acts on the joined heads before the output projection mixes them, so each feature
    // is weighed by the gate feature of its own head.
    if (gate) out = mx::multiply(out, mx::sigmoid(*gate));
    return (*o)(out);
  }
};

// down(activation(gate(x)) * up(x)), with gate and up either as two projections or as one twice as
// wide. `up` stays empty in the fused case.
struct DenseFeedForward {
  LinearSlot gate, up, down;  // gate holds the fused projection when `fused`
  Activation activation;
  bool fused;
  int intermediate;

  mx::array operator()(const mx::array& x) const {
    mx::array g = x, u = x;
    if (fused) {
      auto h = (*gate)(x);
      int B = h.shape(0), L = h.shape(1);
      // The first half of the fused output is the gate and the second the up part: with
      // `intermediate` 8192, columns 0 to 8191 and 8192 to 16383. Swapping them would put the
      // activation on the wrong half.
      g = mx::slice(h, {0, 0, 0}, {B, L, intermediate});
      u = mx::slice(h, {0, 0, intermediate}, {B, L, 2 * intermediate});
    } else {
      // One call for both projections, which read the same x; the products come back in the order
      // of the list.
      auto products = linearProducts(x, {gate.get(), up.get()});
      g = products[0];
      u = products[1];
    }
    return (*down)(activation == Activation::silu ? swiGlu(g, u) : geluTanhGlu(g, u));
  }
};

// A block's use of its per-layer input (PerLayerInputs).
struct PerLayerInput {
  // `gate` takes the hidden size down to the per-layer size, and `projection` takes the product
  // back up.
  LinearSlot gate, projection;
  RmsNorm norm;
};

// One layer with its weights. buildDecoder sets exactly one of `dense` and `sparse`, and at most
// one of `convolution` and `delta`; with either of those, the attention's projections stay empty
// and must not be called.
struct Block {
  Attention attention;
  std::optional<DenseFeedForward> dense;
  std::optional<SparseMoe> sparse;
  std::optional<RmsNorm> beforeAttention, afterAttention, beforeFeedForward, afterFeedForward;
  int rope;
  // In place of the attention (whose norms then sit around it).
  std::optional<ShortConvolution> convolution;
  std::optional<GatedDelta> delta;
  int keysFrom = -1;              // LayerDescription::keysFrom
  // Set on an earlier block when a later one that names it is built; block() then stores the keys
  // and values during the pass.
  bool keysShared = false;        // a later layer attends over its keys
  std::optional<PerLayerInput> perLayer;
  std::optional<mx::array> scalar;  // layer_scalar
};

// The whole model's side of the per-layer inputs.
struct PerLayerTables {
  // One row per token holding layers x size values, the inputs of all layers side by side.
  Embedding table;
  LinearSlot projection;
  RmsNorm norm;
  int size;
};

mx::array normed(const std::optional<RmsNorm>& norm, const mx::array& x) {
  return norm ? (*norm)(x) : x;
}

// The model that buildDecoder assembles. The base class drives a pass through beginPass, block and
// finalNormed; this class adds what the description asks for around them, and keeps the path names
// under which adapters find the linear layers.
class DescribedDecoder final : public DecoderModel {
 public:
  // The base reads the size of `blocks` before it is moved away, and shared_ takes its size from
  // blocks_. Members are initialised in the order of their declaration, so blocks_ must stay ahead
  // of shared_.
  DescribedDecoder(Embedding embed, RmsNorm norm, LinearSlot lmHead, std::vector<Block> blocks,
                   const DecoderDescription& d)
      : DecoderModel(std::move(embed), std::move(norm), std::move(lmHead),
                     static_cast<int>(blocks.size())),
        blocks_(std::move(blocks)), shared_(blocks_.size()), ropes_(d.ropes), embeddingScale_(d.embeddingScale),
        residualScale_(d.residualScale), logitsDivisor_(d.logitsDivisor),
        finalSoftCap_(d.finalSoftCap), blockPath_(d.prefix + "model.layers."),
        feedForward_(d.feedForward.module + "."), attentionOutput_(d.attention.outputName),
        gateName_(d.feedForward.gateName), upName_(d.feedForward.upName),
        downName_(d.feedForward.downName),
        convolution_(d.shortConvolution ? d.shortConvolution->module + "." : ""),
        delta_(d.gatedDelta ? d.gatedDelta->module + "." : "") {}

  void setPerLayerTables(PerLayerTables tables) { perLayer_ = std::move(tables); }

  // This and the next two overrides pass the base's logits through finished(), so that the divisor
  // or the soft cap applies whichever way a caller asks for them.
  mx::array operator()(const mx::array& tokens, KVCache* cache) override {
    return finished(DecoderModel::operator()(tokens, cache));
  }
  mx::array lastLogits(const mx::array& tokens, KVCache* cache) override {
    return finished(DecoderModel::lastLogits(tokens, cache));
  }
  mx::array logitsOf(const mx::array& hidden) override {
    return finished(DecoderModel::logitsOf(hidden));
  }

  // The result points into blocks_, so the slots are valid only while the model lives. Names
  // follow the checkpoint's modules, and layers that were not loaded are left out rather than
  // given as empty slots.
  std::optional<std::vector<AdaptableBlock>> adaptableBlocks() override {
    std::vector<AdaptableBlock> result;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      auto& b = blocks_[i];
      AdaptableBlock block{blockPath_ + std::to_string(i), {}, {}};
      auto& linears = block.linears;
      if (b.convolution) {
        linears.push_back({convolution_ + "in_proj", &b.convolution->in});
        linears.push_back({convolution_ + "out_proj", &b.convolution->out});
      } else if (b.delta) {
        for (auto [name, slot] : {std::pair{"in_proj_qkv", &b.delta->qkv},
                                  std::pair{"in_proj_z", &b.delta->z},
                                  std::pair{"in_proj_b", &b.delta->b},
                                  std::pair{"in_proj_a", &b.delta->a},
                                  std::pair{"out_proj", &b.delta->out}})
          linears.push_back({delta_ + name, slot});
      } else if (b.attention.fused) {
        linears.push_back({"self_attn.qkv_proj", &b.attention.q});
      } else {
        linears.push_back({"self_attn.q_proj", &b.attention.q});
        // A layer that attends over another's keys has neither k nor v of its own, and one that
        // makes its values from the keys has no v.
        if (b.keysFrom < 0) linears.push_back({"self_attn.k_proj", &b.attention.k});
        if (b.keysFrom < 0 && !b.attention.valuesFromKeys)
          linears.push_back({"self_attn.v_proj", &b.attention.v});
      }
      if (!b.convolution && !b.delta)
        linears.push_back({"self_attn." + attentionOutput_, &b.attention.o});
      const std::string& f = feedForward_;
      if (b.sparse) {
        linears.push_back({f + "gate", &b.sparse->router});
        // The experts are listed by projection, not by expert: slot n of each of the three lists
        // belongs to expert n, so the loop must push to all three each time.
        ExpertLinears gates{f + "switch_mlp.gate_proj", {}}, ups{f + "switch_mlp.up_proj", {}},
            downs{f + "switch_mlp.down_proj", {}};
        for (auto& expert : b.sparse->experts) {
          gates.slots.push_back(&expert.gate);
          ups.slots.push_back(&expert.up);
          downs.slots.push_back(&expert.down);
        }
        block.experts = {std::move(gates), std::move(ups), std::move(downs)};
      } else if (b.dense->fused) {
        linears.push_back({f + "gate_up_proj", &b.dense->gate});
        linears.push_back({f + "down_proj", &b.dense->down});
      } else {
        linears.push_back({f + gateName_, &b.dense->gate});
        linears.push_back({f + upName_, &b.dense->up});
        linears.push_back({f + downName_, &b.dense->down});
      }
      if (b.perLayer) {
        linears.push_back({"per_layer_input_gate", &b.perLayer->gate});
        linears.push_back({"per_layer_projection", &b.perLayer->projection});
      }
      result.push_back(std::move(block));
    }
    return result;
  }

  // Packing needs each row's result to be independent of the other rows, so one sparse layer or
  // per-layer projection that cannot promise this rules it out for the whole model.
  bool packs() override {
    if (!DecoderModel::packs()) return false;
    for (const auto& b : blocks_)
      if (b.sparse && !b.sparse->rowIndependent()) return false;
    if (perLayer_ && !perLayer_->projection->rowIndependent()) return false;
    return true;
  }

 protected:
  // Computes the inputs of all layers at once, from the tokens and from their embeddings, for
  // block() to slice. It scales the embeddings itself because block 0 does so only later.
  void beginPass(const mx::array& tokens, const mx::array& embedded) override {
    if (!perLayer_) return;
    const auto& t = *perLayer_;
    // The per-layer table has a vocabulary size of its own, which may differ from the main
    // embedding's, so the tokens are checked against its rows before the lookup.
    checkTokenRange(tokens, t.table.rows());
    auto x = scaledEmbedding(embedded);
    const int B = x.shape(0), L = x.shape(1), layers = static_cast<int>(blocks_.size());
    auto own = mx::astype(t.table(tokens), x.dtype());
    // The looked-up part is multiplied by the root of its width, 16 for a size of 256, and the
    // projected part divided by the root of the hidden size, about 0.0221 for 2048.
    own = scaled(own, static_cast<float>(std::sqrt(static_cast<double>(t.size))));
    auto projected = scaled((*t.projection)(x),
                            static_cast<float>(1.0 / std::sqrt(static_cast<double>(x.shape(2)))));
    // Split by layer before the norm, whose weight has `size` entries: each layer's share is
    // normed on its own.
    projected = t.norm(mx::reshape(projected, {B, L, layers, t.size}));
    perLayerInputs_ = scaled(mx::add(projected, mx::reshape(own, {B, L, layers, t.size})),
                             static_cast<float>(1.0 / std::sqrt(2.0)));
  }

  // Runs one layer: mixer, residual sum, feed-forward, residual sum, then the per-layer input and
  // the scalar where there are any. Blocks must run in index order, since a block may take its
  // norm or its keys from an earlier one.
  mx::array block(int index, const mx::array& input, Pass& pass) override {
    const auto& b = blocks_[index];
    auto x = index == 0 ? scaledEmbedding(input) : input;
    auto residual = [&](const mx::array& y) {
      return residualScale_ ? scaled(y, *residualScale_) : y;
    };
    // The block before may have computed this norm along with its last sum. Taken before anything
    // else, so that a pending norm never outlasts the block it was meant for.
    auto before = takeNormed(x);
    auto mixerInput = before ? *before : normed(b.beforeAttention, x);
    const KeysValues* shared = nullptr;
    if (b.keysFrom >= 0) {
      // Empty when the layer that owns the keys has not run in this pass; attending over nothing
      // is refused rather than falling back to keys this layer does not have.
      const auto& source = shared_.at(static_cast<std::size_t>(b.keysFrom));
      if (!source) throw std::logic_error("[runtime] a layer's shared keys were not computed");
      shared = &*source;
    }
    auto a = b.convolution ? (*b.convolution)(mixerInput, pass, index)
             : b.delta     ? (*b.delta)(mixerInput, pass, index)
                           : b.attention(mixerInput, ropes_[b.rope], pass, index, shared,
                                         b.keysShared ? &shared_[static_cast<std::size_t>(index)] : nullptr);
    // `h` is the sum that the second residual adds to, and `in` what the feed-forward reads: the
    // norm of h, or h itself without one.
    auto [h, in] = sumAndNorm(x, residual(normed(b.afterAttention, a)), b.beforeFeedForward);
    auto f = b.sparse ? (*b.sparse)(in) : (*b.dense)(in);
    // The norm that reads this block's output (the next block's first, or the
    // final one) goes with the last residual sum when nothing comes between.
    const bool last = index + 1 == static_cast<int>(blocks_.size());
    // A per-layer input or a scalar changes the output after the sum, so a norm of the sum would
    // not be the norm of what the next block reads. Nor is there one to compute when the next
    // block has no norm before its mixer.
    const RmsNorm* next = b.perLayer || b.scalar ? nullptr
                          : last                 ? &finalNorm()
                          : blocks_[index + 1].beforeAttention ? &*blocks_[index + 1].beforeAttention
                                                               : nullptr;
    auto added = residual(normed(b.afterFeedForward, f));
    mx::array out = h;
    if (next) {
      // The sum itself is kept with its norm, because takeNormed recognises it by identity when it
      // comes back as the next input.
      auto [sum, norm] = addRmsNorm(h, added, *next);
      pending_ = Pending{sum, norm};
      out = sum;
    } else {
      out = mx::add(h, added);
    }
    if (b.perLayer) {
      if (!perLayerInputs_) throw std::logic_error("[runtime] the per-layer inputs were not computed");
      const auto& all = *perLayerInputs_;
      // Picks this layer's entry on the third axis, giving B x L x 1 x size; the reshape then
      // drops that axis to match the gate's output.
      auto own = mx::slice(all, {0, 0, index, 0}, {all.shape(0), all.shape(1), index + 1, all.shape(3)});
      own = mx::reshape(own, {all.shape(0), all.shape(1), all.shape(3)});
      // The gate reads the block's finished output, weighs the layer's own input, and the result
      // joins as a third residual.
      auto gated = geluTanhGlu((*b.perLayer->gate)(out), own);
      out = mx::add(out, b.perLayer->norm((*b.perLayer->projection)(gated)));
    }
    // Scales the whole output, residual included, and not just what the block added.
    if (b.scalar) out = mx::multiply(out, *b.scalar);
    if (last) {
      // The pass's arrays go with its graph.
      perLayerInputs_.reset();
      for (auto& kv : shared_) kv.reset();
    }
    return out;
  }

  mx::array finalNormed(const mx::array& x) override {
    // Uses the norm the last block computed with its sum when x is that very array; otherwise the
    // base computes it.
    if (auto normed = takeNormed(x)) return *normed;
    return DecoderModel::finalNormed(x);
  }

 private:
  // The embedding's rows as they enter the first block.
  mx::array scaledEmbedding(const mx::array& input) const {
    if (!embeddingScale_) return input;
    // Rounding the scale to bfloat16 first changes it even for wider activations: 45.2548 becomes
    // 45.25. Models that were trained with the rounded value need it to give the same numbers.
    auto scale = embeddingScale_->viaBfloat16
                     ? mx::astype(mx::array(embeddingScale_->value, mx::bfloat16), input.dtype())
                     : mx::array(embeddingScale_->value, input.dtype());
    return mx::multiply(input, scale);
  }

  // The divisor takes precedence: where one is set, the cap is not applied. A cap of 0 means none.
  // With a cap of 30, a logit of 60 becomes 30 tanh(2), about 28.9, so the order of logits is kept
  // while their size is bounded.
  mx::array finished(const mx::array& logits) const {
    if (logitsDivisor_) return mx::divide(logits, mx::array(*logitsDivisor_, logits.dtype()));
    if (finalSoftCap_ == 0.0f) return logits;
    auto cap = mx::array(finalSoftCap_, logits.dtype());
    return mx::multiply(mx::tanh(mx::divide(logits, cap)), cap);
  }

  // x + y and its norm (x + y itself where there is none).
  static std::pair<mx::array, mx::array> sumAndNorm(const mx::array& x, const mx::array& y,
                                                    const std::optional<RmsNorm>& norm) {
    if (norm) return addRmsNorm(x, y, *norm);
    auto sum = mx::add(x, y);
    return {sum, sum};
  }

  // The norm computed with `x` by the block before, once.
  std::optional<mx::array> takeNormed(const mx::array& x) {
    std::optional<mx::array> result;
    // Compared by array identity, not by value: a norm is used only for the array it was computed
    // from. The reset follows either way, so it serves at most once and does not keep its arrays
    // alive.
    if (pending_ && pending_->sum.id() == x.id()) result = pending_->normed;
    pending_.reset();
    return result;
  }

  // A block's output and the norm that reads it, computed together.
  struct Pending {
    mx::array sum, normed;
  };

  // adaptableBlocks hands out pointers into these, so the vector must not grow or shrink once the
  // model is built.
  std::vector<Block> blocks_;
  std::optional<Pending> pending_;
  std::vector<std::optional<KeysValues>> shared_;  // per layer, during a pass
  std::optional<PerLayerTables> perLayer_;
  std::optional<mx::array> perLayerInputs_;  // B x L x layers x size, during a pass
  // Indexed by Block::rope, whose range buildDecoder has checked.
  std::vector<Rope> ropes_;
  std::optional<EmbeddingScale> embeddingScale_;
  std::optional<float> residualScale_, logitsDivisor_;
  float finalSoftCap_;
  std::string blockPath_, feedForward_, attentionOutput_, gateName_, upName_, downName_,
      convolution_, delta_;
};

}  // namespace

// The order matters: names are settled first, then leftovers dropped, then the tie and the norm
// layout decided, and only then are weights loaded. Contradictions within the description throw
// std::logic_error, as they come from a family's code rather than from a user's file.
std::shared_ptr<LanguageModel> buildDecoder(WeightStore& w, const DecoderDescription& d) {
  const DecoderShape& s = d.shape;
  const auto& a = d.attention;
  const auto& ff = d.feedForward;
  if (d.ropes.empty()) throw std::logic_error("[runtime] a decoder description without a rope");
  const std::string& p0 = d.prefix;
  // Every lookup below, the one for lm_head.weight included, uses the names after these renames.
  for (const auto& [from, to] : d.renamedPrefixes) w.renamePrefix(from, to);
  for (const auto& prefix : d.droppedPrefixes) w.dropPrefix(prefix);
  w.dropSuffix(".rotary_emb.inv_freq");
  // The description's own answer wins over the configuration. The question comes before the drop,
  // since the presence of lm_head.weight is part of it.
  bool tied = d.tied ? *d.tied
                     : tiedEmbeddings(ConfigFields(d.config), w.contains(p0 + "lm_head.weight"));
  if (tied)
    for (const char* name : {"lm_head.weight", "lm_head.scales", "lm_head.biases"})
      w.drop(p0 + name);

  NormWeight normWeight = d.normWeight;
  if (normWeight == NormWeight::offsetFromOneUnlessConverted) {
    // The first gated delta layer's convolution tells the layout.
    normWeight = NormWeight::offsetFromOne;
    // Only the first gated delta layer is examined, hence the break. Without any such layer the
    // weights count as offsets from one.
    for (int i = 0; i < s.layers && d.gatedDelta; ++i)
      if (!d.layers.empty() && d.layers[i].mixer == Mixer::gatedDelta) {
        auto p = p0 + "model.layers." + std::to_string(i) + "." + d.gatedDelta->module + ".";
        if (convertedConvolution(w, p)) normWeight = NormWeight::plain;
        break;
      }
  }
  auto norm = [&](const std::string& name, int size) {
    auto weight = w.tensor(name, {size});
    // A stored 0.02 stands for a weight of 1.02. The one is made in the weight's own type, so the
    // sum does not widen it.
    if (normWeight == NormWeight::offsetFromOne)
      weight = mx::add(weight, mx::array(1.0f, weight.dtype()));
    return RmsNorm{std::move(weight), s.eps};
  };
  auto optionalNorm = [&](const std::string& p, const std::string& name) {
    std::optional<RmsNorm> result;
    if (!name.empty()) result = norm(p + name + ".weight", s.hidden);
    return result;
  };

  auto embed = w.embedding(p0 + "model.embed_tokens", s.vocab, s.hidden);
  std::optional<PerLayerTables> perLayer;
  if (d.perLayerInputs) {
    const auto& pl = *d.perLayerInputs;
    // 30 layers of size 256 make rows of 7680, which beginPass reshapes to 30 x 256.
    const int width = s.layers * pl.size;
    auto table = w.embedding(p0 + "model.embed_tokens_per_layer", pl.vocab, width);
    auto projection = w.linear(p0 + "model.per_layer_model_projection", s.hidden, width, false);
    auto projectionNorm = norm(p0 + "model.per_layer_projection_norm.weight", pl.size);
    perLayer.emplace(PerLayerTables{std::move(table), std::move(projection),
                                    std::move(projectionNorm), pl.size});
  }

  std::vector<Block> blocks;
  for (int i = 0; i < s.layers; ++i) {
    // An empty list gives every layer the default description; one that is not empty must have an
    // entry for each layer, as it is indexed directly.
    const LayerDescription layer = d.layers.empty() ? LayerDescription{} : d.layers[i];
    if (layer.rope < 0 || layer.rope >= static_cast<int>(d.ropes.size()))
      throw std::logic_error("[runtime] a layer's rope is not described");
    auto p = p0 + "model.layers." + std::to_string(i) + ".";
    // The values are given by position, so their order must follow the members of Block; a member
    // added in the middle needs its value here too.
    Block b{{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt, layer.rope, std::nullopt, std::nullopt, layer.keysFrom, false,
            std::nullopt, std::nullopt};
    auto& at = b.attention;
    // Zero in a layer's description means the model's own size, here and in the next two lines.
    const int headDim = layer.headDim ? layer.headDim : s.headDim;
    const int kvHeads = layer.kvHeads ? layer.kvHeads : s.kvHeads;
    const int intermediate = layer.intermediate ? layer.intermediate : s.intermediate;
    const int qDims = s.heads * headDim, kvDims = kvHeads * headDim;
    // Without a given scale it follows the layer's own head dimension, so layers with different
    // heads scale differently: 0.125 for 64, 0.0625 for 256.
    const float scale =
        a.scale.value_or(static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim))));
    const bool ownKeys = layer.keysFrom < 0;
    if (!ownKeys) {
      // The first test also guards the lookup in the last one, because `blocks` holds only layers
      // 0 to i - 1 at this point. A fused projection cannot share, since it always computes its
      // own keys and values.
      if (layer.keysFrom >= i || layer.mixer != Mixer::attention || a.fusedQkv ||
          blocks[static_cast<std::size_t>(layer.keysFrom)].convolution)
        throw std::logic_error("[runtime] a layer shares the keys of no earlier attention layer");
      // Tells the earlier block to keep its keys and values; without this the later one would find
      // none and throw during the pass.
      blocks[static_cast<std::size_t>(layer.keysFrom)].keysShared = true;
      // What a checkpoint may still hold of the keys and values it does not compute.
      for (const char* name : {"self_attn.k_proj.", "self_attn.v_proj.", "self_attn.k_norm."})
        w.dropPrefix(p + name);
    }
    at.valuesFromKeys = layer.valuesFromKeys;
    if (layer.mixer == Mixer::shortConvolution) {
      if (!d.shortConvolution)
        throw std::logic_error("[runtime] a short-convolution layer is not described");
      const auto& c = *d.shortConvolution;
      b.convolution = loadShortConvolution(w, p + c.module + ".", s.hidden, c.width, c.bias);
    } else if (layer.mixer == Mixer::gatedDelta) {
      if (!d.gatedDelta) throw std::logic_error("[runtime] a gated delta layer is not described");
      b.delta = loadGatedDelta(w, p + d.gatedDelta->module + ".", s.hidden, d.gatedDelta->shape,
                               s.eps);
    } else if (a.fusedQkv) {
      // Room for the queries and for equally wide keys and values: 8 heads and 2 key-value heads
      // of 64 give 512 + 2 x 128 = 768.
      at.q = w.linear(p + "self_attn.qkv_proj", s.hidden, qDims + 2 * kvDims, a.qkvBias);
    } else {
      at.q = w.linear(p + "self_attn.q_proj", s.hidden, a.outputGate ? 2 * qDims : qDims,
                      a.qkvBias);
      if (ownKeys) at.k = w.linear(p + "self_attn.k_proj", s.hidden, kvDims, a.qkvBias);
      if (ownKeys && !layer.valuesFromKeys)
        at.v = w.linear(p + "self_attn.v_proj", s.hidden, kvDims, a.qkvBias);
    }
    const bool attends = !b.convolution && !b.delta;
    if (attends) at.o = w.linear(p + "self_attn." + a.outputName, qDims, s.hidden, a.oBias);
    if (attends && a.queryKeyNorm != QueryKeyNorm::none) {
      bool perHead = a.queryKeyNorm == QueryKeyNorm::perHead;
      // The weight's size follows where the norm runs: one head's features, or the whole projected
      // row.
      at.qNorm = norm(p + "self_attn." + a.queryNormName + ".weight", perHead ? headDim : qDims);
      if (ownKeys)
        at.kNorm = norm(p + "self_attn." + a.keyNormName + ".weight", perHead ? headDim : kvDims);
    }
    if (attends && ownKeys && a.valueNorm) {
      // The same computation as a weighted norm, with weights of 1 (exact).
      auto dtype = at.qNorm ? at.qNorm->weight.dtype() : mx::float32;
      at.vNorm = RmsNorm{mx::ones({headDim}, dtype), s.eps};
    }
    // Filled in for every kind of mixer, but read only by layers that attend.
    at.normKind = a.queryKeyNorm;
    at.fused = a.fusedQkv;
    at.heads = s.heads;
    at.kvHeads = kvHeads;
    at.headDim = headDim;
    at.options = AttentionOptions{scale, layer.window, a.softCap};
    at.positionScale = a.queryPositionScale;
    at.rotates = layer.rotates;
    at.outputGate = a.outputGate;

    const std::string m = p + ff.module + ".";
    if (layer.sparse) {
      // Experts are described once for the model, and each layer chooses between them and the
      // dense feed-forward.
      if (!ff.sparse) throw std::logic_error("[runtime] a sparse layer without experts");
      const auto& e = *ff.sparse;
      b.sparse = loadSparseMoe(w, m, s.hidden, e.intermediate, e.experts, e.names, e.topK,
                               e.routing, e.normalise);
    } else {
      DenseFeedForward dense{{}, {}, {}, ff.activation, ff.fusedGateUp, intermediate};
      if (ff.fusedGateUp) {
        dense.gate = w.linear(m + "gate_up_proj", s.hidden, 2 * intermediate, ff.bias);
      } else {
        dense.gate = w.linear(m + ff.gateName, s.hidden, intermediate, ff.bias);
        dense.up = w.linear(m + ff.upName, s.hidden, intermediate, ff.bias);
      }
      dense.down = w.linear(m + ff.downName, intermediate, s.hidden, ff.bias);
      b.dense = std::move(dense);
    }
    b.beforeAttention = optionalNorm(p, d.norms.beforeAttention);
    b.afterAttention = optionalNorm(p, d.norms.afterAttention);
    b.beforeFeedForward = optionalNorm(p, d.norms.beforeFeedForward);
    b.afterFeedForward = optionalNorm(p, d.norms.afterFeedForward);
    if (perLayer) {
      auto gate = w.linear(p + "per_layer_input_gate", s.hidden, perLayer->size, false);
      auto projection = w.linear(p + "per_layer_projection", perLayer->size, s.hidden, false);
      b.perLayer.emplace(PerLayerInput{std::move(gate), std::move(projection),
                                       norm(p + "post_per_layer_input_norm.weight", s.hidden)});
    }
    if (d.layerScalars) b.scalar = w.tensor(p + "layer_scalar", {1});
    blocks.push_back(std::move(b));
  }
  auto finalNorm = norm(p0 + d.finalNorm + ".weight", s.hidden);
  LinearSlot lmHead;
  // A tied model leaves this slot empty, its stored lm_head having been dropped above.
  if (!tied) lmHead = w.linear(p0 + "lm_head", s.hidden, s.vocab, false);
  auto model = std::make_shared<DescribedDecoder>(std::move(embed), std::move(finalNorm),
                                                  std::move(lmHead), std::move(blocks), d);
  if (perLayer) model->setPerLayerTables(std::move(*perLayer));
  return model;
}

// `describe` runs here and not in the builder, so a bad configuration throws before weights are
// needed. The builder holds its own copy of the description and may outlive `config`.
ModelBuilder describedDecoder(const Json& config, DescribeDecoder describe) {
  auto description = describe(config);
  return [description](WeightStore& weights) { return buildDecoder(weights, description); };
}

}  // namespace velto::runtime

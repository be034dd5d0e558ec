// Phi-3, Phi-3.5 and Phi-4-mini (model_type "phi3"): pre-norm decoder blocks
// whose queries, keys and values come out of one fused projection and whose
// feed-forward gate and up halves come out of another. RoPE turns only the
// first partial_rotary_factor of each head; the long-context checkpoints use
// LongRoPE ("longrope", formerly "su"): every frequency divided by its own
// factor, and the rotated features scaled by an attention factor.
//
// LongRoPE defines a short and a long factor list, the long one for sequences
// beyond original_max_position_embeddings. We rotate with the long factors at
// every length, as mlx-lm does: a position's rotation then never depends on
// the length of the pass it runs in (chunked prefill, cached prefixes and
// packed passes keep their bits), and the short list is only checked.
// sliding_window is not applied, as mlx-lm does not: Phi-4-mini's 262144 is
// past its context, but Phi-3-mini-4k's 2047 would narrow what positions
// beyond 2047 see in transformers.

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/architectures.h"
#include "runtime/decoder.h"

namespace velto::runtime {
namespace {

struct Phi3Config : DecoderShape {
  int headDim = 0;
  int rotaryDims = 0;
  double base = 10000.0;
  // LongRoPE only: the long factors' periods and the attention factor.
  std::optional<std::vector<float>> periods;
  double attentionFactor = 1.0;
  Json raw;

  static Phi3Config decode(const Json& json) {
    ConfigFields f(json);
    Phi3Config c;
    static_cast<DecoderShape&>(c) = readDecoderShape(f);
    c.eps = static_cast<float>(f.number("rms_norm_eps", 1e-5));
    checkHeadGrouping(c.heads, c.kvHeads);
    if (!f.has("head_dim") && c.hidden % c.heads != 0)
      throw std::invalid_argument("hidden_size (" + std::to_string(c.hidden) +
                                  ") must be a multiple of num_attention_heads (" +
                                  std::to_string(c.heads) + ")");
    c.headDim = f.dimension("head_dim", c.hidden / c.heads);
    if (static_cast<long long>(c.heads + 2 * c.kvHeads) * c.headDim > (1 << 24))
      throw std::invalid_argument(
          "(num_attention_heads + 2 x num_key_value_heads) x head_dim exceeds 16777216");
    if (2LL * c.intermediate > (1 << 24))
      throw std::invalid_argument("2 x intermediate_size exceeds 16777216");

    // Newer configurations gather the RoPE settings in "rope_parameters".
    const Json* parameters = f.find("rope_parameters");
    std::optional<ConfigFields> parameterFields;
    if (parameters && parameters->is_object())
      parameterFields.emplace(*parameters, "rope_parameters");

    const char* factorKey = "partial_rotary_factor";
    double partial = 1.0;
    if (f.has(factorKey)) partial = f.number(factorKey);
    else if (parameterFields && parameterFields->has(factorKey))
      partial = parameterFields->number(factorKey);
    if (!(partial > 0.0 && partial <= 1.0))
      throw std::invalid_argument("field 'partial_rotary_factor' must be in (0, 1], found " +
                                  std::to_string(partial));
    c.rotaryDims = static_cast<int>(c.headDim * partial);
    if (c.rotaryDims < 2 || c.rotaryDims % 2 != 0)
      throw std::invalid_argument("head_dim (" + std::to_string(c.headDim) +
                                  ") x partial_rotary_factor must give an even number of "
                                  "rotary features, found " + std::to_string(c.rotaryDims));

    if (f.has("rope_theta")) c.base = f.number("rope_theta");
    else if (parameterFields && parameterFields->has("rope_theta"))
      c.base = parameterFields->number("rope_theta");

    const Json* scaling = f.find("rope_scaling");
    std::string where = "rope_scaling";
    if (!scaling && parameterFields) {
      scaling = parameters;
      where = "rope_parameters";
    }
    if (scaling) {
      if (!scaling->is_object())
        throw std::invalid_argument("field '" + where + "' must be an object, found " +
                                    scaling->dump());
      ConfigFields s(*scaling, where);
      std::string type = s.string("rope_type", s.string("type", "default"));
      if (type == "longrope" || type == "su") {
        c.decodeLongRope(f, s, where);
      } else if (type != "default") {
        throw std::invalid_argument("rope scaling type '" + type +
                                    "' is not supported (expected longrope or su)");
      }
    }
    c.raw = json;
    return c;
  }

  // The factor list `key` of `scaling`: one positive number per rotary pair.
  std::vector<double> factors(const ConfigFields& scaling, const std::string& where,
                              const std::string& key) const {
    std::string name = "field '" + where + "." + key + "'";
    const Json* list = scaling.find(key);
    if (!list) throw std::invalid_argument(name + " is missing");
    if (!list->is_array())
      throw std::invalid_argument(name + " must be a list of numbers, found " + list->dump());
    std::size_t expected = static_cast<std::size_t>(rotaryDims / 2);
    if (list->size() != expected)
      throw std::invalid_argument(name + " must have " + std::to_string(expected) +
                                  " entries (half of " + std::to_string(rotaryDims) +
                                  " rotary features), found " + std::to_string(list->size()));
    std::vector<double> values;
    for (const auto& entry : *list) {
      if (!entry.is_number() || !(entry.get<double>() > 0.0))
        throw std::invalid_argument(name + " must hold positive numbers, found " +
                                    entry.dump());
      values.push_back(entry.get<double>());
    }
    return values;
  }

  void decodeLongRope(const ConfigFields& f, const ConfigFields& scaling,
                      const std::string& where) {
    factors(scaling, where, "short_factor");
    auto longFactors = factors(scaling, where, "long_factor");
    // The configuration's own length (4096 when absent), also over one inside
    // the scaling entry.
    int original = f.dimension("original_max_position_embeddings", 4096);
    if (original < 2)
      throw std::invalid_argument("field 'original_max_position_embeddings' must be at least 2");
    double factor = scaling.has("factor")
                        ? scaling.number("factor")
                        : f.dimension("max_position_embeddings") / static_cast<double>(original);
    if (scaling.has("attention_factor")) {
      attentionFactor = scaling.number("attention_factor");
      if (!(attentionFactor > 0.0))
        throw std::invalid_argument("field '" + where + ".attention_factor' must be positive");
    } else if (factor > 1.0) {
      attentionFactor = std::sqrt(1.0 + std::log(factor) / std::log(static_cast<double>(original)));
    }
    // Pair i turns with period factor_i · base^(2i / rotaryDims).
    std::vector<float> result;
    for (int i = 0; i < rotaryDims / 2; ++i) {
      float exponent = static_cast<float>(2 * i) / static_cast<float>(rotaryDims);
      result.push_back(static_cast<float>(longFactors[i]) *
                       std::pow(static_cast<float>(base), exponent));
    }
    periods = std::move(result);
  }

  Rope rope() const {
    if (periods) return Rope::withPeriods(rotaryDims, *periods);
    return Rope::fromConfig(ConfigFields(raw), rotaryDims);
  }
};

struct Phi3Attention {
  LinearSlot qkv, o;
  int heads, kvHeads, headDim;
  float scale;
  // LongRoPE's attention factor on the rotary features, 1 on the others; none
  // when it is 1 throughout.
  std::optional<mx::array> gain;

  mx::array operator()(const mx::array& x, const Rope& rope, Pass& pass, int layer) const {
    int B = x.shape(0), L = x.shape(1);
    auto fused = (*qkv)(x);
    // The fused output is the queries, then the keys, then the values.
    auto part = [&](int first, int count) {
      auto y = mx::slice(fused, {0, 0, first * headDim}, {B, L, (first + count) * headDim});
      return mx::transpose(mx::reshape(y, {B, L, count, headDim}), {0, 2, 1, 3});
    };
    auto queries = part(0, heads);
    auto keys = part(heads, kvHeads);
    auto values = part(heads + kvHeads, kvHeads);
    if (gain) {
      // In the activations' type, as a scalar factor would be.
      auto g = mx::astype(*gain, queries.dtype());
      queries = mx::multiply(queries, g);
      keys = mx::multiply(keys, g);
    }
    auto out = pass.attend(rope(queries, pass, layer), rope(keys, pass, layer), values, scale,
                           layer);
    out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
    return (*o)(out);
  }
};

// down(silu(gate) * up), gate and up being the halves of one projection.
struct Phi3Mlp {
  LinearSlot gateUp, down;
  int intermediate;

  mx::array operator()(const mx::array& x) const {
    auto h = (*gateUp)(x);
    int B = h.shape(0), L = h.shape(1);
    auto gate = mx::slice(h, {0, 0, 0}, {B, L, intermediate});
    auto up = mx::slice(h, {0, 0, intermediate}, {B, L, 2 * intermediate});
    return (*down)(swiGlu(gate, up));
  }
};

struct Phi3Block {
  Phi3Attention attention;
  Phi3Mlp mlp;
  RmsNorm inputNorm, postAttentionNorm;
};

class Phi3Model final : public DecoderModel {
 public:
  Phi3Model(Embedding embed, RmsNorm norm, LinearSlot lmHead, std::vector<Phi3Block> blocks,
            Rope rope)
      : DecoderModel(std::move(embed), std::move(norm), std::move(lmHead),
                     static_cast<int>(blocks.size())),
        blocks_(std::move(blocks)), rope_(std::move(rope)) {}

  // The paths mlx-lm's LoRA training addresses; a fused projection is one
  // linear layer.
  std::optional<std::vector<AdaptableBlock>> adaptableBlocks() override {
    std::vector<AdaptableBlock> result;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      auto& b = blocks_[i];
      result.push_back({"model.layers." + std::to_string(i),
                        {{"self_attn.qkv_proj", &b.attention.qkv},
                         {"self_attn.o_proj", &b.attention.o},
                         {"mlp.gate_up_proj", &b.mlp.gateUp},
                         {"mlp.down_proj", &b.mlp.down}},
                        {}});
    }
    return result;
  }

 protected:
  mx::array block(int index, const mx::array& x, Pass& pass) override {
    const auto& b = blocks_[index];
    auto h = mx::add(x, b.attention(b.inputNorm(x), rope_, pass, index));
    return mx::add(h, b.mlp(b.postAttentionNorm(h)));
  }

 private:
  std::vector<Phi3Block> blocks_;
  Rope rope_;
};

std::shared_ptr<LanguageModel> buildPhi3(const Phi3Config& c, WeightStore& w) {
  ConfigFields fields(c.raw);
  bool tied = dropDecoderLeftovers(fields, w);
  std::optional<mx::array> gain;
  if (c.attentionFactor != 1.0) {
    std::vector<float> values(static_cast<std::size_t>(c.headDim), 1.0f);
    for (int i = 0; i < c.rotaryDims; ++i) values[i] = static_cast<float>(c.attentionFactor);
    gain = mx::array(values.data(), {c.headDim}, mx::float32);
  }
  int qDims = c.heads * c.headDim, qkvDims = (c.heads + 2 * c.kvHeads) * c.headDim;
  auto embed = w.embedding("model.embed_tokens", c.vocab, c.hidden);
  std::vector<Phi3Block> blocks;
  for (int i = 0; i < c.layers; ++i) {
    auto p = blockPrefix(i);
    // Braced initialisation keeps the loading order: attention, mlp, norms.
    blocks.push_back(Phi3Block{
        Phi3Attention{w.linear(p + "self_attn.qkv_proj", c.hidden, qkvDims, false),
                      w.linear(p + "self_attn.o_proj", qDims, c.hidden, false), c.heads,
                      c.kvHeads, c.headDim,
                      static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim))),
                      gain},
        Phi3Mlp{w.linear(p + "mlp.gate_up_proj", c.hidden, 2 * c.intermediate, false),
                w.linear(p + "mlp.down_proj", c.intermediate, c.hidden, false),
                c.intermediate},
        loadRmsNorm(w, p + "input_layernorm.weight", c.hidden, c.eps),
        loadRmsNorm(w, p + "post_attention_layernorm.weight", c.hidden, c.eps)});
  }
  auto norm = loadRmsNorm(w, "model.norm.weight", c.hidden, c.eps);
  LinearSlot lmHead;
  if (!tied) lmHead = w.linear("lm_head", c.hidden, c.vocab, false);
  return std::make_shared<Phi3Model>(std::move(embed), std::move(norm), std::move(lmHead),
                                     std::move(blocks), c.rope());
}

}  // namespace

ModelBuilder decodePhi3(const Json& json) {
  auto config = Phi3Config::decode(json);
  config.rope();  // validate the RoPE settings now
  return [config](WeightStore& weights) { return buildPhi3(config, weights); };
}

}  // namespace velto::runtime

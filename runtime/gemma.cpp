// Gemma 2 and Gemma 3 (text, and the text part of the multimodal checkpoints):
// decoder blocks with a norm before and after both the attention and the
// feed-forward, Gemma's RMS norm (weights stored as offsets from 1), a GELU
// (tanh) gated feed-forward, embeddings scaled by sqrt(hidden_size), queries
// scaled by query_pre_attn_scalar^-0.5 and sliding-window attention on the
// local layers. Gemma 2 caps the attention logits and the final logits with
// tanh and slides on even layers; Gemma 3 normalises each query and key head,
// gives its local layers a RoPE base of their own and makes every
// sliding_window_pattern-th layer global (or follows "layer_types"). The
// output projection is the embedding.

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/architectures.h"
#include "runtime/decoder.h"

namespace velto::runtime {
namespace {

enum class Family { gemma2, gemma3 };

struct GemmaConfig : DecoderShape {
  Family family;
  std::string prefix;  // of every array name: "language_model." in a multimodal checkpoint
  int headDim;
  float queryScale;
  float attentionCap, finalCap;  // 0: none
  int window;
  std::vector<bool> sliding;  // per layer
  Json text;                  // the text model's settings

  static GemmaConfig decode(const Json& json, Family family, bool multimodal);
};

// A soft cap: a positive number, null (or 0) for none, `fallback` when absent.
float softCap(const Json& object, const ConfigFields& f, const std::string& key,
              const std::string& field, double fallback) {
  if (object.contains(key) && object.at(key).is_null()) return 0.0f;
  double cap = f.number(key, fallback);
  if (!(cap >= 0.0) || !std::isfinite(cap))
    throw std::invalid_argument(field + " must be a positive number or null, found " +
                                f.find(key)->dump());
  return static_cast<float>(cap);
}

GemmaConfig GemmaConfig::decode(const Json& json, Family family, bool multimodal) {
  GemmaConfig c;
  c.family = family;
  c.text = json;
  std::string where;
  if (multimodal) {
    ConfigFields top(json);
    const Json* text = top.find("text_config");
    if (!text) throw std::invalid_argument("field 'text_config' is missing");
    if (!text->is_object())
      throw std::invalid_argument("field 'text_config' must be an object, found " + text->dump());
    c.text = *text;
    c.prefix = "language_model.";
    where = "text_config";
  }
  ConfigFields f(c.text, where);
  auto field = [&](const std::string& key) {
    return "field '" + (where.empty() ? key : where + "." + key) + "'";
  };
  // The published configuration classes' defaults where a checkpoint may leave
  // a setting out (Gemma 3's multimodal configurations often do).
  const bool gemma3 = family == Family::gemma3;
  c.hidden = f.dimension("hidden_size");
  c.layers = f.dimension("num_hidden_layers");
  c.intermediate = f.dimension("intermediate_size");
  c.heads = f.dimension("num_attention_heads", 8);
  c.kvHeads = f.dimension("num_key_value_heads", 4);
  c.vocab = f.dimension("vocab_size", gemma3 ? 262208 : 256000);
  c.eps = static_cast<float>(f.number("rms_norm_eps", 1e-6));
  checkHeadGrouping(c.heads, c.kvHeads);
  c.headDim = f.dimension("head_dim", 256);
  checkHeadDim(c.heads, c.headDim);
  double scalar = f.number("query_pre_attn_scalar", 256.0);
  if (!(scalar > 0.0) || !std::isfinite(scalar))
    throw std::invalid_argument(field("query_pre_attn_scalar") + " must be positive, found " +
                                std::to_string(scalar));
  c.queryScale = static_cast<float>(1.0 / std::sqrt(scalar));
  c.attentionCap = softCap(c.text, f, "attn_logit_softcapping", field("attn_logit_softcapping"), gemma3 ? 0.0 : 50.0);
  c.finalCap = softCap(c.text, f, "final_logit_softcapping", field("final_logit_softcapping"), gemma3 ? 0.0 : 30.0);
  c.window = f.integer("sliding_window", 4096);
  if (c.window < 1)
    throw std::invalid_argument(field("sliding_window") + " must be positive, found " +
                                std::to_string(c.window));

  // Which layers slide: "layer_types" when given, else Gemma 2's even layers or
  // all but every sliding_window_pattern-th layer of Gemma 3.
  c.sliding.resize(static_cast<std::size_t>(c.layers));
  if (const Json* types = f.find("layer_types")) {
    bool valid = types->is_array() && static_cast<int>(types->size()) == c.layers;
    for (std::size_t i = 0; valid && i < types->size(); ++i) {
      const auto& t = (*types)[i];
      valid = t.is_string() && (t == "sliding_attention" || t == "full_attention");
      if (valid) c.sliding[i] = t == "sliding_attention";
    }
    if (!valid)
      throw std::invalid_argument(field("layer_types") + " must list " +
                                  std::to_string(c.layers) +
                                  " entries, each sliding_attention or full_attention");
  } else if (gemma3) {
    int pattern = f.dimension("sliding_window_pattern", 6);
    for (int i = 0; i < c.layers; ++i) c.sliding[i] = (i + 1) % pattern != 0;
  } else {
    for (int i = 0; i < c.layers; ++i) c.sliding[i] = i % 2 == 0;
  }
  // Validate the RoPE settings now.
  Rope::fromConfig(f, c.headDim, gemma3 ? 1000000.0 : 10000.0);
  if (gemma3) f.number("rope_local_base_freq", 10000.0);
  return c;
}

// Gemma's RMS norm: x normalised, times (1 + weight). The sum is taken once, in
// the weight's element type.
RmsNorm loadGemmaNorm(WeightStore& w, const std::string& name, int size, float eps) {
  auto weight = w.tensor(name, {size});
  return RmsNorm{mx::add(weight, mx::array(1.0f, weight.dtype())), eps};
}

// gelu(gate) * up with GELU's tanh approximation, in float32 with one rounding
// at the end (element by element, so a row's result is that of the row alone).
mx::array geluTanhGlu(const mx::array& gate, const mx::array& up) {
  auto g = mx::astype(gate, mx::float32);
  auto f = [](double v) { return mx::array(static_cast<float>(v), mx::float32); };
  auto inner = mx::multiply(f(std::sqrt(2.0 / M_PI)),
                            mx::add(g, mx::multiply(f(0.044715), mx::multiply(g, mx::multiply(g, g)))));
  auto gelu = mx::multiply(mx::multiply(f(0.5), g), mx::add(f(1.0), mx::tanh(inner)));
  return mx::astype(mx::multiply(gelu, mx::astype(up, mx::float32)), gate.dtype());
}

struct GeluMlp {
  LinearSlot gate, up, down;
  mx::array operator()(const mx::array& x) const {
    return (*down)(geluTanhGlu((*gate)(x), (*up)(x)));
  }
};

struct GemmaAttention {
  LinearSlot q, k, v, o;
  std::optional<RmsNorm> qNorm, kNorm;  // Gemma 3
  int heads, kvHeads, headDim;
  AttentionOptions options;

  mx::array operator()(const mx::array& x, const Rope& rope, Pass& pass, int layer) const {
    int B = x.shape(0), L = x.shape(1);
    auto heads4 = [&](const mx::array& y, int n) { return mx::reshape(y, {B, L, n, headDim}); };
    auto toHeads = [](const mx::array& y) { return mx::transpose(y, {0, 2, 1, 3}); };
    auto queries = heads4((*q)(x), heads);
    auto keys = heads4((*k)(x), kvHeads);
    if (qNorm) queries = (*qNorm)(queries);
    if (kNorm) keys = (*kNorm)(keys);
    auto values = toHeads(heads4((*v)(x), kvHeads));
    auto out = pass.attend(rope(toHeads(queries), pass, layer), rope(toHeads(keys), pass, layer),
                           values, options, layer);
    out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim});
    return (*o)(out);
  }
};

struct GemmaBlock {
  GemmaAttention attention;
  GeluMlp mlp;
  RmsNorm inputNorm, postAttentionNorm, preFeedforwardNorm, postFeedforwardNorm;
  bool local;  // sliding window (and, in Gemma 3, the local RoPE)
};

class GemmaModel final : public DecoderModel {
 public:
  GemmaModel(Embedding embed, RmsNorm norm, LinearSlot lmHead, std::vector<GemmaBlock> blocks,
             Rope global, Rope local, const GemmaConfig& c)
      : DecoderModel(std::move(embed), std::move(norm), std::move(lmHead),
                     static_cast<int>(blocks.size())),
        blocks_(std::move(blocks)), global_(std::move(global)), local_(std::move(local)),
        family_(c.family), embedScale_(std::sqrt(static_cast<double>(c.hidden))),
        finalCap_(c.finalCap), blockPath_(c.prefix + "model.layers.") {}

  mx::array operator()(const mx::array& tokens, KVCache* cache) override {
    return capped(DecoderModel::operator()(tokens, cache));
  }
  mx::array lastLogits(const mx::array& tokens, KVCache* cache) override {
    return capped(DecoderModel::lastLogits(tokens, cache));
  }
  mx::array logitsOf(const mx::array& hidden) override {
    return capped(DecoderModel::logitsOf(hidden));
  }

  std::optional<std::vector<AdaptableBlock>> adaptableBlocks() override {
    return llamaShapedBlocks(blocks_, blockPath_);
  }

 protected:
  mx::array block(int index, const mx::array& input, Pass& pass) override {
    const auto& b = blocks_[index];
    // The embedding's rows enter the first block scaled by sqrt(hidden_size),
    // the factor in the activations' element type (Gemma 3 rounds it to
    // bfloat16 first, as its checkpoints were trained).
    auto x = input;
    if (index == 0) {
      auto scale = family_ == Family::gemma3
                       ? mx::astype(mx::array(static_cast<float>(embedScale_), mx::bfloat16),
                                    input.dtype())
                       : mx::array(static_cast<float>(embedScale_), input.dtype());
      x = mx::multiply(input, scale);
    }
    const Rope& rope = family_ == Family::gemma3 && b.local ? local_ : global_;
    auto h = mx::add(x, b.postAttentionNorm(b.attention(b.inputNorm(x), rope, pass, index)));
    return mx::add(h, b.postFeedforwardNorm(b.mlp(b.preFeedforwardNorm(h))));
  }

 private:
  // cap · tanh(logits / cap), when the family caps its logits.
  mx::array capped(const mx::array& logits) const {
    if (finalCap_ == 0.0f) return logits;
    auto cap = mx::array(finalCap_, logits.dtype());
    return mx::multiply(mx::tanh(mx::divide(logits, cap)), cap);
  }

  std::vector<GemmaBlock> blocks_;
  Rope global_, local_;
  Family family_;
  double embedScale_;
  float finalCap_;
  std::string blockPath_;
};

std::shared_ptr<LanguageModel> buildGemma(const GemmaConfig& c, WeightStore& w) {
  ConfigFields fields(c.text);
  const bool gemma3 = c.family == Family::gemma3;
  auto global = Rope::fromConfig(fields, c.headDim, gemma3 ? 1000000.0 : 10000.0);
  Json localSettings = {{"rope_theta", fields.number("rope_local_base_freq", 10000.0)}};
  auto local = Rope::fromConfig(ConfigFields(localSettings), c.headDim);

  // The vision tower and its projector of a multimodal checkpoint are not ours.
  if (!c.prefix.empty()) {
    w.dropPrefix("vision_tower.");
    w.dropPrefix("multi_modal_projector.");
  }
  const std::string& p0 = c.prefix;
  w.dropSuffix(".rotary_emb.inv_freq");
  bool tied = tiedEmbeddings(fields, w.contains(p0 + "lm_head.weight"));
  if (tied)
    for (const char* name : {"lm_head.weight", "lm_head.scales", "lm_head.biases"})
      w.drop(p0 + name);

  auto embed = w.embedding(p0 + "model.embed_tokens", c.vocab, c.hidden);
  int qDims = c.heads * c.headDim, kvDims = c.kvHeads * c.headDim;
  std::vector<GemmaBlock> blocks;
  for (int i = 0; i < c.layers; ++i) {
    auto p = p0 + blockPrefix(i);
    auto norm = [&](const std::string& name, int size) {
      return loadGemmaNorm(w, p + name + ".weight", size, c.eps);
    };
    GemmaAttention attention{
        w.linear(p + "self_attn.q_proj", c.hidden, qDims, false),
        w.linear(p + "self_attn.k_proj", c.hidden, kvDims, false),
        w.linear(p + "self_attn.v_proj", c.hidden, kvDims, false),
        w.linear(p + "self_attn.o_proj", qDims, c.hidden, false),
        std::nullopt, std::nullopt, c.heads, c.kvHeads, c.headDim,
        AttentionOptions{c.queryScale, c.sliding[i] ? c.window : 0, c.attentionCap}};
    if (gemma3) {
      attention.qNorm = norm("self_attn.q_norm", c.headDim);
      attention.kNorm = norm("self_attn.k_norm", c.headDim);
    }
    auto gate = w.linear(p + "mlp.gate_proj", c.hidden, c.intermediate, false);
    auto up = w.linear(p + "mlp.up_proj", c.hidden, c.intermediate, false);
    auto down = w.linear(p + "mlp.down_proj", c.intermediate, c.hidden, false);
    auto inputNorm = norm("input_layernorm", c.hidden);
    auto postAttentionNorm = norm("post_attention_layernorm", c.hidden);
    auto preFeedforwardNorm = norm("pre_feedforward_layernorm", c.hidden);
    auto postFeedforwardNorm = norm("post_feedforward_layernorm", c.hidden);
    blocks.push_back(GemmaBlock{std::move(attention),
                                GeluMlp{std::move(gate), std::move(up), std::move(down)},
                                std::move(inputNorm), std::move(postAttentionNorm),
                                std::move(preFeedforwardNorm), std::move(postFeedforwardNorm),
                                c.sliding[i]});
  }
  auto norm = loadGemmaNorm(w, p0 + "model.norm.weight", c.hidden, c.eps);
  LinearSlot lmHead;
  if (!tied) lmHead = w.linear(p0 + "lm_head", c.hidden, c.vocab, false);
  return std::make_shared<GemmaModel>(std::move(embed), std::move(norm), std::move(lmHead),
                                      std::move(blocks), std::move(global), std::move(local), c);
}

ModelBuilder builderFor(const Json& json, Family family, bool multimodal) {
  auto config = GemmaConfig::decode(json, family, multimodal);
  return [config](WeightStore& weights) { return buildGemma(config, weights); };
}

}  // namespace

ModelBuilder decodeGemma2(const Json& json) { return builderFor(json, Family::gemma2, false); }
ModelBuilder decodeGemma3Text(const Json& json) {
  return builderFor(json, Family::gemma3, false);
}
ModelBuilder decodeGemma3(const Json& json) { return builderFor(json, Family::gemma3, true); }

}  // namespace velto::runtime

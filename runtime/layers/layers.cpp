#include "runtime/layers/layers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>

#include "runtime/cpu/attention.h"
#include "runtime/cpu/elementwise.h"
#include "runtime/cpu/products.h"
#include "runtime/cpu/rope.h"
#include "runtime/passes/packed_pass.h"

namespace velto::runtime {

namespace {

// Passes of at least this many rows are evaluated layer by layer on the CPU
// (see DecoderModel::hidden).
constexpr std::int64_t kLayerByLayerRows = 64;

}  // namespace

RopeSettings readRopeSettings(const ConfigFields& config, double defaultBase) {
  RopeSettings settings;
  for (const char* key : {"rope_scaling", "rope_parameters"}) {
    const Json* entry = config.find(key);
    if (!entry || (entry->is_object() && entry->empty())) continue;
    if (!entry->is_object())
      throw std::invalid_argument(config.name(key) + " must be an object, found " +
                                  entry->dump());
    settings.entry = entry;
    settings.where = config.path(key);
    break;
  }
  settings.base = config.number("rope_theta", defaultBase);
  return settings;
}

bool perLayerTypeEntries(const Json& parameters) {
  for (const char* type : {"full_attention", "sliding_attention"})
    if (parameters.contains(type) && parameters.at(type).is_object()) return true;
  return false;
}

Rope Rope::fromConfig(const ConfigFields& config, int dims, double defaultBase) {
  auto settings = readRopeSettings(config, defaultBase);
  if (settings.entry && perLayerTypeEntries(*settings.entry))
    throw std::invalid_argument("field '" + settings.where +
                                "' gives rotations per layer type, which this family does not "
                                "have (expected one rotation)");
  RopeLengths lengths;
  lengths.maxPositions = config.optionalInteger("max_position_embeddings");
  lengths.originalMaxPositions = config.optionalInteger("original_max_position_embeddings");
  return fromEntry(settings.entry, settings.where, dims, settings.base, lengths);
}

namespace {

// YaRN's attention factor of a context `factor` times the original:
// 0.1 · mscale · ln(factor) + 1 (1 when factor <= 1).
double yarnScale(double factor, double mscale) {
  return factor <= 1.0 ? 1.0 : 0.1 * mscale * std::log(factor) + 1.0;
}

}  // namespace

Rope Rope::fromEntry(const Json* entry, const std::string& where, int dims, double base,
                     const RopeLengths& lengths) {
  Rope rope;
  rope.dims_ = dims;
  std::optional<ConfigFields> entryFields;
  if (entry) {
    entryFields.emplace(*entry, where);
    base = entryFields->number("rope_theta", base);
  }
  if (!(base > 1.0) || !std::isfinite(base))
    throw std::invalid_argument("the rotary base (rope_theta) must be a number above 1, found " +
                                Json(base).dump());
  rope.base_ = static_cast<float>(base);
  if (!entry) return rope;
  const ConfigFields& fields = *entryFields;
  const char* typeKey = fields.has("rope_type") ? "rope_type" : "type";
  std::string type = fields.string(typeKey, "default");
  auto positive = [&](const char* key, double value) {
    if (!(value > 0.0) || !std::isfinite(value))
      throw std::invalid_argument(fields.name(key) + " must be a positive number, found " +
                                  Json(value).dump());
    return value;
  };
  if (type == "default") return rope;
  if (type == "linear") {
    rope.scale_ = static_cast<float>(1.0 / positive("factor", fields.number("factor")));
    return rope;
  }
  std::vector<float> periods;
  if (type == "llama3") {
    // Llama 3.1's frequency-dependent scaling: long wavelengths are divided
    // by the factor, short ones kept, the band between blended smoothly.
    double factor = fields.number("factor");
    double lowFreqFactor = fields.number("low_freq_factor", 1.0);
    double highFreqFactor = fields.number("high_freq_factor", 4.0);
    double oldContext = fields.number("original_max_position_embeddings", 8192.0);
    double lowFreqWavelen = oldContext / lowFreqFactor;
    double highFreqWavelen = oldContext / highFreqFactor;
    for (int i = 0; i < dims; i += 2) {
      double inverse = 1.0 / std::pow(base, static_cast<double>(i) / dims);
      double wavelen = 2.0 * M_PI / inverse;
      double scaled = inverse;
      if (wavelen > lowFreqWavelen) {
        scaled = inverse / factor;
      } else if (wavelen >= highFreqWavelen) {
        double smooth = (oldContext / wavelen - lowFreqFactor) /
                        (highFreqFactor - lowFreqFactor);
        scaled = (1.0 - smooth) * inverse / factor + smooth * inverse;
      }
      periods.push_back(static_cast<float>(1.0 / scaled));
    }
  } else if (type == "yarn") {
    // YaRN: the frequencies that turn fewer than beta_slow times over the
    // original context are divided by the factor (interpolated), those that
    // turn more than beta_fast times kept (extrapolated), a linear ramp over
    // the pairs between; the rotated features are scaled by the attention
    // factor. The original context: the configuration's own
    // original_max_position_embeddings, else the entry's, else
    // max_position_embeddings; the factor, when absent, their ratio.
    std::optional<int> original = lengths.originalMaxPositions;
    if (!original) original = fields.optionalInteger("original_max_position_embeddings");
    if (!original) original = lengths.maxPositions;
    if (!original)
      throw std::invalid_argument(fields.name("original_max_position_embeddings") + " is missing");
    if (*original < 1)
      throw std::invalid_argument(fields.name("original_max_position_embeddings") +
                                  " must be positive, found " + std::to_string(*original));
    double factor;
    if (fields.has("factor")) {
      factor = positive("factor", fields.number("factor"));
    } else if (lengths.maxPositions) {
      factor = static_cast<double>(*lengths.maxPositions) / *original;
    } else {
      throw std::invalid_argument(fields.name("factor") + " is missing");
    }
    double attention;
    if (fields.has("attention_factor")) {
      attention = positive("attention_factor", fields.number("attention_factor"));
    } else {
      double mscale = fields.number("mscale", 0.0), all = fields.number("mscale_all_dim", 0.0);
      attention = mscale != 0.0 && all != 0.0 ? yarnScale(factor, mscale) / yarnScale(factor, all)
                                              : yarnScale(factor, 1.0);
    }
    // Zero stands for the default as well, as in transformers.
    double betaFast = fields.number("beta_fast", 0.0), betaSlow = fields.number("beta_slow", 0.0);
    if (betaFast == 0.0) betaFast = 32.0;
    if (betaSlow == 0.0) betaSlow = 1.0;
    positive("beta_fast", betaFast);
    positive("beta_slow", betaSlow);
    bool truncate = fields.boolean("truncate", true);
    // The pair index at which a frequency turns `rotations` times over the
    // original context.
    auto pairTurning = [&](double rotations) {
      return dims * std::log(*original / (rotations * 2.0 * M_PI)) / (2.0 * std::log(base));
    };
    double low = pairTurning(betaFast), high = pairTurning(betaSlow);
    if (truncate) {
      low = std::floor(low);
      high = std::ceil(high);
    }
    low = std::max(low, 0.0);
    high = std::min(high, static_cast<double>(dims - 1));
    if (low == high) high += 0.001;
    for (int i = 0; i < dims / 2; ++i) {
      double ramp = std::clamp((i - low) / (high - low), 0.0, 1.0);
      double extrapolated = 1.0 / std::pow(base, 2.0 * i / dims);
      double inverse = extrapolated / factor * ramp + extrapolated * (1.0 - ramp);
      periods.push_back(static_cast<float>(1.0 / inverse));
    }
    rope.factor_ = static_cast<float>(attention);
  } else if (type == "proportional") {
    // Gemma 4's partial rotation over the whole head: the first
    // partial_rotary_factor of the pairs turn with base^(2i / dims) (times
    // `factor`), the others stand still (an infinite period).
    double factor = positive("factor", fields.number("factor", 1.0));
    double part = fields.number("partial_rotary_factor", 1.0);
    if (!(part >= 0.0 && part <= 1.0))
      throw std::invalid_argument(fields.name("partial_rotary_factor") +
                                  " must be between 0 and 1, found " + Json(part).dump());
    const int rotated = static_cast<int>(std::floor(part * dims / 2.0));
    for (int i = 0; i < dims / 2; ++i)
      periods.push_back(i < rotated ? static_cast<float>(factor * std::pow(base, 2.0 * i / dims))
                                    : std::numeric_limits<float>::infinity());
  } else {
    throw std::invalid_argument(fields.name(typeKey) + ": rope scaling type '" + type +
                                "' is not supported (expected default, linear, llama3, yarn or proportional)");
  }
  rope.freqs_ = mx::array(periods.data(), {static_cast<int>(periods.size())}, mx::float32);
  return rope;
}

Rope Rope::withPeriods(int dims, const std::vector<float>& periods, float attentionFactor) {
  if (dims <= 0 || dims % 2 != 0 || static_cast<int>(periods.size()) != dims / 2)
    throw std::invalid_argument("[runtime] rotary periods must be one per pair of features");
  Rope rope;
  rope.dims_ = dims;
  rope.factor_ = attentionFactor;
  rope.freqs_ = mx::array(periods.data(), {static_cast<int>(periods.size())}, mx::float32);
  return rope;
}

mx::array Rope::scaledForRotation(const mx::array& x) const {
  if (factor_ == 1.0f) return x;
  const int features = x.shape(-1);
  if (dims_ >= features) return mx::multiply(x, mx::array(factor_, x.dtype()));
  // The factor on the rotated features only, 1 on the rest.
  std::vector<float> gain(static_cast<std::size_t>(features), 1.0f);
  std::fill(gain.begin(), gain.begin() + dims_, factor_);
  return mx::multiply(x, mx::astype(mx::array(gain.data(), {features}, mx::float32), x.dtype()));
}

mx::array Rope::operator()(const mx::array& input, int offset) const {
  auto x = scaledForRotation(input);
  if (cpu::onCpu() && cpu::ropeSupported(x, dims_))
    return cpu::rope(x, dims_, base_, scale_, offset, freqs_);
  if (freqs_)
    return mx::fast::rope(x, dims_, false, std::nullopt, scale_, offset, freqs_);
  return mx::fast::rope(x, dims_, false, base_, scale_, offset);
}

mx::array Rope::operator()(const mx::array& input, const Pass& pass, int layer) const {
  const auto* positions = pass.positions();
  if (!positions) return (*this)(input, pass.offset(layer));
  auto x = scaledForRotation(input);
  // Rows at positions of their own are only packed on the CPU.
  if (!cpu::onCpu() || !cpu::ropeSupported(x, dims_))
    throw std::logic_error("[runtime] rotary positions per row need the CPU kernels");
  return cpu::rope(x, dims_, base_, scale_, *positions, freqs_);
}

std::optional<mx::array> Rope::normedAndRotated(const mx::array& y, int heads,
                                                const RmsNorm* norm, const Pass& pass,
                                                int layer) const {
  std::optional<mx::array> weight;
  if (norm) weight = norm->weight;
  if (factor_ != 1.0f || !cpu::onCpu() || !cpu::normRopeSupported(y, heads, weight, dims_))
    return std::nullopt;
  const float eps = norm ? norm->eps : 0.0f;
  if (const auto* positions = pass.positions())
    return cpu::normRope(y, heads, weight, eps, dims_, base_, scale_, *positions, freqs_);
  return cpu::normRope(y, heads, weight, eps, dims_, base_, scale_, pass.offset(layer), freqs_);
}

mx::array attend(const mx::array& queries, const mx::array& keys,
                 const mx::array& values, float scale) {
  return attend(queries, keys, values, AttentionOptions{scale});
}

namespace {

// Which keys each query sees (L x S, boolean): query i is at position S - L + i
// and sees key j when j <= its position and, with a window, j > its position -
// window.
mx::array visibleKeys(int L, int S, int window) {
  auto position = mx::reshape(mx::arange(S - L, S, mx::int32), {L, 1});
  auto key = mx::reshape(mx::arange(0, S, mx::int32), {1, S});
  auto visible = mx::less_equal(key, position);
  if (window > 0)
    visible = mx::logical_and(
        visible, mx::greater(key, mx::subtract(position, mx::array(window, mx::int32))));
  return visible;
}

}  // namespace

mx::array attendWithMask(const mx::array& queries, const mx::array& keys,
                         const mx::array& values, const AttentionOptions& options) {
  if (options.window < 0 || options.softCap < 0.0f)
    throw std::invalid_argument("[runtime] attention window and soft cap must not be negative");
  const int L = queries.shape(2), S = keys.shape(2);
  auto visible = visibleKeys(L, S, options.window);
  // Without a cap MLX's fused attention takes the window as a boolean mask.
  if (options.softCap == 0.0f)
    return mx::fast::scaled_dot_product_attention(queries, keys, values, options.scale, -1, "",
                                                  visible);
  const int groups = queries.shape(1) / keys.shape(1);
  auto k = groups > 1 ? mx::repeat(keys, groups, 1) : keys;
  auto v = groups > 1 ? mx::repeat(values, groups, 1) : values;
  // Logits in float32: B x H x L x S, capped, masked, then softmax.
  auto logits = mx::matmul(mx::astype(queries, mx::float32),
                           mx::transpose(mx::astype(k, mx::float32), {0, 1, 3, 2}));
  logits = mx::multiply(logits, mx::array(options.scale, mx::float32));
  auto cap = mx::array(options.softCap, mx::float32);
  logits = mx::multiply(mx::tanh(mx::divide(logits, cap)), cap);
  logits = mx::where(visible, logits, mx::array(-std::numeric_limits<float>::infinity()));
  auto weights = mx::softmax(logits, -1, /*precise=*/true);
  return mx::astype(mx::matmul(weights, mx::astype(v, mx::float32)), queries.dtype());
}

mx::array attend(const mx::array& queries, const mx::array& keys,
                 const mx::array& values, const AttentionOptions& options) {
  const auto& k = keys;
  const auto& v = values;
  const float scale = options.scale;
  // On the CPU our kernel: threaded, 64-bit indices (no limit on the pass), and
  // a query's result independent of how the prompt is split into passes. It
  // aligns the causal mask to the last key as MLX's "causal" does.
  if (cpu::onCpu() && cpu::attentionSupported(queries.dtype(), k.dtype(), v.dtype()))
    return cpu::attention(queries, k, v, options);
  const bool masked = options.window > 0 || options.softCap > 0.0f;
  // "causal" aligns the mask to the last key, which is what a chunk that
  // follows cached positions needs.
  std::string mask = queries.shape(2) > 1 ? "causal" : "";
  // MLX indexes the causal mask (queries x keys) with 32-bit integers and
  // crashes beyond that; refuse such a pass (a one-pass prompt of more than
  // 46,340 tokens) instead of taking the process down. A window's mask is as
  // large.
  if ((!mask.empty() || masked) &&
      std::int64_t(queries.shape(2)) * k.shape(2) > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("[runtime] attention over " + std::to_string(queries.shape(2)) +
                                " positions and " + std::to_string(k.shape(2)) +
                                " keys in one pass is too large (at most 2147483647 pairs)");
  }
  // MLX's fused attention has no soft cap; a window or a cap is spelled out.
  if (masked) return attendWithMask(queries, k, v, options);
  return mx::fast::scaled_dot_product_attention(queries, k, v, scale, -1, mask);
}

// On the CPU both run threaded through our kernels, in float32 with one
// rounding at the end.
mx::array swiGlu(const mx::array& gate, const mx::array& up) {
  if (cpu::onCpu() && cpu::swiGluSupported(gate, up)) return cpu::swiGlu(gate, up);
  return mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up);
}

mx::array rmsNorm(const mx::array& x, const mx::array& weight, float eps) {
  if (cpu::onCpu() && cpu::rmsNormSupported(x, weight)) return cpu::rmsNorm(x, weight, eps);
  return mx::fast::rms_norm(x, weight, eps);
}

std::pair<mx::array, mx::array> addRmsNorm(const mx::array& x, const mx::array& y,
                                           const RmsNorm& norm) {
  if (cpu::onCpu() && cpu::addRmsNormSupported(x, y, norm.weight))
    return cpu::addRmsNorm(x, y, norm.weight, norm.eps);
  auto sum = mx::add(x, y);
  return {sum, norm(sum)};
}

mx::array Embedding::operator()(const mx::array& ids) const {
  if (!quantized_) return mx::take(weight_, ids, 0);
  const auto& q = *quantized_;
  std::optional<mx::array> biases;
  if (q.biases) biases = mx::take(*q.biases, ids, 0);
  return mx::dequantize(mx::take(q.weight, ids, 0), mx::take(q.scales, ids, 0),
                        biases, q.groupSize, q.bits, q.mode);
}

bool Embedding::rowIndependentAsLinear() const {
  return quantized_ ? quantized_->rowIndependent() : denseRowsIndependent(weight_.dtype());
}

mx::array Embedding::asLinear(const mx::array& x) const {
  if (quantized_) return (*quantized_)(x);
  return linearProduct(x, weight_, std::nullopt);
}

// Range check of token ids that are already in memory (prompts); ids computed
// lazily on the device (generated tokens) come from an argmax and are in range.
void checkTokenRange(const mx::array& tokens, int rows) {
  if (tokens.ndim() != 2)
    throw std::invalid_argument("[runtime] tokens must be 1 x L, found " +
                                std::to_string(tokens.ndim()) + " dimensions");
  if (tokens.shape(1) == 0)
    throw std::invalid_argument("[runtime] there are no tokens to run the model on");
  if (!tokens.is_available()) return;
  auto check = [&](auto* data) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto id = static_cast<long long>(data[i]);
      if (id < 0 || id >= rows)
        throw std::invalid_argument("[runtime] token id " + std::to_string(id) +
                                    " is outside the vocabulary of " +
                                    std::to_string(rows) + " tokens");
    }
  };
  if (tokens.flags().row_contiguous) {
    switch (tokens.dtype()) {
      case mx::int32: check(tokens.data<std::int32_t>()); break;
      case mx::int64: check(tokens.data<std::int64_t>()); break;
      case mx::uint32: check(tokens.data<std::uint32_t>()); break;
      default: break;
    }
  }
}

mx::array DecoderModel::hidden(const mx::array& tokens, Pass& pass) {
  checkTokenRange(tokens, embed_.rows());
  auto x = embed_(tokens);
  beginPass(tokens, x);
  // MLX allocates an operation's output when the operation is queued, so a
  // pass queued whole holds several layers' activations at once (about
  // 150 KiB a row beyond the weights and the cache on the Qwen3 0.6B shape).
  // On the CPU a pass of many rows is evaluated layer by layer, which keeps
  // its working memory near one layer's; each wait costs far less than a
  // layer of so many rows. Fewer rows (decoding) are queued whole, so that
  // the next step is built while this one runs.
  const bool layerByLayer =
      cpu::onCpu() && static_cast<std::int64_t>(x.size() / x.shape(-1)) >= kLayerByLayerRows;
  for (int i = 0; i < layers_; ++i) {
    x = block(i, x, pass);
    if (layerByLayer && i + 1 < layers_) mx::eval(x);
  }
  return finalNormed(x);
}

namespace {

mx::array hiddenOf(const mx::array& tokens, KVCache* cache,
                   const std::function<mx::array(const mx::array&, Pass&)>& run) {
  if (cache) return run(tokens, *cache);
  FreshPass fresh;
  return run(tokens, fresh);
}

}  // namespace

bool DecoderModel::packs() {
  if (!cpu::onCpu()) return false;
  // Our attention, norm and SwiGLU kernels take the pass (MLX's fallbacks may
  // vectorise by position).
  const auto dtype = embed_.outputType();
  if (!cpu::attentionSupported(dtype, dtype, dtype) || norm_.weight.dtype() != dtype) return false;
  if (lmHead_ ? !lmHead_->rowIndependent() : !embed_.rowIndependentAsLinear()) return false;
  auto blocks = adaptableBlocks();
  if (!blocks) return false;
  for (const auto& block : *blocks)
    for (const auto& linear : block.linears)
      if (!(*linear.slot)->rowIndependent()) return false;
  return true;
}

mx::array DecoderModel::packedHidden(const mx::array& tokens, PackedPass& pass) {
  if (!packs()) throw std::logic_error("[runtime] this model does not pack passes here");
  return hidden(tokens, pass);
}

mx::array DecoderModel::project(const mx::array& x) const {
  return lmHead_ ? (*lmHead_)(x) : embed_.asLinear(x);
}

mx::array DecoderModel::operator()(const mx::array& tokens, KVCache* cache) {
  return project(hiddenOf(tokens, cache, [&](const mx::array& t, Pass& p) { return hidden(t, p); }));
}

mx::array DecoderModel::lastLogits(const mx::array& tokens, KVCache* cache) {
  auto h = hiddenOf(tokens, cache, [&](const mx::array& t, Pass& p) { return hidden(t, p); });
  int length = h.shape(1);
  auto last = mx::slice(h, {0, length - 1, 0}, {h.shape(0), length, h.shape(2)});
  return mx::squeeze(project(last), 1);
}

std::unique_ptr<KVCache> DecoderModel::newCache() const {
  return std::make_unique<KVCache>(layers_);
}

bool tiedEmbeddings(const ConfigFields& config, bool checkpointHasLmHead) {
  if (auto tied = config.optionalBoolean("tie_word_embeddings")) return *tied;
  return !checkpointHasLmHead;
}

}  // namespace velto::runtime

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

#include "runtime/families/architectures.h"

namespace velto::runtime {
namespace {

struct Phi3Config {
  DecoderShape shape;
  int rotaryDims = 0;
  double base = 10000.0;
  // LongRoPE only: the long factors' periods and the attention factor.
  std::optional<std::vector<float>> periods;
  double attentionFactor = 1.0;
  Json raw;

  static Phi3Config decode(const Json& json) {
    ConfigFields f(json);
    Phi3Config c;
    c.shape = readDecoderShape(
        f, {.headDim = ShapeRules::HeadDim::readOrExactQuotient, .eps = 1e-5});
    const DecoderShape& s = c.shape;
    if (static_cast<long long>(s.heads + 2 * s.kvHeads) * s.headDim > (1 << 24))
      throw std::invalid_argument(
          "(num_attention_heads + 2 x num_key_value_heads) x head_dim exceeds 16777216");
    if (2LL * s.intermediate > (1 << 24))
      throw std::invalid_argument("2 x intermediate_size exceeds 16777216");

    // The base and the scaling as transformers reads them; transformers 5
    // keeps partial_rotary_factor in rope_parameters too (that one first).
    auto settings = readRopeSettings(f, 10000.0);
    const char* factorKey = "partial_rotary_factor";
    double partial = f.number(factorKey, 1.0);
    if (settings.entry)
      partial = ConfigFields(*settings.entry, settings.where).number(factorKey, partial);
    if (!(partial > 0.0 && partial <= 1.0))
      throw std::invalid_argument("field 'partial_rotary_factor' must be in (0, 1], found " +
                                  std::to_string(partial));
    c.rotaryDims = static_cast<int>(s.headDim * partial);
    if (c.rotaryDims < 2 || c.rotaryDims % 2 != 0)
      throw std::invalid_argument("head_dim (" + std::to_string(s.headDim) +
                                  ") x partial_rotary_factor must give an even number of "
                                  "rotary features, found " + std::to_string(c.rotaryDims));

    c.base = settings.base;
    if (settings.entry) {
      ConfigFields scaling(*settings.entry, settings.where);
      c.base = scaling.number("rope_theta", c.base);
      std::string type = scaling.string("rope_type", scaling.string("type", "default"));
      if (type == "longrope" || type == "su") {
        c.decodeLongRope(f, scaling, settings.where);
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
    if (periods)
      return Rope::withPeriods(rotaryDims, *periods, static_cast<float>(attentionFactor));
    return Rope::fromEntry(nullptr, "", rotaryDims, base, {});
  }
};

// The description: fused projections, each adapted as one linear layer, and
// LongRoPE's attention factor on the rotary features of queries and keys (the
// rotation's own factor).
DecoderDescription describe(const Phi3Config& c) {
  DecoderDescription d;
  d.config = c.raw;
  d.shape = c.shape;
  d.attention.fusedQkv = true;
  d.feedForward.fusedGateUp = true;
  d.ropes = {c.rope()};
  return d;
}

}  // namespace

DecoderDescription describePhi3(const Json& json) { return describe(Phi3Config::decode(json)); }

}  // namespace velto::runtime

#include "runtime/decoder.h"

namespace velto::runtime {

std::string blockPrefix(int index) {
  return "model.layers." + std::to_string(index) + ".";
}

bool dropDecoderLeftovers(const ConfigFields& config, WeightStore& weights) {
  weights.dropSuffix(".rotary_emb.inv_freq");
  bool tied = tiedEmbeddings(config, weights.contains("lm_head.weight"));
  if (tied)
    for (const char* name : {"lm_head.weight", "lm_head.scales", "lm_head.biases"})
      weights.drop(name);
  return tied;
}

SwiGluMlp loadSwiGluMlp(WeightStore& w, const std::string& p, const DecoderDims& d) {
  auto gate = w.linear(p + "mlp.gate_proj", d.hidden, d.intermediate, d.mlpBias);
  auto up = w.linear(p + "mlp.up_proj", d.hidden, d.intermediate, d.mlpBias);
  auto down = w.linear(p + "mlp.down_proj", d.intermediate, d.hidden, d.mlpBias);
  return {std::move(gate), std::move(up), std::move(down)};
}

RmsNorm loadRmsNorm(WeightStore& weights, const std::string& name, int size,
                    float eps) {
  return RmsNorm{weights.tensor(name, {size}), eps};
}

}  // namespace velto::runtime

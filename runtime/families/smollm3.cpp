// SmolLM3: Llama-shaped pre-norm blocks of which some attend without rotary
// positions. "no_rope_layers" holds one entry per layer, 1 for a layer that
// rotates queries and keys and 0 for one that does not; without it every
// "no_rope_layer_interval"-th layer (the 4th, 8th, ... by default) goes without.

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/families/architectures.h"

namespace velto::runtime {
namespace {

std::vector<bool> rotatingLayers(const ConfigFields& f, int layers) {
  std::vector<bool> rotates;
  if (const Json* list = f.find("no_rope_layers")) {
    if (!list->is_array() || static_cast<int>(list->size()) < layers)
      throw std::invalid_argument("field 'no_rope_layers' must be a list of at least " +
                                  std::to_string(layers) + " entries 0 or 1, found " +
                                  list->dump());
    for (int i = 0; i < layers; ++i) {
      const Json& entry = (*list)[i];
      if (!entry.is_number_integer() || (entry != 0 && entry != 1))
        throw std::invalid_argument("field 'no_rope_layers' entry " + std::to_string(i) +
                                    " must be 0 or 1, found " + entry.dump());
      rotates.push_back(entry == 1);
    }
    return rotates;
  }
  int interval = f.dimension("no_rope_layer_interval", 4);
  for (int i = 0; i < layers; ++i) rotates.push_back((i + 1) % interval != 0);
  return rotates;
}

}  // namespace

DecoderDescription describeSmolLM3(const Json& json) {
  ConfigFields f(json);
  auto d = describeShape(json);
  readBiases(f, d, /*mlpBias=*/true);
  refuseSlidingWindow(f);
  for (bool rotates : rotatingLayers(f, d.shape.layers))
    d.layers.push_back(LayerDescription{.rotates = rotates});
  d.ropes = {Rope::fromConfig(f, d.shape.headDim, 2000000.0)};
  return d;
}

}  // namespace velto::runtime

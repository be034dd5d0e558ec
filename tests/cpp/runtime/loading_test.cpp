// Loading errors that need a tokenizer of the test's own: the tokenizer's
// error after the weights', and configuration errors before the tokenizer
// is even asked.

#include <gtest/gtest.h>

#include "runtime/errors.h"
#include "runtime_fixtures.h"

namespace velto::runtime::testing {
namespace {

// Returns the message of the load's exception, or "" when the load succeeds, so tests can compare
// outcomes as text. It relies on onThread passing the exception on to the calling thread. Every
// call starts a ModelThread of its own, so nothing on the thread carries over from one load to the
// next.
std::string loadError(const fs::path& directory, const ScriptedLoader& loader) {
  ModelThread thread;
  try {
    onThread(thread, [&] { loadModelContainer(directory, loader, thread); });
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(RuntimeLoading, TokenizerErrorsComeAfterTheWeights) {
  auto directory = writeTinyModel("tok");
  ScriptedLoader loader;
  // This failure stays set for both loads below. The second load then has two faults at once, and
  // the one reported shows which is met first.
  loader.failure = [] { throw std::runtime_error("[tokenizer] broken tokenizer.json"); };
  EXPECT_EQ(loadError(directory, loader), "[tokenizer] broken tokenizer.json");

  fs::remove(directory / "model.safetensors");
  auto error = loadError(directory, loader);
  EXPECT_NE(error.find("do not match the model"), std::string::npos) << error;
  fs::remove_all(directory.parent_path());
}

// A configuration far larger than its weights (16,777,216 layers against the
// tiny model's two) is refused after the first mismatches, not after building
// placeholders for every layer.
TEST(RuntimeLoading, MismatchReportIsCappedForHugeConfigurations) {
  auto directory = writeTinyModel("huge");
  auto config = tinyConfig();
  // The 20 is the length of "num_hidden_layers: 2". If the fixture's text ever changes, find gives
  // npos and replace throws instead of leaving the small configuration in place.
  config.replace(config.find("num_hidden_layers: 2"), 20, "num_hidden_layers: 16777216");
  std::ofstream(directory / "config.json") << config;
  ScriptedLoader loader;
  auto error = loadError(directory, loader);
  // The file holds layers 0 and 1, so layer 2 is the first one with nothing stored.
  EXPECT_NE(error.find("missing 'model.layers.2.self_attn.q_proj.weight'"), std::string::npos) << error;
  EXPECT_NE(error.find("(the first 100 problems; there may be more)"), std::string::npos) << error;
  // Each missing layer lacks at least its seven linear weights, so a report made layer by layer
  // reaches 100 problems within 15 layers, around layer 16. A mention of layer 100 would mean that
  // the cap did not stop the search.
  EXPECT_EQ(error.find("model.layers.100."), std::string::npos) << error;
  fs::remove_all(directory.parent_path());
}

TEST(RuntimeLoading, ConfigurationErrorsCarryFileAndName) {
  auto directory = writeTinyModel("cfg");
  ScriptedLoader loader;
  bool asked = false;
  // The hook records the call instead of throwing, so a tokenizer request made too early shows up
  // in the flag and does not replace the configuration error.
  loader.failure = [&] { asked = true; };
  // The expected name is made of the last two components of the path, the parent folder and "cfg".
  const std::string name = directory.parent_path().filename().string() + "/cfg";
  {
    std::ofstream(directory / "config.json") << "{model_type: 'llama', hidden_size: }";
    ModelThread thread;
    try {
      // loadError keeps only the message, so the load is called directly here to check the
      // exception's type and fields.
      onThread(thread, [&] { loadModelContainer(directory, loader, thread); });
      ADD_FAILURE() << "loaded";
    } catch (const ConfigurationDecodingError& e) {
      EXPECT_EQ(e.file, "config.json");
      EXPECT_EQ(e.configuration, name);
      EXPECT_NE(e.underlying.find("[json5] line 1"), std::string::npos) << e.underlying;
    }
  }
  {
    fs::remove(directory / "config.json");
    ModelThread thread;
    try {
      onThread(thread, [&] { loadModelContainer(directory, loader, thread); });
      ADD_FAILURE() << "loaded";
    } catch (const ConfigurationFileError& e) {
      EXPECT_EQ(e.file, "config.json");
      EXPECT_EQ(e.configuration, name);
      // This is the system's text for a missing file, without the path, which the other fields
      // cover.
      EXPECT_EQ(e.underlying, "No such file or directory");
    }
  }
  EXPECT_FALSE(asked);
  fs::remove_all(directory.parent_path());
}

TEST(RuntimeLoading, QuantizationSettingsAndOverrides) {
  // Quantize one layer by hand; the per-layer override names its settings,
  // and a layer marked false must stay dense (its scales are then surplus).
  auto directory = writeTinyModel(
      "quant",
      "  quantization: {group_size: 64, bits: 4,\n"
      "    'model.layers.0.mlp.down_proj': {group_size: 32, bits: 8},\n"
      "    'model.layers.1.mlp.down_proj': false},\n");
  ModelThread thread;
  auto weights = onThread(thread, [] { return tinyWeights(); });
  // Each call starts again from the dense weights, so the file holds exactly one quantized layer.
  // The old entry is erased first because insert leaves an existing key untouched.
  auto write = [&](const std::string& layer) {
    auto w = weights;
    auto name = layer + ".weight";
    auto q = onThread(thread, [&] {
      auto parts = mx::quantize(w.at(name), 32, 8);
      // MLX is lazy; evaluating here does the quantizing in this job, before the arrays leave it.
      mx::eval(parts);
      return parts;
    });
    w.erase(name);
    w.insert({name, q[0]});
    w.insert({layer + ".scales", q[1]});
    w.insert({layer + ".biases", q[2]});
    onThread(thread, [&] {
      mx::save_safetensors((directory / "model.safetensors").string(), w);
    });
  };
  ScriptedLoader loader;
  // The stored layer has groups of 32 at 8 bits, which fits its override and not the global 64 and
  // 4. The other linear layers are dense in the file, and the load must accept them in spite of
  // the global entry.
  write("model.layers.0.mlp.down_proj");
  EXPECT_EQ(loadError(directory, loader), "");
  write("model.layers.1.mlp.down_proj");
  auto error = loadError(directory, loader);
  EXPECT_NE(error.find("unexpected 'model.layers.1.mlp.down_proj.scales'"), std::string::npos)
      << error;
  // The packed weight keeps its 32 rows, but each row's 64 values of 8 bits fill 64 * 8 / 32 = 16
  // words of 32 bits.
  EXPECT_NE(error.find("'model.layers.1.mlp.down_proj.weight' has shape [32, 16], expected "
                       "[32, 64]"),
            std::string::npos)
      << error;
  fs::remove_all(directory.parent_path());
}

TEST(RuntimeLoading, MicroscalingModes) {
  // Every linear layer in mxfp4 (uint8 scales, no biases) except layer 0's
  // down_proj, whose override names only its bits: an override falls back to
  // its own mode's defaults (affine, group size 64), not to the global entry.
  const std::string down = "model.layers.0.mlp.down_proj";
  const std::string global = "  quantization: {group_size: 32, bits: 4, mode: 'mxfp4',\n"
                             "    '" + down + "': {bits: 8}},\n";
  struct Case {
    std::string name, config;
    // Runs on the finished weights just before they are saved; null leaves them as they are.
    std::function<void(std::unordered_map<std::string, mx::array>&)> edit;
    std::string error;  // a substring of the load error; empty: loads
  };
  const std::string layer = "model.layers.1.self_attn.q_proj";
  std::vector<Case> cases = {
      {"mixed", global, nullptr, ""},
      {"nvfp4", "  quantization: {group_size: 16, bits: 4, mode: 'nvfp4', '" + down +
                    "': {bits: 8}},\n",
       nullptr, ""},
      {"wrong group size", "  quantization: {group_size: 64, bits: 4, mode: 'mxfp4'},\n",
       nullptr,
       "'" + layer + "': quantization mode 'mxfp4' takes 4 bits and group size 32, found 4 "
       "bits and group size 64"},
      {"unknown mode", "  quantization: {group_size: 32, bits: 4, mode: 'fp3'},\n", nullptr,
       "'" + layer + "': quantization mode 'fp3' is not supported (expected affine, mxfp4, "
       "nvfp4 or mxfp8)"},
      {"stray biases", global,
       [&](auto& w) { w.insert({layer + ".biases", mx::zeros({kHeads * kHeadDim, 1})}); },
       "unexpected '" + layer + ".biases'"},
      {"float scales", global,
       [&](auto& w) {
         // The key already exists here, so insert would change nothing; insert_or_assign replaces
         // the uint8 scales.
         w.insert_or_assign(layer + ".scales", mx::astype(w.at(layer + ".scales"), mx::float32));
       },
       "'" + layer + ".scales' has element type float32, expected uint8"},
  };
  ModelThread thread;
  ScriptedLoader loader;
  for (const auto& c : cases) {
    auto directory = writeTinyModel("mx", c.config);
    onThread(thread, [&] {
      auto nvfp4 = c.name == "nvfp4";
      std::unordered_map<std::string, mx::array> w;
      for (auto& [name, array] : tinyWeights()) {
        auto base = name.substr(0, name.size() - std::string(".weight").size());
        // One-dimensional weights and the embedding are stored dense, without scales.
        if (array.ndim() != 2 || name == "model.embed_tokens.weight") {
          w.insert({name, array});
          continue;
        }
        // The file's format depends only on whether the case is nvfp4. The wrong group size and
        // unknown mode cases therefore save ordinary mxfp4 weights, and their errors come from the
        // configuration alone.
        auto parts = base == down ? mx::quantize(array, 64, 8)
                     : nvfp4      ? mx::quantize(array, 16, 4, "nvfp4")
                                  : mx::quantize(array, 32, 4, "mxfp4");
        w.insert({name, parts[0]});
        w.insert({base + ".scales", parts[1]});
        // Affine quantization returns three arrays; the other two modes return no biases.
        if (parts.size() > 2) w.insert({base + ".biases", parts[2]});
      }
      if (c.edit) c.edit(w);
      mx::save_safetensors((directory / "model.safetensors").string(), w);
    });
    auto error = loadError(directory, loader);
    // Success needs its own comparison, because searching for an empty substring would match any
    // error.
    if (c.error.empty())
      EXPECT_EQ(error, "") << c.name;
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    fs::remove_all(directory.parent_path());
  }
}

}  // namespace
}  // namespace velto::runtime::testing

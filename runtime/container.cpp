// Loading a model directory into a model container.

#include "runtime/container.h"

#include <future>
#include <stdexcept>

#include "runtime/families/architectures.h"
#include "runtime/config.h"
#include "runtime/errors.h"
#include "runtime/generation/input_processor.h"
#include "runtime/weights/weights.h"

namespace velto::runtime {

namespace fs = std::filesystem;

// Loads a model directory into a container. config.json comes first, because it selects the
// architecture's builder and gives the quantization settings that the weight store needs; the
// builder then makes the model from the store while the tokenizer loads on another thread, and the
// two meet at the end. The default packed-pass methods throw, so a model that reports packs() as
// true must override them.
mx::array LanguageModel::packedHidden(const mx::array&, PackedPass&) {
  throw std::logic_error("[runtime] this model does not pack passes");
}

mx::array LanguageModel::logitsOf(const mx::array&) {
  throw std::logic_error("[runtime] this model does not project hidden states on their own");
}

namespace {

struct DecodedConfiguration {
  const Architecture* architecture;
  ModelBuilder builder;
  std::vector<TokenId> eosTokenIds;
  std::optional<QuantizationSettings> quantization;
};

// The std::invalid_argument errors of the three readers below become decoding errors that name
// config.json and the model. Other exceptions pass through unchanged, and an unknown model type is
// a plain runtime error listing the known ones.
DecodedConfiguration decodeConfiguration(const Json& config, const fs::path& directory,
                                         const std::string& name) {
  auto decodingError = [&](const std::string& what) {
    return ConfigurationDecodingError("config.json", name, what);
  };
  if (!config.is_object()) throw decodingError("expected an object at the top level");
  auto type = config.find("model_type");
  if (type == config.end() || type->is_null()) throw decodingError("field 'model_type' is missing");
  if (!type->is_string())
    throw decodingError("field 'model_type' must be a string, found " + type->dump());
  auto modelType = type->get<std::string>();
  const Architecture* architecture = findArchitecture(modelType);
  if (!architecture) {
    std::string known;
    for (const auto& t : supportedModelTypes()) known += (known.empty() ? "" : ", ") + t;
    throw std::runtime_error("[runtime] model type '" + modelType + "' of " + name +
                             " is not supported (supported: " + known + ")");
  }
  try {
    DecodedConfiguration decoded{architecture, architecture->decode(config), {}, {}};
    decoded.eosTokenIds = readEosTokenIds(config, directory);
    decoded.quantization = QuantizationSettings::fromConfig(config);
    return decoded;
  } catch (const std::invalid_argument& e) {
    throw decodingError(e.what());
  }
}

}  // namespace

std::shared_ptr<ModelContainer> loadModelContainer(const fs::path& directory,
                                                   const TokenizerLoader& loader,
                                                   ModelThread& thread) {
  const auto name = configurationName(directory);
  auto config = readConfigurationFile(directory / "config.json", name);
  auto decoded = decodeConfiguration(config, directory, name);

  // The tokenizer needs no MLX, so it loads on its own thread meanwhile. The
  // future's destructor waits for it on every path out of this function.
  auto tokenizerLoad = std::async(std::launch::async,
                                  [&loader, directory] { return loader.load(directory); });

  auto files = selectWeightFiles(directory, name);
  WeightStore store(readWeightFiles(files, name), decoded.quantization, name,
                    files.empty());
  auto model = decoded.builder(store);
  // Runs after the builder, once it has taken its parameters through the store.
  store.finish();

  // Rethrows here whatever the loader threw, so when the weights fail as well, their error is the
  // one the caller sees.
  std::shared_ptr<Tokenizer> tokenizer = tokenizerLoad.get();
  if (!tokenizer)
    throw std::runtime_error("[runtime] the tokenizer loader gave no tokenizer for " + name);
  // Moves only the ids out of `decoded`; its architecture pointer is still read below for the
  // message generator.
  ModelConfiguration configuration{directory, name, std::move(decoded.eosTokenIds), {}};
  auto processor =
      std::make_shared<ChatInputProcessor>(tokenizer, decoded.architecture->messages);
  // The processor already holds its own share of the tokenizer, so the context can take the local
  // pointer by move.
  return std::make_shared<ModelContainer>(
      ModelContext{std::move(configuration), std::move(model), std::move(processor),
                   std::move(tokenizer)},
      thread);
}

}  // namespace velto::runtime

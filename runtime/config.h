#pragma once
// Reading a model directory's configuration files: config.json, the
// end-of-sequence ids, quantization settings, and typed field access for the
// architectures' own settings.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/tokenizer.h"

namespace velto::runtime {

using Json = nlohmann::json;

// "<parent>/<directory>" for a model directory, as used in error texts.
std::string configurationName(const std::filesystem::path& directory);

// Reads and decodes a JSON5 file. Throws ConfigurationFileError when it cannot
// be read and ConfigurationDecodingError when it does not decode.
Json readConfigurationFile(const std::filesystem::path& file,
                           const std::string& configuration);

// End-of-sequence ids: "eos_token_id" of `config` (or of its "text_config"),
// replaced by the one of generation_config.json when that file is usable.
std::vector<TokenId> readEosTokenIds(const Json& config,
                                     const std::filesystem::path& directory);

// Typed reads of an object's fields; a null field counts as absent. Throws
// std::invalid_argument naming the field on a missing or mistyped value.
class ConfigFields {
 public:
  explicit ConfigFields(const Json& object, std::string where = "");

  bool has(const std::string& key) const;
  const Json* find(const std::string& key) const;
  int integer(const std::string& key) const;
  int integer(const std::string& key, int fallback) const;
  std::optional<int> optionalInteger(const std::string& key) const;
  // A model dimension: an integer from 1 to 2^24.
  int dimension(const std::string& key) const;
  int dimension(const std::string& key, int fallback) const;
  double number(const std::string& key) const;
  double number(const std::string& key, double fallback) const;
  bool boolean(const std::string& key, bool fallback) const;
  std::optional<bool> optionalBoolean(const std::string& key) const;
  std::string string(const std::string& key, const std::string& fallback) const;

  // "field '<where>.<key>'", as the errors name a field.
  std::string name(const std::string& key) const;
  // The object's own name ("text_config", "rope_parameters", ...; empty at the
  // top), and the dotted name of one of its fields.
  const std::string& where() const { return where_; }
  std::string path(const std::string& key) const { return where_.empty() ? key : where_ + "." + key; }

 private:
  const Json& object_;
  std::string where_;
};

struct LayerQuantization {
  int groupSize = 64;
  int bits = 4;
  std::string mode = "affine";
};

// The group size and bits MLX takes for `mode` when they are not given: affine
// 64 and 4; the microscaling modes fix theirs (mxfp4 32 and 4, nvfp4 16 and 4,
// mxfp8 32 and 8). An unknown mode gets affine's.
LayerQuantization defaultQuantization(const std::string& mode);

// The "quantization" (or "quantization_config") entry of config.json: global
// settings with per-layer overrides keyed by the layer's path.
class QuantizationSettings {
 public:
  // nullopt when config.json has no such entry. Throws std::invalid_argument
  // on a malformed one.
  static std::optional<QuantizationSettings> fromConfig(const Json& config);

  // The settings of the layer at `path`; nullopt when an override keeps the
  // layer unquantized.
  std::optional<LayerQuantization> forLayer(const std::string& path) const;

 private:
  LayerQuantization global_;
  std::vector<std::pair<std::string, std::optional<LayerQuantization>>> overrides_;
};

}  // namespace velto::runtime

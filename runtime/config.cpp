/*
 * Reads a model directory's JSON5 settings and turns them into typed values. Field lookups go
 * through one helper that treats a null value like an absent one, and the typed readers of
 * ConfigFields build on it, throwing std::invalid_argument with the field's dotted name. The
 * end-of-sequence ids and the quantization settings are decoded on top of these readers. Only
 * readConfigurationFile turns failures into the configuration error types; the other functions
 * leave that to their caller.
 */
#include "runtime/config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "runtime/errors.h"
#include "json5/json5.h"

namespace velto::runtime {

namespace fs = std::filesystem;

// "/models/org/name/" normalizes with its trailing slash and so has an empty filename; stepping to
// the parent drops the slash, and the result is "org/name".
std::string configurationName(const fs::path& directory) {
  auto path = fs::absolute(directory).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();  // trailing '/'
  return path.parent_path().filename().string() + "/" + path.filename().string();
}

namespace {

// The whole file, or the system's reason why not.
std::string readFile(const fs::path& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> handle(
      std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!handle) throw std::runtime_error(std::strerror(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    auto n = std::fread(buffer, 1, sizeof buffer, handle.get());
    text.append(buffer, n);
    // A short read means either the end of the file or an error, and ferror tells them apart. A
    // file of exactly 65536 bytes needs a second read, which returns 0.
    if (n < sizeof buffer) {
      if (std::ferror(handle.get())) throw std::runtime_error(std::strerror(errno));
      return text;
    }
  }
}

// Some files write ids as floats, so 2.0 is accepted as 2 while 2.5 is not. The 9.0e18 bound lies
// below 2^63, which keeps the cast from overflowing.
std::optional<TokenId> tokenIdOf(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18)
      return static_cast<TokenId>(d);
  }
  return std::nullopt;
}

// Ids from a number or a list of numbers; nullopt when the value is neither.
std::optional<std::vector<TokenId>> tokenIdsOf(const Json& value) {
  if (auto id = tokenIdOf(value)) return std::vector<TokenId>{*id};
  if (!value.is_array()) return std::nullopt;
  std::vector<TokenId> ids;
  for (const auto& item : value) {
    auto id = tokenIdOf(item);
    // One bad item rejects the whole list. An empty list is valid and gives an empty vector, not
    // nullopt.
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// The result points into `object`, so it lives no longer than that value. A non-object gives null
// instead of an exception, which lets callers chain lookups.
const Json* field(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// Reading and decoding have separate try blocks so that an unreadable file and a malformed one
// raise different error types.
Json readConfigurationFile(const fs::path& file, const std::string& configuration) {
  auto fileName = file.filename().string();
  std::string text;
  try {
    text = readFile(file);
  } catch (const std::exception& e) {
    throw ConfigurationFileError(fileName, configuration, e.what());
  }
  try {
    return json5::parseJson5(text);
  } catch (const std::exception& e) {
    throw ConfigurationDecodingError(fileName, configuration, e.what());
  }
}

std::vector<TokenId> readEosTokenIds(const Json& config, const fs::path& directory) {
  std::vector<TokenId> ids;
  const Json* value = field(config, "eos_token_id");
  if (!value) {
    // The nested entry is consulted only when the top level has no id or a null one. A text_config
    // that is not an object simply yields nothing.
    if (const Json* text = field(config, "text_config"))
      value = field(*text, "eos_token_id");
  }
  if (value) {
    auto parsed = tokenIdsOf(*value);
    if (!parsed)
      throw std::invalid_argument(
          "field 'eos_token_id' must be a token id or a list of token ids, found " +
          value->dump());
    ids = *parsed;
  }
  // generation_config.json is optional: whatever goes wrong with it, the ids
  // of config.json stand.
  auto generation = directory / "generation_config.json";
  // The error_code overload reports a failed check as false instead of throwing, since this line
  // is outside the try block.
  std::error_code error;
  if (fs::exists(generation, error)) {
    try {
      auto json = json5::parseJson5(readFile(generation));
      if (const Json* override = field(json, "eos_token_id")) {
        // The ids are replaced, not merged: 2 in config.json and [2, 7] here give 2 and 7. An
        // empty list therefore clears them, while a malformed value is ignored.
        if (auto parsed = tokenIdsOf(*override)) ids = *parsed;
      }
    } catch (const std::exception&) {
    }
  }
  return ids;
}

// Keeps a reference to the object, so the JSON value must outlive this reader; do not pass a
// temporary that is used later.
ConfigFields::ConfigFields(const Json& object, std::string where)
    : object_(object), where_(std::move(where)) {}

std::string ConfigFields::name(const std::string& key) const {
  return "field '" + path(key) + "'";
}

bool ConfigFields::has(const std::string& key) const { return find(key) != nullptr; }

const Json* ConfigFields::find(const std::string& key) const {
  return field(object_, key);
}

// Whole floats count as integers, so 32.0 gives 32. A value outside int's range, such as
// 3000000000, falls through both branches to the throw instead of being truncated.
std::optional<int> ConfigFields::optionalInteger(const std::string& key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
      return static_cast<int>(v);
  } else if (value->is_number_float()) {
    double d = value->get<double>();
    if (d == std::floor(d) && std::fabs(d) <= std::numeric_limits<int>::max())
      return static_cast<int>(d);
  }
  throw std::invalid_argument(name(key) + " must be an integer, found " + value->dump());
}

int ConfigFields::integer(const std::string& key) const {
  auto value = optionalInteger(key);
  if (!value) throw std::invalid_argument(name(key) + " is missing");
  return *value;
}

int ConfigFields::integer(const std::string& key, int fallback) const {
  return optionalInteger(key).value_or(fallback);
}

int ConfigFields::dimension(const std::string& key) const {
  // Checked first so that an absent field is reported as missing; otherwise the fallback 0 below
  // would be reported as out of range.
  if (!has(key)) throw std::invalid_argument(name(key) + " is missing");
  return dimension(key, 0);
}

// The range check covers the fallback too, so a fallback below 1 throws when the field is absent.
int ConfigFields::dimension(const std::string& key, int fallback) const {
  int value = integer(key, fallback);
  if (value < 1 || value > (1 << 24))
    throw std::invalid_argument(name(key) + " must be between 1 and 16777216, found " +
                                std::to_string(value));
  return value;
}

double ConfigFields::number(const std::string& key) const {
  const Json* value = find(key);
  if (!value) throw std::invalid_argument(name(key) + " is missing");
  if (!value->is_number())
    throw std::invalid_argument(name(key) + " must be a number, found " + value->dump());
  return value->get<double>();
}

double ConfigFields::number(const std::string& key, double fallback) const {
  return has(key) ? number(key) : fallback;
}

std::optional<bool> ConfigFields::optionalBoolean(const std::string& key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean())
    throw std::invalid_argument(name(key) + " must be true or false, found " + value->dump());
  return value->get<bool>();
}

bool ConfigFields::boolean(const std::string& key, bool fallback) const {
  return optionalBoolean(key).value_or(fallback);
}

std::string ConfigFields::string(const std::string& key,
                                 const std::string& fallback) const {
  const Json* value = find(key);
  if (!value) return fallback;
  if (!value->is_string())
    throw std::invalid_argument(name(key) + " must be a string, found " + value->dump());
  return value->get<std::string>();
}

namespace {

// A per-layer entry stands on its own: what it leaves out is its mode's
// default (affine when it names no mode), not the global setting, as in the
// reference's loader.
LayerQuantization decodeLayerQuantization(const Json& object, const std::string& where) {
  ConfigFields fields(object, where);
  LayerQuantization q;
  q.mode = fields.string("mode", "affine");
  // The mode must be read first because it picks the defaults: an entry with only mode "mxfp8"
  // gets 32 and 8, and one with only bits 8 gets affine with 64 and 8.
  auto defaults = defaultQuantization(q.mode);
  q.groupSize = fields.integer("group_size", defaults.groupSize);
  q.bits = fields.integer("bits", defaults.bits);
  return q;
}

}  // namespace

LayerQuantization defaultQuantization(const std::string& mode) {
  if (mode == "mxfp4" || mode == "mxfp8") return {32, mode == "mxfp8" ? 8 : 4, mode};
  if (mode == "nvfp4") return {16, 4, mode};
  return {64, 4, mode};
}

// "quantization" wins when both entries exist. `key` follows the entry chosen, so that errors name
// the one the file really has.
std::optional<QuantizationSettings> QuantizationSettings::fromConfig(const Json& config) {
  std::string key = "quantization";
  const Json* entry = field(config, key);
  if (!entry) {
    key = "quantization_config";
    entry = field(config, key);
  }
  if (!entry) return std::nullopt;
  if (!entry->is_object())
    throw std::invalid_argument("field '" + key + "' must be an object, found " +
                                entry->dump());
  ConfigFields fields(*entry, key);
  QuantizationSettings settings;
  // The global group size and bits are required whatever the mode; mode defaults fill in only
  // per-layer entries.
  settings.global_.groupSize = fields.integer("group_size");
  settings.global_.bits = fields.integer("bits");
  settings.global_.mode = fields.string("mode", "affine");
  for (const auto& [name, value] : entry->items()) {
    // Overrides share the object with the global settings. False marks a layer as unquantized and
    // an object gives it its own settings; other values, such as the global numbers and mode, or
    // true, are skipped.
    if (value.is_boolean() && !value.get<bool>()) {
      settings.overrides_.emplace_back(name, std::nullopt);
    } else if (value.is_object()) {
      settings.overrides_.emplace_back(
          name, decodeLayerQuantization(value, key + "." + name));
    }
  }
  return settings;
}

// Paths are compared whole, so an override does not reach nested layers. A stored nullopt is
// returned as it is, which differs from finding no override and falling back to the global
// settings.
std::optional<LayerQuantization> QuantizationSettings::forLayer(
    const std::string& path) const {
  for (const auto& [name, value] : overrides_)
    if (name == path) return value;
  return global_;
}

}  // namespace velto::runtime

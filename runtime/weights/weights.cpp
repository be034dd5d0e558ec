/*
 * Picks a model's weight files, loads them into a map by name, and hands the arrays out to the
 * code that builds layers. WeightStore works as a ledger: an array leaves the map when it is
 * taken, after its shape and element type are compared with what the layer expects. A mismatch is
 * noted as a problem and a placeholder stands in, so one run can report many problems together.
 * Drops and renames therefore come before the takes, and finish comes last: it reports what is
 * left over, throws if there were problems, and only then evaluates the arrays taken.
 */
#include "runtime/weights/weights.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "runtime/cpu/huge_pages.h"
#include "runtime/cpu/products.h"
#include "runtime/errors.h"
#include "runtime/weights/safetensors.h"

namespace velto::runtime {

namespace fs = std::filesystem;

namespace {

// A string shorter than the prefix compares unequal; it does not throw.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Files named by a complete index, or nullopt when the index is to be ignored.
std::optional<std::vector<fs::path>> indexedFiles(const fs::path& directory,
                                                  const std::string& configuration) {
  auto index = directory / "model.safetensors.index.json";
  std::error_code error;
  if (!fs::exists(index, error)) return std::nullopt;
  auto json = readConfigurationFile(index, configuration);
  const std::string file = index.filename().string();
  auto map = json.is_object() ? json.find("weight_map") : json.end();
  if (!json.is_object() || map == json.end() || !map->is_object())
    throw ConfigurationDecodingError(file, configuration,
                                     "expected an object with a 'weight_map' object");
  // Many tensors name the same file, so a set reduces the map's values to distinct files.
  std::set<std::string> names;
  for (const auto& [tensor, name] : map->items()) {
    if (!name.is_string())
      throw ConfigurationDecodingError(
          file, configuration,
          "weight_map entry '" + tensor + "' must name a file, found " + name.dump());
    names.insert(name.get<std::string>());
  }
  // An index that names no files is ignored, while a malformed one has thrown above.
  if (names.empty()) return std::nullopt;
  std::vector<fs::path> files;
  for (const auto& name : names) {
    // Only plain file names inside the directory count as present.
    fs::path relative(name);
    if (relative.is_absolute() || relative.empty()) return std::nullopt;
    for (const auto& part : relative)
      if (part == "..") return std::nullopt;
    // One absent file discards the whole index, and selectWeightFiles falls back to listing the
    // directory.
    if (!fs::exists(directory / relative, error)) return std::nullopt;
    files.push_back(directory / relative);
  }
  return files;  // std::set kept them sorted
}

std::string shapeText(const mx::Shape& shape) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << ']';
  return out.str();
}

std::string dtypeText(mx::Dtype dtype) {
  std::ostringstream out;
  out << dtype;
  return out.str();
}

bool isFloating(mx::Dtype dtype) {
  return dtype == mx::float32 || dtype == mx::float16 || dtype == mx::bfloat16;
}

}  // namespace

// Tries four sources in turn: the index, files starting with "model", files starting with
// "weight", then all .safetensors files. With adapters.safetensors beside model.safetensors only
// the latter is chosen. A directory that cannot be listed gives an empty result, not an exception.
std::vector<fs::path> selectWeightFiles(const fs::path& directory,
                                        const std::string& configuration) {
  if (auto files = indexedFiles(directory, configuration)) return *files;
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(directory, error), end;
  for (; !error && it != end; it.increment(error)) {
    auto name = it->path().filename().string();
    if (it->path().extension() == ".safetensors" && !it->is_directory(error))
      names.push_back(name);
  }
  // Directory order is unspecified. Sorting makes the choice repeatable, which matters because
  // readWeightFiles lets a later file replace an array of the same name.
  std::sort(names.begin(), names.end());
  std::vector<std::string> chosen;
  for (const char* prefix : {"model", "weight"}) {
    for (const auto& name : names)
      if (startsWith(name, prefix)) chosen.push_back(name);
    if (!chosen.empty()) break;
  }
  if (chosen.empty()) chosen = names;
  std::vector<fs::path> files;
  for (const auto& name : chosen) files.push_back(directory / name);
  return files;
}

std::map<std::string, mx::array> readWeightFiles(const std::vector<fs::path>& files,
                                                 const std::string& configuration) {
  std::map<std::string, mx::array> arrays;
  for (const auto& file : files) {
    try {
      // Must come before the load, which would otherwise work from unchecked shapes and offsets.
      // Failures of either are rethrown below with the file's name.
      checkSafetensorsFile(file);
      auto [loaded, metadata] = mx::load_safetensors(file.string());
      // Names are not required to be unique across files: the last file read wins.
      for (auto& [name, array] : loaded) arrays.insert_or_assign(name, array);
    } catch (const std::exception& e) {
      throw std::runtime_error("[runtime] cannot read weight file '" +
                               file.filename().string() + "' of " + configuration +
                               ": " + e.what());
    }
  }
  return arrays;
}

WeightStore::WeightStore(std::map<std::string, mx::array> arrays,
                         std::optional<QuantizationSettings> quantization,
                         std::string configuration, bool noFiles)
    : arrays_(std::move(arrays)), quantization_(std::move(quantization)),
      configuration_(std::move(configuration)), noFiles_(noFiles) {}

// Matching names can lie anywhere in the sorted map, so all of it is walked; erase returns the
// next valid iterator.
void WeightStore::dropSuffix(const std::string& suffix) {
  for (auto it = arrays_.begin(); it != arrays_.end();) {
    const auto& name = it->first;
    bool match = name.size() >= suffix.size() &&
                 name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    it = match ? arrays_.erase(it) : std::next(it);
  }
}

void WeightStore::dropPrefix(const std::string& prefix) {
  // The map is sorted, so names sharing a prefix are contiguous from lower_bound on and the loop
  // can stop at the first that differs.
  for (auto it = arrays_.lower_bound(prefix);
       it != arrays_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
    it = arrays_.erase(it);
}

void WeightStore::renamePrefix(const std::string& from, const std::string& to) {
  // The names are collected first because renaming inserts keys into the very map being walked.
  std::vector<std::string> names;
  for (auto it = arrays_.lower_bound(from);
       it != arrays_.end() && it->first.compare(0, from.size(), from) == 0; ++it)
    names.push_back(it->first);
  for (const auto& name : names) {
    auto renamed = to + name.substr(from.size());
    // Extracting the node lets its key change without copying the array. It happens before the
    // lookup, so a name that maps to itself does not clash. On a real clash the node is discarded
    // and the array already under the new name stays.
    auto node = arrays_.extract(name);
    if (arrays_.count(renamed)) {
      addProblem("'" + name + "' and '" + renamed + "' are the same array in two layouts");
      continue;
    }
    node.key() = renamed;
    arrays_.insert(std::move(node));
  }
}

// Stands in for an array that could not be taken, so that building goes on and further problems
// are found. MLX arrays are lazy, so the zeros cost no memory until evaluated; finish throws
// before a model holding one is used.
mx::array WeightStore::placeholder(const mx::Shape& shape) {
  return mx::zeros(shape, mx::float32);
}

std::optional<mx::array> WeightStore::take(const std::string& name,
                                           const mx::Shape& shape, Element element) {
  auto it = arrays_.find(name);
  if (it == arrays_.end()) {
    addProblem("missing '" + name + "' (expected shape " + shapeText(shape) + ")");
    return std::nullopt;
  }
  auto array = it->second;
  // Erased before the checks, so an array with a wrong shape or type is reported once and not
  // again by finish as unexpected.
  arrays_.erase(it);
  if (array.shape() != shape) {
    addProblem("'" + name + "' has shape " + shapeText(array.shape()) +
                        ", expected " + shapeText(shape));
    return std::nullopt;
  }
  bool typeOk = element == Element::packed       ? array.dtype() == mx::uint32
                : element == Element::scaleBytes ? array.dtype() == mx::uint8
                                                 : isFloating(array.dtype());
  if (!typeOk) {
    addProblem("'" + name + "' has element type " + dtypeText(array.dtype()) +
                        ", expected " +
                        (element == Element::packed       ? "uint32"
                         : element == Element::scaleBytes ? "uint8"
                                                          : "float32, float16 or bfloat16"));
    return std::nullopt;
  }
  // The copy shares its data with the array returned, so evaluating taken_ in finish also fills
  // the layers' arrays.
  taken_.push_back(array);
  return array;
}

mx::array WeightStore::tensor(const std::string& name, const mx::Shape& shape) {
  auto array = take(name, shape, Element::floating);
  return array ? *array : placeholder(shape);
}

// Takes the packed weight, scales and, for affine, biases of one layer, or of a whole stack when
// stack is above 0, which adds a leading axis. Returns nullopt only after a problem was noted, so
// callers can substitute a placeholder without reporting again.
std::optional<WeightStore::Quantized> WeightStore::takeQuantized(
    const std::string& path, int rows, int columns, int stack) {
  auto stacked = [stack](int a, int b) {
    return stack > 0 ? mx::Shape{stack, a, b} : mx::Shape{a, b};
  };
  if (!quantization_) {
    addProblem("'" + path +
                        ".scales' marks a quantized layer, but config.json has no "
                        "quantization settings");
    for (const char* suffix : {".weight", ".scales", ".biases"}) drop(path + suffix);
    return std::nullopt;
  }
  // Dereferenced without a test: the callers come here only if forLayer has settings for the path
  // or there are no settings at all, which was handled above.
  auto settings = *quantization_->forLayer(path);
  const int bits = settings.bits, groupSize = settings.groupSize;
  const bool affine = settings.mode == "affine";
  const bool microscaling =
      settings.mode == "mxfp4" || settings.mode == "nvfp4" || settings.mode == "mxfp8";
  std::string problem;
  if (!affine && !microscaling) {
    problem = "quantization mode '" + settings.mode +
              "' is not supported (expected affine, mxfp4, nvfp4 or mxfp8)";
  } else if (microscaling) {
    // Each microscaling mode fixes its element format and block size.
    auto fixed = defaultQuantization(settings.mode);
    if (bits != fixed.bits || groupSize != fixed.groupSize)
      problem = "quantization mode '" + settings.mode + "' takes " +
                std::to_string(fixed.bits) + " bits and group size " +
                std::to_string(fixed.groupSize) + ", found " + std::to_string(bits) +
                " bits and group size " + std::to_string(groupSize);
  } else {
    // MLX's affine widths, 1 bit included (mlx-lm's converter writes it).
    bool bitsOk = (bits >= 1 && bits <= 6) || bits == 8;
    bool groupOk = groupSize == 32 || groupSize == 64 || groupSize == 128;
    if (!bitsOk || !groupOk)
      problem = "quantization with " + std::to_string(bits) + " bits and group size " +
                std::to_string(groupSize) + " is not supported";
  }
  // Testing problem first keeps an unsupported affine group size of 0 from reaching the modulo.
  // Affine group sizes are multiples of 32, so there the first condition already ensures that a
  // row fills whole 32-bit words.
  if (problem.empty() && (columns % groupSize != 0 || (columns * bits) % 32 != 0)) {
    problem = std::to_string(columns) + " input features do not divide into groups of " +
              std::to_string(groupSize);
  }
  if (!problem.empty()) {
    addProblem("'" + path + "': " + problem);
    // The layer's arrays are dropped too, so that one bad setting does not also yield three
    // "unexpected" lines.
    for (const char* suffix : {".weight", ".scales", ".biases"}) drop(path + suffix);
    return std::nullopt;
  }
  // Elements are packed into 32-bit words along the row: 4096 columns at 4 bits make 4096 * 4 / 32
  // = 512 words, and with groups of 64 there are 64 scales per row.
  auto weight = take(path + ".weight", stacked(rows, columns * bits / 32), Element::packed);
  if (microscaling) {
    // One shared power-of-two (nvfp4: float8) scale per group and no biases;
    // a stray ".biases" is left over and reported as unexpected.
    auto scales = take(path + ".scales", stacked(rows, columns / groupSize), Element::scaleBytes);
    if (!weight || !scales) return std::nullopt;
    return Quantized{*weight, *scales, std::nullopt, settings};
  }
  auto scales = take(path + ".scales", stacked(rows, columns / groupSize), Element::floating);
  auto biases = take(path + ".biases", stacked(rows, columns / groupSize), Element::floating);
  // Tested only after all three takes, so that each missing or misshapen array gets its own line
  // in the report.
  if (!weight || !scales || !biases) return std::nullopt;
  return Quantized{*weight, *scales, *biases, settings};
}

LinearSlot WeightStore::linear(const std::string& path, int inputDims, int outputDims,
                               bool bias) {
  std::optional<mx::array> biasArray;
  if (bias) biasArray = tensor(path + ".bias", {outputDims});
  // The presence of ".scales" marks a quantized layer. Without any settings it still counts as
  // quantized, so that takeQuantized can report the contradiction. If settings exist but exclude
  // this path, the layer is read as a plain one and its ".scales" stays behind for finish to
  // report. The embedding and stacked loaders decide the same way.
  bool quantized = contains(path + ".scales") &&
                   (!quantization_ || quantization_->forLayer(path).has_value());
  if (quantized) {
    if (auto q = takeQuantized(path, outputDims, inputDims))
      return std::make_shared<QuantizedLinear>(q->weight, q->scales, q->biases,
                                               biasArray, q->settings.groupSize,
                                               q->settings.bits, q->settings.mode);
    // Reached only when takeQuantized has noted a problem. The placeholder has the unpacked shape,
    // one row per output.
    return std::make_shared<Linear>(placeholder({outputDims, inputDims}), biasArray);
  }
  return std::make_shared<Linear>(tensor(path + ".weight", {outputDims, inputDims}),
                                  biasArray);
}

Embedding WeightStore::embedding(const std::string& path, int rows, int dims) {
  bool quantized = contains(path + ".scales") &&
                   (!quantization_ || quantization_->forLayer(path).has_value());
  if (quantized) {
    if (auto q = takeQuantized(path, rows, dims))
      return Embedding(std::make_shared<QuantizedLinear>(
          q->weight, q->scales, q->biases, std::nullopt, q->settings.groupSize,
          q->settings.bits, q->settings.mode));
    return Embedding(placeholder({rows, dims}));
  }
  return Embedding(tensor(path + ".weight", {rows, dims}));
}

std::vector<LinearSlot> WeightStore::stackedLinear(const std::string& path, int count,
                                                   int inputDims, int outputDims) {
  // Slice e of a stacked array, as a row-contiguous view of its buffer.
  auto slice = [](const mx::array& a, int e) {
    // For shape {8, 16, 32} and e = 2 this cuts from {2, 0, 0} to {3, 16, 32}, giving {1, 16, 32},
    // and the reshape drops the leading 1.
    auto shape = a.shape();
    mx::Shape start(shape.size(), 0), stop(shape.begin(), shape.end());
    start[0] = e;
    stop[0] = e + 1;
    return mx::reshape(mx::slice(a, start, stop), {shape[1], shape[2]});
  };
  std::vector<LinearSlot> layers;
  bool quantized = contains(path + ".scales") &&
                   (!quantization_ || quantization_->forLayer(path).has_value());
  if (quantized) {
    // The stack is taken as one array per kind and shares one set of settings; the layers differ
    // only in their slices.
    if (auto q = takeQuantized(path, outputDims, inputDims, count)) {
      for (int e = 0; e < count; ++e) {
        std::optional<mx::array> biases;
        // Microscaling modes have no biases, and their layers are built without them.
        if (q->biases) biases = slice(*q->biases, e);
        layers.push_back(std::make_shared<QuantizedLinear>(
            slice(q->weight, e), slice(q->scales, e), biases, std::nullopt,
            q->settings.groupSize, q->settings.bits, q->settings.mode));
      }
      return layers;
    }
    // The caller still gets count layers of the right shape, so indexing them stays valid until
    // finish throws.
    for (int e = 0; e < count; ++e)
      layers.push_back(std::make_shared<Linear>(placeholder({outputDims, inputDims}), std::nullopt));
    return layers;
  }
  auto weight = tensor(path + ".weight", {count, outputDims, inputDims});
  for (int e = 0; e < count; ++e)
    layers.push_back(std::make_shared<Linear>(slice(weight, e), std::nullopt));
  return layers;
}

// May throw, and so may whatever calls it, once maxProblems entries have gathered.
void WeightStore::addProblem(std::string problem) {
  problems_.push_back(std::move(problem));
  // A configuration far larger than its checkpoint (millions of layers) would
  // otherwise build placeholders for all of them before the report.
  if (problems_.size() >= maxProblems) throwProblems(true);
}

void WeightStore::throwProblems(bool truncated) const {
  std::string message = "[runtime] the weights of " + configuration_ +
                        " do not match the model";
  if (noFiles_) message += " (the directory holds no safetensors weight files)";
  message += ":";
  for (const auto& problem : problems_) message += "\n  " + problem;
  if (truncated) message += "\n  (the first " + std::to_string(maxProblems) + " problems; there may be more)";
  throw std::runtime_error(message);
}

void WeightStore::finish() {
  // Whatever was neither taken nor dropped is unknown to the model. Long leftovers can reach the
  // limit in addProblem, which then throws the truncated report from inside this loop.
  for (const auto& [name, array] : arrays_)
    addProblem("unexpected '" + name + "' with shape " + shapeText(array.shape()));
  if (!problems_.empty()) throwProblems(false);
  try {
    // MLX loads lazily, so the data is read from the files here, not in readWeightFiles. Read
    // errors therefore surface at this point and are given the configuration's name.
    mx::eval(taken_);
  } catch (const std::exception& e) {
    throw std::runtime_error("[runtime] cannot read the weights of " + configuration_ +
                             ": " + e.what());
  }
  // Decoding streams every weight from memory once per token; on the CPU they
  // go into huge pages (see cpu/huge_pages.h), collapsed beside the load's
  // end rather than before it (seconds of copying for a large model).
  if (cpu::onCpu()) {
    std::vector<cpu::MemoryRange> ranges;
    // The data pointers exist only once the arrays are evaluated, so this has to follow the eval
    // above.
    for (const auto& array : taken_) ranges.push_back({array.data<void>(), array.nbytes()});
    cpu::adviseHugePages(std::move(ranges), cpu::Collapse::inBackground);
  }
}

}  // namespace velto::runtime

#pragma once
// Weight files of a model directory: which files to read, reading them, and
// handing their arrays to an architecture with every mismatch collected.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/config.h"
#include "runtime/layers/layers.h"
#include "runtime/layers/linear.h"

namespace velto::runtime {

namespace mx = mlx::core;

// The safetensors files to read, in order: the files named by
// model.safetensors.index.json when it is complete, else the directory's
// "model*" files, else its "weight*" files, else all of them. Throws
// ConfigurationFileError / ConfigurationDecodingError for an index that cannot
// be read or decoded.
std::vector<std::filesystem::path> selectWeightFiles(
    const std::filesystem::path& directory, const std::string& configuration);

// The arrays of `files` by name (read lazily: memory is filled on evaluation).
std::map<std::string, mx::array> readWeightFiles(
    const std::vector<std::filesystem::path>& files,
    const std::string& configuration);

// The arrays of a checkpoint as an architecture takes them: each request
// checks the name, shape and element type, quantized layers are recognised by
// their ".scales", and finish() reports every missing, surplus or mismatched
// array at once.
class WeightStore {
 public:
  WeightStore(std::map<std::string, mx::array> arrays,
              std::optional<QuantizationSettings> quantization,
              std::string configuration, bool noFiles);

  bool contains(const std::string& name) const { return arrays_.count(name) > 0; }
  // The shape of the array `name` not yet taken; nullopt when there is none.
  std::optional<mx::Shape> shapeOf(const std::string& name) const {
    auto it = arrays_.find(name);
    if (it == arrays_.end()) return std::nullopt;
    return it->second.shape();
  }
  // Removes an array the model does not use (checkpoint leftovers).
  void drop(const std::string& name) { arrays_.erase(name); }
  // Removes every array whose name ends with `suffix`.
  void dropSuffix(const std::string& suffix);
  // Removes every array whose name starts with `prefix`.
  void dropPrefix(const std::string& prefix);
  // Gives every array whose name starts with `from` that prefix `to` instead
  // (another layout of the same checkpoint); one already there under the new
  // name is a mismatch.
  void renamePrefix(const std::string& from, const std::string& to);

  // A plain floating-point tensor of the given shape.
  mx::array tensor(const std::string& name, const mx::Shape& shape);
  // The linear layer at `path` (weight output x input), quantized when its
  // scales are present.
  LinearSlot linear(const std::string& path, int inputDims, int outputDims,
                    bool bias);
  // The embedding table at `path` (rows x dims), quantized when its scales are
  // present.
  Embedding embedding(const std::string& path, int rows, int dims);
  // The `count` linear layers stacked along the leading axis of the arrays at
  // `path` (weight count x output x input, as MLX's mixtures of experts store
  // their experts), one layer per entry, each a view of its slice; quantized
  // when its scales are present.
  std::vector<LinearSlot> stackedLinear(const std::string& path, int count, int inputDims,
                                        int outputDims);

  // Throws std::runtime_error listing every mismatch; otherwise evaluates
  // every array taken, so the model is in memory. Requests throw that error
  // themselves once 100 mismatches are known.
  void finish();

 private:
  struct Quantized {
    mx::array weight, scales;
    std::optional<mx::array> biases;
    LayerQuantization settings;
  };
  // What an array must hold: floating-point values, packed quantized weights
  // (uint32), or the one-byte scales of the microscaling modes (uint8).
  enum class Element { floating, packed, scaleBytes };
  std::optional<mx::array> take(const std::string& name, const mx::Shape& shape,
                                Element element);
  // `stack` > 0: `stack` layers along a leading axis.
  std::optional<Quantized> takeQuantized(const std::string& path, int rows,
                                         int columns, int stack = 0);
  mx::array placeholder(const mx::Shape& shape);
  // Records a mismatch; the maxProblems-th one ends the load at once.
  void addProblem(std::string problem);
  [[noreturn]] void throwProblems(bool truncated) const;
  static constexpr std::size_t maxProblems = 100;

  std::map<std::string, mx::array> arrays_;
  std::optional<QuantizationSettings> quantization_;
  std::string configuration_;
  bool noFiles_;
  std::vector<std::string> problems_;
  std::vector<mx::array> taken_;
};

}  // namespace velto::runtime

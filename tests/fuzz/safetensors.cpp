// A model directory's weight files, chosen and read the way loading does:
// selectWeightFiles (with or without model.safetensors.index.json) and
// readWeightFiles, then every array evaluated so that the lazy reads happen
// here. Hostile headers (lengths, dtypes, shapes, offsets) must end in an
// error naming the file, never in a crash or an absurd allocation.
//
// The input is split at "\n==file==\n". When the first byte is odd, the
// first piece (after that byte) is the index; the other pieces are the
// shards "model-0000K-of-0000N.safetensors", K from 1.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/weights/weights.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

using namespace velto;
namespace mx = mlx::core;

std::string shardName(std::size_t k, std::size_t n) {
  auto number = [](std::size_t v) {
    std::string text = std::to_string(v);
    return std::string(text.size() < 5 ? 5 - text.size() : 0, '0') + text;
  };
  return "model-" + number(k) + "-of-" + number(n) + ".safetensors";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool index = (data[0] & 1) != 0;
  auto pieces = fuzzing::splitInput(input.substr(1), "\n==file==\n");
  auto dir = fuzzing::freshDirectory(fuzzing::processDirectory("safetensors"), "model");
  std::size_t first = 0;
  if (index) {
    fuzzing::writeFile(dir / "model.safetensors.index.json", pieces[0]);
    first = 1;
  }
  for (std::size_t i = first; i < pieces.size(); ++i)
    fuzzing::writeFile(dir / shardName(i - first + 1, pieces.size() - first), pieces[i]);
  try {
    auto files = runtime::selectWeightFiles(dir, "fuzz/model");
    auto arrays = runtime::readWeightFiles(files, "fuzz/model");
    std::vector<mx::array> all;
    for (auto& [name, array] : arrays) all.push_back(array);
    mx::eval(all);
  } catch (const std::exception&) {
  }
  return 0;
}

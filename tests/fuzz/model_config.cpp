// A model directory holding only a config.json, loaded the way the server
// loads one: the JSON5 reader, the architecture registry, the family's
// decoder, the end-of-sequence ids and quantization settings, then the
// family's builder against an empty set of weights. Every path must end in
// an error (nothing can load without weights), never a crash, and the
// builder's work must stay bounded by the configuration's checks.
//
// The first byte picks the architecture: below the number of registered
// model types it names one, inserted as the first field of the text's top
// object; otherwise the text's own "model_type" stands.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/families/architectures.h"
#include "runtime/container.h"
#include "runtime/model_thread.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

using namespace velto;
namespace fs = std::filesystem;

// Loading never gets as far as the tokenizer being used: no weights, no model.
class NoTokenizer : public runtime::TokenizerLoader {
 public:
  std::shared_ptr<runtime::Tokenizer> load(const fs::path&) const override { return nullptr; }
};

const fs::path& directory() {
  static const fs::path dir = fuzzing::freshDirectory(fuzzing::processDirectory("model-config"), "model");
  return dir;
}

std::string configText(std::string_view input) {
  static const auto types = runtime::supportedModelTypes();
  if (input.empty()) return std::string();
  auto choice = static_cast<unsigned char>(input.front());
  std::string text(input.substr(1));
  if (choice >= types.size()) return text;
  std::size_t open = text.find_first_not_of(" \t\r\n");
  if (open == std::string::npos || text[open] != '{') return text;
  text.insert(open + 1, "\"model_type\": \"" + types[choice] + "\",");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed; loading only keeps a reference for the container.
  static runtime::ModelThread* thread = new runtime::ModelThread();
  static const NoTokenizer loader;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzing::writeFile(directory() / "config.json", configText(input));
  try {
    auto container = runtime::loadModelContainer(directory(), loader, *thread);
    std::fprintf(stderr, "model_config: a model loaded without weights\n");
    std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}

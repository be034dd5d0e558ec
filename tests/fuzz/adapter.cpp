// An adapter directory read (readAdapterDirectory) and applied with the
// runtime's adapter code to a tiny Llama model built once per process, in
// float32 or 4-bit, then removed. Whatever the directory holds, reading or
// applying ends in an error or an adapted pass, and afterwards the model
// computes bit for bit what it computed before.
//
// The first byte picks the model (odd: 4-bit). The rest is adapter_config.json
// up to "\n==adapters.safetensors==\n" and adapters.safetensors after it; with
// no such line there is no weight file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <mlx/mlx.h>

#include "model/adapter_directory.h"
#include "runtime/adapters/adapter.h"
#include "tests/cpp/runtime/runtime_fixtures.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

using namespace velto;
namespace mx = mlx::core;
namespace rt = velto::runtime;
namespace fs = std::filesystem;

constexpr std::string_view separator = "\n==adapters.safetensors==\n";

std::vector<float> logitsOf(rt::LanguageModel& model) {
  auto tokens = mx::array({1, 7, 42, 3}, {1, 4}, mx::int32);
  auto logits = mx::astype(model(tokens, nullptr), mx::float32);
  mx::eval(logits);
  const float* values = logits.data<float>();
  return std::vector<float>(values, values + logits.size());
}

struct TinyModel {
  std::shared_ptr<rt::ModelContainer> container;
  std::shared_ptr<rt::LanguageModel> model;
  std::vector<float> logits;  // before any adapter
};

TinyModel load(const char* kind) {
  // Never destroyed: the container keeps a reference to its thread.
  static rt::ModelThread* thread = new rt::ModelThread();
  static const rt::testing::ScriptedLoader loader;
  auto dir = rt::testing::writeTinyModelOfKind(kind);
  TinyModel tiny;
  tiny.container = rt::loadModelContainer(dir, loader, *thread);
  tiny.model = rt::testing::contextOf(*tiny.container).model;
  tiny.logits = logitsOf(*tiny.model);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return tiny;
}

TinyModel& tinyModel(bool quantized) {
  static TinyModel* plain = new TinyModel(load("float32"));
  static TinyModel* q4 = new TinyModel(load("q4"));
  return quantized ? *q4 : *plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  TinyModel& tiny = tinyModel(data[0] & 1);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto dir = fuzzing::freshDirectory(fuzzing::processDirectory("adapter"), "adapter");
  std::size_t at = input.find(separator);
  fuzzing::writeFile(dir / "adapter_config.json", input.substr(0, at));
  if (at != std::string_view::npos)
    fuzzing::writeFile(dir / "adapters.safetensors", input.substr(at + separator.size()));
  try {
    rt::Adapter adapter = velto::model::readAdapterDirectory(dir);
    rt::AppliedAdapter applied(adapter, *tiny.model);
    (void)logitsOf(*tiny.model);
  } catch (const std::exception&) {
  }
  auto after = logitsOf(*tiny.model);
  if (after.size() != tiny.logits.size() ||
      std::memcmp(after.data(), tiny.logits.data(), after.size() * sizeof(float)) != 0) {
    std::fprintf(stderr, "adapter: the model's logits changed after the adapter was removed\n");
    std::abort();
  }
  return 0;
}

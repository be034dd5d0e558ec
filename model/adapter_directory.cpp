/*
 * Loads a fine-tuning adapter from a directory: a JSON configuration and a safetensors file of
 * weights, both put into one runtime::Adapter. Each file is first read whole into memory and then
 * interpreted from those bytes. The configuration comes first, so its errors surface before the
 * weights are read. A file that cannot be read, or weights that cannot be loaded, raise
 * std::runtime_error; malformed JSON or an unacceptable setting raises std::invalid_argument.
 */
#include "model/adapter_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <mlx/io/load.h>
#include <nlohmann/json.hpp>

#include "runtime/weights/safetensors.h"

namespace velto::model {

namespace mx = mlx::core;
using nlohmann::json;

namespace {

// The library's type_name says "number" for integers and floats alike; splitting them keeps a
// message such as "is number, expected an integer" meaningful for 16.5.
std::string typeName(const json& value) {
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "number";
  return value.type_name();
}

// Fetches typed settings and words the errors, so that a message names both the file and the key.
class ConfigReader {
 public:
  explicit ConfigReader(std::filesystem::path file) : file_(std::move(file)) {}

  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    throw std::invalid_argument("[adapter] " + file_.string() + ": key \"" + key +
                                "\" " + what);
  }

  // `key` is looked up in `object`, while `shown` is the dotted path for messages, such as
  // lora_parameters.rank. An explicit null counts as missing. The result refers into `object`,
  // which must stay alive while it is used.
  const json& required(const json& object, const std::string& key,
                       const std::string& shown) const {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) fail(shown, "is missing");
    return *it;
  }

  std::int64_t integer(const json& value, const std::string& shown) const {
    if (value.is_number_integer()) {
      // Values above INT64_MAX are held as unsigned and would turn negative in the conversion, so
      // 9223372036854775808 is refused. A float such as 16.0 is refused too, even though it is
      // whole.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        fail(shown, "is out of the range of a 64-bit integer");
      }
      return value.get<std::int64_t>();
    }
    fail(shown, "is " + typeName(value) + ", expected an integer");
  }

  // Integers are accepted as well, so a scale of 20 reads as 20.0f.
  float number(const json& value, const std::string& shown) const {
    if (value.is_number()) return static_cast<float>(value.get<double>());
    fail(shown, "is " + typeName(value) + ", expected a number");
  }

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The whole content of `file`, or nothing when it is missing, unreadable or
// not a regular file. The directory may change under a running server at any
// moment, so the check and the read go through one descriptor; the open does
// not block, so a FIFO put in a file's place cannot hold the model thread.
std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::string& why) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = "the file is missing or unreadable";
    return std::nullopt;
  }
  // Closes the descriptor on all ways out, including an exception while the text grows. It points
  // at `fd`, which is declared earlier and so outlives it.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat info {};
  // Opening a directory read-only succeeds, so this test is what turns one away.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "the file is missing or not a regular file";
    return std::nullopt;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data arrived; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return std::nullopt;
    }
    // End of file decides the length, not the size from fstat, so a file that grows or shrinks
    // meanwhile is read up to its actual end.
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

json parseConfig(const std::filesystem::path& file) {
  std::string why;
  auto text = readRegularFile(file, why);
  if (!text) throw std::runtime_error("[adapter] cannot read " + file.string() + ": " + why);
  try {
    // This is strict JSON: comments and trailing commas, which the JSON5 reader accepts, are
    // errors here.
    return json::parse(*text);
  } catch (const json::parse_error& e) {
    throw std::invalid_argument("[adapter] " + file.string() +
                                " is not valid JSON: " + e.what());
  }
}

// MLX reads the safetensors bytes we already hold, rather than opening the
// path again (by then it may name something else).
class BytesReader : public mx::io::Reader {
 public:
  BytesReader(std::string bytes, std::string label) : bytes_(std::move(bytes)), label_(std::move(label)) {}
  bool is_open() const override { return true; }
  bool good() const override { return good_; }
  size_t tell() override { return position_; }
  // A target outside 0 to the size leaves the position alone and clears good(); a later valid seek
  // sets it again. With 100 bytes, -8 from the end lands on 92, and 100 itself is allowed.
  void seek(int64_t offset, std::ios_base::seekdir way) override {
    int64_t base = way == std::ios_base::beg   ? 0
                   : way == std::ios_base::cur ? static_cast<int64_t>(position_)
                                               : static_cast<int64_t>(bytes_.size());
    int64_t to = base + offset;
    good_ = to >= 0 && to <= static_cast<int64_t>(bytes_.size());
    if (good_) position_ = static_cast<std::size_t>(to);
  }
  // The position moves only after the copy succeeded, since the other overload throws on a short
  // read.
  void read(char* data, size_t n) override {
    read(data, n, position_);
    if (good_) position_ += n;
  }
  void read(char* data, size_t n, size_t offset) override {
    // Written with a subtraction because offset + n could wrap around. With 100 bytes, reading 20
    // at offset 90 fails as 20 > 10. This overload leaves the position unchanged.
    if (offset > bytes_.size() || n > bytes_.size() - offset) {
      good_ = false;
      throw std::runtime_error("the file ends early");
    }
    std::memcpy(data, bytes_.data() + offset, n);
  }
  std::string label() const override { return label_; }

 private:
  std::string bytes_;
  std::string label_;
  std::size_t position_ = 0;
  bool good_ = true;
};

// Fills the adapter field by field as the checks pass, so after an exception it is only partly set
// and must be discarded.
void readConfig(const std::filesystem::path& file, runtime::Adapter& adapter) {
  const json config = parseConfig(file);
  ConfigReader reader(file);
  if (!config.is_object()) {
    throw std::invalid_argument("[adapter] " + file.string() + " holds " +
                                typeName(config) + ", expected a JSON object");
  }

  adapter.numLayers = reader.integer(reader.required(config, "num_layers", "num_layers"),
                                     "num_layers");
  if (adapter.numLayers < 0) {
    reader.fail("num_layers", "is " + std::to_string(adapter.numLayers) +
                                  ", expected a count of at least 0");
  }

  const auto& type = reader.required(config, "fine_tune_type", "fine_tune_type");
  if (!type.is_string()) {
    reader.fail("fine_tune_type", "is " + typeName(type) + ", expected a string");
  }
  const auto name = type.get<std::string>();
  if (name == "lora") {
    adapter.fineTuneType = runtime::FineTuneType::lora;
  } else if (name == "dora") {
    adapter.fineTuneType = runtime::FineTuneType::dora;
  } else {
    reader.fail("fine_tune_type", "is \"" + name + "\", expected \"lora\" or \"dora\"");
  }

  const auto& parameters = reader.required(config, "lora_parameters", "lora_parameters");
  if (!parameters.is_object()) {
    reader.fail("lora_parameters", "is " + typeName(parameters) + ", expected an object");
  }
  adapter.rank = reader.integer(
      reader.required(parameters, "rank", "lora_parameters.rank"), "lora_parameters.rank");
  // The upper bound keeps the rank within a 32-bit int, although the field is read as 64-bit.
  if (adapter.rank <= 0 || adapter.rank > INT32_MAX) {
    reader.fail("lora_parameters.rank", "is " + std::to_string(adapter.rank) +
                                            ", expected a positive rank");
  }
  adapter.scale = reader.number(
      reader.required(parameters, "scale", "lora_parameters.scale"), "lora_parameters.scale");

  adapter.dropout = 0.0f;
  if (auto it = parameters.find("dropout"); it != parameters.end() && !it->is_null()) {
    // The range test below sees the value after narrowing to float: 0.99999999999 rounds to 1.0f
    // and is refused.
    adapter.dropout = reader.number(*it, "lora_parameters.dropout");
  }
  // Negated so that NaN is refused as well.
  if (!(adapter.dropout >= 0.0f && adapter.dropout < 1.0f)) {
    throw std::invalid_argument("LoRA dropout must be in the range [0, 1)");
  }

  // A missing or null list leaves this unset, which stays distinct from an empty array, stored as
  // an empty list.
  adapter.keys.reset();
  if (auto it = parameters.find("keys"); it != parameters.end() && !it->is_null()) {
    if (!it->is_array()) {
      reader.fail("lora_parameters.keys", "is " + typeName(*it) +
                                              ", expected an array of strings");
    }
    std::vector<std::string> keys;
    for (const auto& key : *it) {
      if (!key.is_string()) {
        reader.fail("lora_parameters.keys", "holds " + typeName(key) +
                                                ", expected only strings");
      }
      keys.push_back(key.get<std::string>());
    }
    adapter.keys = std::move(keys);
  }
}

void readWeights(const std::filesystem::path& file, runtime::Adapter& adapter) {
  std::string why;
  auto bytes = readRegularFile(file, why);
  if (!bytes) throw std::runtime_error("[adapter] cannot read " + file.string() + ": " + why);
  std::unordered_map<std::string, mx::array> tensors;
  try {
    // Runs on the same bytes that MLX gets next, and before MLX parses them.
    runtime::checkSafetensorsBytes(*bytes);
    // The bytes move into the reader, so `bytes` holds no usable content from here on.
    auto reader = std::make_shared<BytesReader>(std::move(*bytes), "file " + file.string());
    tensors = mx::load_safetensors(reader, mx::Device::cpu).first;
    std::vector<mx::array> all;
    all.reserve(tensors.size());
    for (auto& [name, tensor] : tensors) all.push_back(tensor);
    // MLX loads lazily: until evaluated, the arrays only describe reads still to be made. Forcing
    // them here brings read errors inside this try block. The copies in `all` share their data
    // with `tensors`, so those are filled too.
    mx::eval(all);
  } catch (const std::exception& e) {
    throw std::runtime_error("[adapter] cannot read " + file.string() + ": " + e.what());
  }
  adapter.weights.clear();
  for (auto& [name, tensor] : tensors) adapter.weights.emplace(name, std::move(tensor));
}

}  // namespace

// The adapter is local until both steps succeed, so a caller gets a complete one or an exception.
runtime::Adapter readAdapterDirectory(const std::filesystem::path& directory) {
  runtime::Adapter adapter;
  readConfig(directory / "adapter_config.json", adapter);
  readWeights(directory / "adapters.safetensors", adapter);
  return adapter;
}

}  // namespace velto::model

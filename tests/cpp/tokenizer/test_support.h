#pragma once
// Small tokenizer directories written by the tests themselves.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tokenizer/byte_level.h"

namespace velto::tokenizer::testing {

// A temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("velto-tokenizer-test-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

// A byte-level BPE tokenizer.json: the 256 byte characters, then the merged
// tokens of `merges` (pairs of texts before the byte mapping), then
// "<|endoftext|>" and "<|im_start|>" as special added tokens.
inline nlohmann::json byteLevelTokenizer(
    const std::vector<std::pair<std::string, std::string>>& merges = {
        {"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {" ", "w"}, {"o", "r"}}) {
  nlohmann::json vocab = nlohmann::json::object();
  for (int b = 0; b < 256; ++b) vocab[byte_level::charOf(static_cast<std::uint8_t>(b))] = b;
  nlohmann::json mergeList = nlohmann::json::array();
  for (const auto& [a, b] : merges) {
    const std::string left = byte_level::encode(a), right = byte_level::encode(b);
    mergeList.push_back(left + " " + right);
    if (!vocab.contains(left + right)) vocab[left + right] = vocab.size();
  }
  const int next = static_cast<int>(vocab.size());
  const nlohmann::json byteLevel = {{"type", "ByteLevel"}, {"add_prefix_space", false},
                                    {"trim_offsets", false}, {"use_regex", true}};
  return {
      {"version", "1.0"},
      {"added_tokens",
       {{{"id", next}, {"content", "<|endoftext|>"}, {"special", true}, {"normalized", false}},
        {{"id", next + 1}, {"content", "<|im_start|>"}, {"special", true}, {"normalized", false}}}},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer", byteLevel},
      {"post_processor", byteLevel},
      {"decoder", byteLevel},
      {"model", {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr},
                 {"vocab", vocab}, {"merges", mergeList}}},
  };
}

}  // namespace velto::tokenizer::testing

/*
 * Builds an in-memory runtime::ModelContext whose weights come from fixed seeds, so contexts built
 * with the same arguments hold equal values. FakeProcessor turns messages into ids, FakeModel
 * turns ids into logits, and FakeTokenizer supplies the ids of the answer words whose logits get
 * compared. The model hands out pointers to its layer slots, so a layer swapped in through one
 * takes part in the next forward pass. The remaining helpers write adapter files into a directory
 * that lives as long as its TemporaryDirectory.
 */
#pragma once
// A small language model, tokenizer and input processor for exercising
// adapters and scoring without model files.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "runtime/container.h"
#include "runtime/passes/kv_cache.h"

namespace velto::testing {

namespace mx = mlx::core;
using runtime::LinearSlot;

constexpr int kHidden = 64;
// Must stay above the largest id in FakeTokenizer::words (5), since each id picks a column of the
// logits.
constexpr int kVocabulary = 6;
// Quantization groups run along a row, so kHidden must be a multiple of this: 64 / 32 gives two
// groups per row.
constexpr int kGroupSize = 32;
constexpr int kBits = 4;

// The explicit key makes the values depend on the arguments alone, not on MLX's global random
// state or the order of calls.
inline mx::array randomMatrix(int rows, int cols, std::uint64_t seed, float std = 0.2f) {
  auto a = mx::multiply(mx::random::normal({rows, cols}, mx::float32, 0.0f, 1.0f,
                                           mx::random::key(seed)),
                        mx::array(std, mx::float32));
  mx::eval(a);
  return a;
}

inline LinearSlot plainLinear(int out, int in, std::uint64_t seed, bool bias) {
  std::optional<mx::array> b;
  // Drawn as a 1 x out matrix and flattened to a vector; the seed offset of 1000 keeps it apart
  // from the small weight seeds used by FakeModel.
  if (bias) b = mx::reshape(randomMatrix(1, out, seed + 1000), {out});
  return std::make_shared<runtime::Linear>(randomMatrix(out, in, seed, 0.05f), b);
}

inline LinearSlot quantizedLinear(int out, int in, std::uint64_t seed, bool bias) {
  auto q = mx::quantize(randomMatrix(out, in, seed, 0.05f), kGroupSize, kBits);
  mx::eval(q);
  std::optional<mx::array> b;
  if (bias) b = mx::reshape(randomMatrix(1, out, seed + 1000), {out});
  // The three arrays in q are the packed weights, their scales and their quantization offsets; b
  // is the layer's own additive bias, a separate thing.
  return std::make_shared<runtime::QuantizedLinear>(q[0], q[1], q[2], b, kGroupSize, kBits);
}

// Blocks "model.layers.N", each with a plain "self_attn.q_proj" (with bias),
// a plain "self_attn.o_proj" and a quantized "mlp.down_proj"; residual
// updates h += layer(h) for each, then a tied-free head.
class FakeModel : public runtime::LanguageModel {
 public:
  explicit FakeModel(int blocks = 3, bool supportsAdapters = true)
      : embedding(randomMatrix(kVocabulary, kHidden, 1, 1.0f)),
        head(randomMatrix(kVocabulary, kHidden, 2, 0.1f)),
        supportsAdapters_(supportsAdapters) {
    // Three seeds per block keep every layer's weights different: block 0 takes 10 to 12, block 1
    // takes 13 to 15.
    for (int i = 0; i < blocks; ++i) {
      Block b;
      b.q = plainLinear(kHidden, kHidden, 10 + 3 * i, true);
      b.o = plainLinear(kHidden, kHidden, 11 + 3 * i, false);
      b.down = quantizedLinear(kHidden, kHidden, 12 + 3 * i, false);
      blocks_.push_back(std::move(b));
    }
  }

  // Nothing here mixes positions, so the logits at a position depend only on the token there. The
  // cache is ignored, which is why newCache may return null.
  mx::array operator()(const mx::array& tokens, runtime::KVCache*) override {
    auto h = mx::take(embedding, tokens, 0);  // 1 x L x H
    for (auto& b : blocks_) {
      h = mx::add(h, (*b.q)(h));
      h = mx::add(h, (*b.o)(h));
      h = mx::add(h, (*b.down)(h));
    }
    return mx::matmul(h, mx::transpose(head));
  }

  std::unique_ptr<runtime::KVCache> newCache() const override { return nullptr; }

  std::optional<std::vector<runtime::AdaptableBlock>> adaptableBlocks() override {
    // No value means adapters are unsupported, which differs from an empty list of blocks.
    if (!supportsAdapters_) return std::nullopt;
    std::vector<runtime::AdaptableBlock> result;
    for (size_t i = 0; i < blocks_.size(); ++i) {
      // Has to be a reference: the addresses taken below must be those of the model's own slots.
      // They stay valid because blocks_ is not resized after construction.
      auto& b = blocks_[i];
      result.push_back({"model.layers." + std::to_string(i),
                        {{"self_attn.q_proj", &b.q},
                         {"self_attn.o_proj", &b.o},
                         {"mlp.down_proj", &b.down}},
                        {}});
    }
    return result;
  }

  // Every slot's current layer, in block order, for identity checks.
  std::vector<LinearSlot> slots() const {
    // The copies share ownership, so a replaced layer stays alive and its address cannot be reused
    // by a new one, which would fool a pointer comparison.
    std::vector<LinearSlot> all;
    for (const auto& b : blocks_) all.insert(all.end(), {b.q, b.o, b.down});
    return all;
  }

  mx::array embedding;
  mx::array head;

 private:
  struct Block {
    LinearSlot q, o, down;
  };
  std::vector<Block> blocks_;
  bool supportsAdapters_;
};

// "yes" and "no" encode to the ids given (or to nothing); nothing else is used.
class FakeTokenizer : public runtime::Tokenizer {
 public:
  // "yes" has two ids, while expectedScore in the scoring tests reads only the logit of 3, so the
  // first id is the one that counts.
  std::map<std::string, std::vector<runtime::TokenId>> words{{"yes", {3, 5}}, {"no", {4}}};

  std::vector<runtime::TokenId> encode(const std::string& text, bool) const override {
    auto it = words.find(text);
    // The match is exact: " yes" with a leading space throws too.
    if (it == words.end()) throw std::logic_error("unexpected encode of " + text);
    return it->second;
  }
  std::string decode(const std::vector<runtime::TokenId>&, bool) const override { return {}; }
  std::optional<runtime::TokenId> tokenToId(const std::string&) const override { return {}; }
  std::optional<std::string> idToToken(runtime::TokenId) const override { return {}; }
  std::optional<std::string> bosToken() const override { return {}; }
  std::optional<std::string> eosToken() const override { return {}; }
  std::optional<std::string> unknownToken() const override { return {}; }
  std::vector<runtime::TokenId> applyChatTemplate(const runtime::TemplateValue&,
                                                  const runtime::TemplateValue&,
                                                  const runtime::TemplateValue&) const override {
    throw std::logic_error("unexpected template call");
  }
};

// Ids from the bytes of the messages' contents (a role marker first); a
// content of "boom" fails preparation. Records every user input it sees.
class FakeProcessor : public runtime::InputProcessor {
 public:
  mx::array prepare(const runtime::UserInput& input) const override {
    // Recorded before anything can throw, so an input that fails with "boom" is in the list as
    // well.
    seen.push_back(input);
    // The leading 0 keeps the result non-empty even without messages, so there is a last position
    // to read.
    std::vector<int> ids{0};
    for (const auto& m : input.messages) {
      if (m.content == "boom") throw std::runtime_error("template failed");
      ids.push_back(static_cast<int>(m.role));
      // Unsigned, so that bytes above 127 cannot give a negative remainder. "ok?" is 111, 107, 63
      // and becomes 3, 5, 3.
      for (unsigned char c : m.content) ids.push_back(c % kVocabulary);
    }
    return mx::array(ids.data(), {static_cast<int>(ids.size())}, mx::int32);
  }
  mutable std::vector<runtime::UserInput> seen;
};

inline runtime::ModelContext fakeContext(int blocks = 3, bool supportsAdapters = true) {
  runtime::ModelContext context;
  context.model = std::make_shared<FakeModel>(blocks, supportsAdapters);
  context.processor = std::make_shared<FakeProcessor>();
  context.tokenizer = std::make_shared<FakeTokenizer>();
  return context;
}

// A fresh directory under the system's temporary folder, removed at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0;; ++i) {
      path_ = base / ("velto-adapters-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                      "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" + std::to_string(i));
      // False means the name is already taken, so the next i is tried; other failures throw and
      // end the loop.
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TemporaryDirectory() {
    std::error_code ec;
    // The error_code overload reports failure without a filesystem exception, which must not leave
    // a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the file can be read as soon as
  // the function returns.
  std::ofstream(file, std::ios::binary) << text;
}

// Writes an adapter directory with `config` and `tensors`.
inline void writeAdapter(const std::filesystem::path& dir, const nlohmann::json& config,
                         const std::unordered_map<std::string, mx::array>& tensors) {
  writeText(dir / "adapter_config.json", config.dump());
  mx::save_safetensors((dir / "adapters.safetensors").string(), tensors);
}

}  // namespace velto::testing

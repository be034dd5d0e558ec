#pragma once
// The stages of tokenizer.json, each built by one factory that switches on
// the stage's "type" and rejects unknown types by name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::tokenizer {

using TokenId = std::int64_t;

// The BPE vocabulary and merges, the bulk of tokenizer.json, kept as flat
// lists rather than a JSON tree.
struct ModelTables {
  bool haveVocab = false;   // "vocab" was an object
  bool haveMerges = false;  // "merges" was a list
  std::vector<std::pair<std::string, std::int64_t>> vocab;
  std::vector<std::pair<std::string, std::string>> merges;
};

// Reads a merge written as "left right"; throws naming `component`.
std::pair<std::string, std::string> splitMerge(const std::string& text,
                                               const std::string& component);

// Parses tokenizer.json; model.vocab and model.merges go to `tables` (and
// stay empty in the returned tree). Throws nlohmann's parse errors and
// std::invalid_argument for malformed vocab or merges entries.
nlohmann::json readTokenizerJson(const std::string& text, ModelTables& tables);

// Options every factory sees.
struct BuildOptions {
  bool strict = true;
  // Pre-read vocabulary and merges of the model (readTokenizerJson); when
  // null, the model reads them from its JSON.
  ModelTables* tables = nullptr;
};

// A stretch of text on its way to the model. `atStart` says whether it begins
// at offset 0 of the original input (some pre-tokenizers treat that one apart).
struct Piece {
  std::string text;
  bool atStart = false;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites `text` in place.
  virtual void normalize(std::string& text) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits every piece further (and may rewrite it).
  virtual void preTokenize(std::vector<Piece>& pieces) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenized piece.
  virtual void tokenize(const std::string& piece, std::vector<TokenId>& out) const = 0;
  virtual std::optional<TokenId> tokenToId(const std::string& token) const = 0;
  virtual const std::string* idToToken(TokenId id) const = 0;
  // One past the largest id.
  virtual std::size_t size() const = 0;
  // The number of entries in the vocabulary.
  virtual std::size_t entryCount() const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Adds the special tokens around one sequence.
  virtual void addSpecialTokens(std::vector<TokenId>& ids) const = 0;
  // Appends every id it may add.
  virtual void collectIds(std::vector<TokenId>& out) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Rewrites the token texts; the caller joins the result.
  virtual void decodeChain(std::vector<std::string>& tokens) const = 0;
};

// Factories; a null node gives nullptr (the stage is absent).
std::unique_ptr<Normalizer> makeNormalizer(const nlohmann::json& node,
                                           const BuildOptions& options);
std::unique_ptr<PreTokenizer> makePreTokenizer(const nlohmann::json& node,
                                               const BuildOptions& options);
std::unique_ptr<Model> makeModel(const nlohmann::json& node,
                                 const BuildOptions& options);
std::unique_ptr<PostProcessor> makePostProcessor(const nlohmann::json& node,
                                                 const BuildOptions& options);
std::unique_ptr<Decoder> makeDecoder(const nlohmann::json& node,
                                     const BuildOptions& options);

// Helpers for reading component descriptions with clear errors.
namespace field {

// The "type" member, or an error naming `component`.
std::string type(const nlohmann::json& node, const std::string& component);

// Member `key` of `node` as a string / bool / integer, or `fallback` when
// absent or null; a member of another type is an error naming `component`.
std::string string(const nlohmann::json& node, const char* key,
                   const std::string& component, const std::string& fallback);
bool boolean(const nlohmann::json& node, const char* key,
             const std::string& component, bool fallback);
std::int64_t integer(const nlohmann::json& node, const char* key,
                     const std::string& component, std::int64_t fallback);

// Counts nested Sequence stages while one is built; too deep a nesting is an
// error naming `component` rather than a stack overflow.
class NestingGuard {
 public:
  explicit NestingGuard(const std::string& component);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// Member `key`, required to be an array.
const nlohmann::json& array(const nlohmann::json& node, const char* key,
                            const std::string& component);

}  // namespace field

}  // namespace velto::tokenizer

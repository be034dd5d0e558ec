#pragma once
// tokenizer.json as a whole: added tokens, normaliser, pre-tokenizer, model,
// post-processor and decoder, run in that order.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/added_vocabulary.h"
#include "tokenizer/components.h"

namespace velto::tokenizer {

class Pipeline {
 public:
  // Builds every stage from the parsed tokenizer.json.
  Pipeline(const nlohmann::json& tokenizerJson, const BuildOptions& options);
  ~Pipeline();

  // Encodes valid UTF-8 text.
  std::vector<TokenId> encode(const std::string& text, bool addSpecialTokens) const;
  std::string decode(const std::vector<TokenId>& ids, bool skipSpecialTokens) const;
  std::optional<TokenId> tokenToId(const std::string& token) const;
  std::optional<std::string> idToToken(TokenId id) const;
  std::size_t size() const;

 private:
  void encodePlain(const std::string& text, bool atStart, std::vector<TokenId>& out) const;

  std::unique_ptr<Normalizer> normalizer_;
  std::unique_ptr<PreTokenizer> preTokenizer_;
  std::unique_ptr<Model> model_;
  std::unique_ptr<PostProcessor> postProcessor_;
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<AddedVocabulary> added_;
};

}  // namespace velto::tokenizer

#pragma once
// Added tokens of tokenizer.json: texts that are cut out of the input before
// the model runs (longest match first), with their matching options.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/components.h"

namespace velto::tokenizer {

struct AddedToken {
  TokenId id = 0;
  std::string content;
  std::string text;  // as ids are turned back into text: normalised if `normalized`
  bool singleWord = false, lstrip = false, rstrip = false, normalized = false,
       special = false;
};

// A stretch of a piece: either plain text or one added token.
struct AddedSplit {
  std::size_t first, last;
  const AddedToken* token;  // null for plain text
};

class AddedVocabulary {
 public:
  // Reads the "added_tokens" list; normalized tokens are matched in their
  // normalised form, so `normalizer` (may be null) is applied to them. Ids
  // are assigned as the reference tokenizers assign them on load: a text the
  // model knows keeps the model's id, others take the next free id in list
  // order (the file's "id" members are not trusted).
  AddedVocabulary(const nlohmann::json& list, const Normalizer* normalizer, const Model& model);

  // Splits raw input at the tokens matched on raw text.
  std::vector<AddedSplit> splitRaw(const std::string& text) const { return raw_.split(text); }
  // Splits normalised text at the tokens matched on normalised text.
  std::vector<AddedSplit> splitNormalized(const std::string& text) const {
    return normalized_.split(text);
  }

  const AddedToken* byId(TokenId id) const;
  const AddedToken* byContent(const std::string& content) const;
  // One past the largest added id (0 when there are none).
  std::size_t idLimit() const { return idLimit_; }

 private:
  class Matcher {
   public:
    void add(const std::string& pattern, const AddedToken* token);
    std::vector<AddedSplit> split(const std::string& text) const;

   private:
    struct Node {
      std::vector<std::pair<unsigned char, int>> children;
      const AddedToken* token = nullptr;
    };
    int child(int node, unsigned char byte) const;
    std::vector<Node> nodes_{Node{}};
    bool firstBytes_[256] = {};
  };

  std::vector<AddedToken> tokens_;
  std::unordered_map<TokenId, std::size_t> byId_;
  std::unordered_map<std::string, std::size_t> byContent_;
  Matcher raw_, normalized_;
  std::size_t idLimit_ = 0;
};

}  // namespace velto::tokenizer

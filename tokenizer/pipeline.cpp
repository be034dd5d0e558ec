/*
 * Runs the tokenizer's stages end to end in both directions. Encoding cuts out added tokens found
 * in the raw text, normalizes each stretch between them, cuts out added tokens found in the
 * normalized text, and sends the rest through the pre-tokenizer and the model, with the
 * post-processor last. Decoding maps ids to texts and hands the list to the decoder. A null
 * pointer marks an absent stage, which is skipped; only the model is required.
 */
#include "tokenizer/pipeline.h"

#include <stdexcept>

namespace velto::tokenizer {

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  // One shared null outlives the call, so an absent key can be returned by reference and reads
  // just like an explicit null.
  static const nlohmann::json null;
  const auto found = object.find(key);
  return found == object.end() ? null : *found;
}

}  // namespace

Pipeline::Pipeline(const nlohmann::json& tokenizerJson, const BuildOptions& options) {
  if (!tokenizerJson.is_object())
    throw std::invalid_argument("[tokenizer] tokenizer.json must hold an object");
  normalizer_ = makeNormalizer(member(tokenizerJson, "normalizer"), options);
  preTokenizer_ = makePreTokenizer(member(tokenizerJson, "pre_tokenizer"), options);
  model_ = makeModel(member(tokenizerJson, "model"), options);
  postProcessor_ = makePostProcessor(member(tokenizerJson, "post_processor"), options);
  decoder_ = makeDecoder(member(tokenizerJson, "decoder"), options);
  // Comes after the normalizer and the model because it is built from both; the normalizer pointer
  // may be null.
  added_ = std::make_unique<AddedVocabulary>(member(tokenizerJson, "added_tokens"),
                                             normalizer_.get(), *model_);
  if (options.strict && postProcessor_) {
    std::vector<TokenId> ids;
    postProcessor_->collectIds(ids);
    for (const TokenId id : ids)
      if (!idToToken(id))
        throw std::invalid_argument("[post_processor] adds id " + std::to_string(id) +
                                    ", which names no token");
  }
}

Pipeline::~Pipeline() = default;

void Pipeline::encodePlain(const std::string& text, bool atStart,
                           std::vector<TokenId>& out) const {
  std::string normalized = text;
  if (normalizer_) normalizer_->normalize(normalized);
  for (const auto& split : added_->splitNormalized(normalized)) {
    if (split.token) {
      out.push_back(split.token->id);
      continue;
    }
    // Only a piece that opens the whole text is marked: in "Hi[X]you", with [X] cut from the raw
    // text, "Hi" starts at 0, while "you" starts at 5 and arrives with atStart false.
    std::vector<Piece> pieces{
        {normalized.substr(split.first, split.last - split.first), atStart && split.first == 0}};
    if (pieces.front().text.empty()) continue;
    if (preTokenizer_) preTokenizer_->preTokenize(pieces);
    for (const auto& piece : pieces) model_->tokenize(piece.text, out);
  }
}

std::vector<TokenId> Pipeline::encode(const std::string& text, bool addSpecialTokens) const {
  std::vector<TokenId> ids;
  for (const auto& split : added_->splitRaw(text)) {
    if (split.token) ids.push_back(split.token->id);
    else encodePlain(text.substr(split.first, split.last - split.first), split.first == 0, ids);
  }
  if (addSpecialTokens && postProcessor_) postProcessor_->addSpecialTokens(ids);
  return ids;
}

std::string Pipeline::decode(const std::vector<TokenId>& ids, bool skipSpecialTokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const TokenId id : ids) {
    const std::string* text = nullptr;
    if (const AddedToken* token = added_->byId(id)) text = &token->text;
    else text = model_->idToToken(id);
    // Ids that name no token are left out without an error.
    if (!text) continue;
    // Special tokens are recognised by their text, as the reference does: a
    // special token whose text normalisation changed is kept.
    if (skipSpecialTokens) {
      const AddedToken* named = added_->byContent(*text);
      if (named && named->special) continue;
    }
    tokens.push_back(*text);
  }
  std::string out;
  if (decoder_) {
    decoder_->decodeChain(tokens);
    for (const auto& token : tokens) out += token;
  } else {
    // Tokens skipped above are not in this list, so they leave no double spaces.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i) out += ' ';
      out += tokens[i];
    }
  }
  return out;
}

std::optional<TokenId> Pipeline::tokenToId(const std::string& token) const {
  // An added token takes precedence over a model entry with the same text, as idToToken does for
  // ids.
  if (const AddedToken* added = added_->byContent(token)) return added->id;
  return model_->tokenToId(token);
}

std::optional<std::string> Pipeline::idToToken(TokenId id) const {
  if (const AddedToken* added = added_->byId(id)) return added->text;
  if (const std::string* text = model_->idToToken(id)) return *text;
  return std::nullopt;
}

// Both sides number tokens in one id space, so the larger limit counts, not the sum.
std::size_t Pipeline::size() const { return std::max(model_->size(), added_->idLimit()); }

}  // namespace velto::tokenizer

#pragma once
// Plugs the tokenizer library into the runtime: TransformersLoader builds the
// library's tokenizer from a model directory, TokenizerBridge answers the
// runtime's tokenizer interface with it.

#include <filesystem>
#include <memory>

#include "runtime/tokenizer.h"
#include "tokenizer/tokenizer.h"

namespace velto::model {

// Loads tokenizers with the library's strict checks on.
class TransformersLoader : public runtime::TokenizerLoader {
 public:
  // Builds the tokenizer of `directory`; the library's errors pass unchanged.
  std::shared_ptr<runtime::Tokenizer> load(
      const std::filesystem::path& directory) const override;
};

// Forwards every operation to the library's tokenizer unchanged; the one
// addition is turning the library's missing-chat-template error into the
// runtime's. Holds no state of its own, so const use is thread-safe.
class TokenizerBridge : public runtime::Tokenizer {
 public:
  explicit TokenizerBridge(std::shared_ptr<const tokenizer::Tokenizer> upstream);

  std::vector<runtime::TokenId> encode(const std::string& text,
                                       bool addSpecialTokens) const override;
  std::string decode(const std::vector<runtime::TokenId>& ids,
                     bool skipSpecialTokens) const override;
  std::optional<runtime::TokenId> tokenToId(
      const std::string& token) const override;
  std::optional<std::string> idToToken(runtime::TokenId id) const override;
  std::optional<std::string> bosToken() const override;
  std::optional<std::string> eosToken() const override;
  std::optional<std::string> unknownToken() const override;
  std::vector<runtime::TokenId> applyChatTemplate(
      const runtime::TemplateValue& messages,
      const runtime::TemplateValue& tools,
      const runtime::TemplateValue& additionalContext) const override;

  // The library's tokenizer.
  const std::shared_ptr<const tokenizer::Tokenizer> upstream;
};

}  // namespace velto::model

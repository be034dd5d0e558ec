/*
 * Makes the tokenizer library usable through the runtime's interface. The loader builds a library
 * tokenizer from a directory and wraps it in a bridge that shares ownership of it. Runtime calls
 * then go straight through to that one object, and only template rendering has its error
 * translated on the way back.
 */
#include "model/tokenizer_bridge.h"

#include <stdexcept>
#include <utility>

namespace velto::model {

std::shared_ptr<runtime::Tokenizer> TransformersLoader::load(
    const std::filesystem::path& directory) const {
  return std::make_shared<TokenizerBridge>(
      tokenizer::Tokenizer::fromDirectory(directory, /*strict=*/true));
}

TokenizerBridge::TokenizerBridge(
    std::shared_ptr<const tokenizer::Tokenizer> upstream)
    : upstream(std::move(upstream)) {
  // The constructor parameter hides the member of the same name and has already been moved from,
  // so the check must go through this->. Rejecting null here lets the forwarding methods
  // dereference without checking.
  if (!this->upstream)
    throw std::invalid_argument("[tokenizer bridge] no tokenizer given");
}

std::vector<runtime::TokenId> TokenizerBridge::encode(
    const std::string& text, bool addSpecialTokens) const {
  return upstream->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(const std::vector<runtime::TokenId>& ids,
                                    bool skipSpecialTokens) const {
  return upstream->decode(ids, skipSpecialTokens);
}

std::optional<runtime::TokenId> TokenizerBridge::tokenToId(
    const std::string& token) const {
  return upstream->tokenToId(token);
}

std::optional<std::string> TokenizerBridge::idToToken(
    runtime::TokenId id) const {
  return upstream->idToToken(id);
}

std::optional<std::string> TokenizerBridge::bosToken() const {
  return upstream->bosToken();
}

std::optional<std::string> TokenizerBridge::eosToken() const {
  return upstream->eosToken();
}

std::optional<std::string> TokenizerBridge::unknownToken() const {
  return upstream->unknownToken();
}

std::vector<runtime::TokenId> TokenizerBridge::applyChatTemplate(
    const runtime::TemplateValue& messages, const runtime::TemplateValue& tools,
    const runtime::TemplateValue& additionalContext) const {
  try {
    return upstream->applyChatTemplate(messages, tools, additionalContext);
  } catch (const tokenizer::MissingChatTemplateError&) {
    // Other exceptions from the library pass through untouched.
    throw runtime::MissingChatTemplateError();
  }
}

}  // namespace velto::model

#pragma once
// The runtime's view of a tokenizer. The runtime never reads tokenizer files
// itself: whoever loads a model supplies a TokenizerLoader, and from then on the
// runtime talks to the tokenizer only through this interface.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::runtime {

using TokenId = std::int64_t;

// A chat-template message, tool or additional context: a JSON-like value whose
// objects keep their insertion order (templates iterate over them).
using TemplateValue = nlohmann::ordered_json;

// Raised by applyChatTemplate when the model has no chat template; the input
// processor catches exactly this error and falls back to a plain-text prompt.
class MissingChatTemplateError : public std::runtime_error {
 public:
  MissingChatTemplateError()
      : std::runtime_error(
            "This tokenizer does not have a chat template, and no template was "
            "passed.") {}
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  virtual std::vector<TokenId> encode(const std::string& text,
                                      bool addSpecialTokens) const = 0;
  virtual std::string decode(const std::vector<TokenId>& ids,
                             bool skipSpecialTokens) const = 0;
  virtual std::optional<TokenId> tokenToId(const std::string& token) const = 0;
  virtual std::optional<std::string> idToToken(TokenId id) const = 0;

  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;

  // Renders the chat template over `messages` (a JSON array of message
  // objects) with the generation prompt added, and encodes the text without
  // adding special tokens. `tools` and `additionalContext` may be null JSON.
  // Throws MissingChatTemplateError when there is no template.
  virtual std::vector<TokenId> applyChatTemplate(
      const TemplateValue& messages, const TemplateValue& tools,
      const TemplateValue& additionalContext) const = 0;
};

class TokenizerLoader {
 public:
  virtual ~TokenizerLoader() = default;
  // Builds a tokenizer from the model directory. May run on any thread; it
  // must not touch MLX.
  virtual std::shared_ptr<Tokenizer> load(
      const std::filesystem::path& directory) const = 0;
};

}  // namespace velto::runtime

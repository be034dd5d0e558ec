#pragma once
// A tokenizer built from the files of a model directory in the common layout
// (tokenizer.json, tokenizer_config.json, config.json, chat templates). It
// reproduces the "fast" tokenizers' encoding and decoding and renders the chat
// template with the project's Jinja engine.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::tokenizer {

using TokenId = std::int64_t;
using Json = nlohmann::ordered_json;

// The tokenizer has no chat template (or none that fits the call).
class MissingChatTemplateError : public std::runtime_error {
 public:
  MissingChatTemplateError()
      : std::runtime_error("[tokenizer] the tokenizer has no chat template") {}
};

// The directory holds no tokenizer configuration and none is built in for
// the model type.
class MissingConfigurationError : public std::runtime_error {
 public:
  explicit MissingConfigurationError(const std::string& what)
      : std::runtime_error(what) {}
};

class Pipeline;       // tokenizer.json's components (pipeline.h)
class ChatTemplates;  // the chat template(s) (chat_template.h)
struct ModelTables;   // pre-read vocabulary and merges (components.h)

class Tokenizer {
 public:
  // Loads the tokenizer of a model directory. Unknown component types and
  // malformed files are errors in any mode; with `strict`, so are faults
  // that could be tolerated: a non-null BPE dropout (else ignored), merges
  // naming tokens outside the vocabulary (else skipped), and post-processor
  // ids that name no token.
  static std::shared_ptr<Tokenizer> fromDirectory(
      const std::filesystem::path& directory, bool strict = true);

  // Builds a tokenizer from the parsed files; `tokenizerConfig` and
  // `chatTemplate` may be null.
  static std::shared_ptr<Tokenizer> fromJson(const nlohmann::json& tokenizerJson,
                                             const Json& tokenizerConfig,
                                             const Json& chatTemplate,
                                             bool strict = true);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Encodes UTF-8 text (invalid bytes are read as U+FFFD) to token ids;
  // `addSpecialTokens` runs the post-processor's template.
  std::vector<TokenId> encode(const std::string& text,
                              bool addSpecialTokens) const;

  // Decodes ids to text; unknown ids are left out, and with
  // `skipSpecialTokens` so are the special added tokens.
  std::string decode(const std::vector<TokenId>& ids,
                     bool skipSpecialTokens) const;

  // The id of a token text (added tokens first, then the vocabulary).
  std::optional<TokenId> tokenToId(const std::string& token) const;

  // The text of a token id (added tokens first, then the vocabulary).
  std::optional<std::string> idToToken(TokenId id) const;

  // The number of ids in use (vocabulary and added tokens).
  std::size_t vocabularySize() const;

  // Special tokens named by tokenizer_config.json.
  std::optional<std::string> bosToken() const;
  std::optional<std::string> eosToken() const;
  std::optional<std::string> unknownToken() const;

  // Whether a chat template was found at load.
  bool hasChatTemplate() const;

  // Renders the chat template over `messages` with the generation prompt
  // added; `tools` and `additionalContext` may be null. The template sees
  // "messages", "add_generation_prompt" (true), "tools" and "documents"
  // (none unless given), each entry of `additionalContext`, and the special
  // tokens of tokenizer_config.json that are set. Throws
  // MissingChatTemplateError without a template, velto::jinja::Error when the
  // template does not parse or fails while rendering.
  std::string renderChatTemplate(const Json& messages, const Json& tools,
                                 const Json& additionalContext) const;

  // renderChatTemplate, then encode without adding special tokens.
  std::vector<TokenId> applyChatTemplate(const Json& messages,
                                         const Json& tools,
                                         const Json& additionalContext) const;

 private:
  Tokenizer();
  static std::shared_ptr<Tokenizer> build(const nlohmann::json& tokenizerJson,
                                          ModelTables* tables, const Json& tokenizerConfig,
                                          const Json& chatTemplate, bool strict);

  std::unique_ptr<Pipeline> pipeline_;
  std::unique_ptr<ChatTemplates> chat_;
  Json config_;  // tokenizer_config.json (or a built-in one), may be null
  std::optional<std::string> bos_, eos_, unk_;
};

}  // namespace velto::tokenizer

/*
 * Turns a model directory, or JSON that is already parsed, into a Tokenizer, and passes encoding,
 * decoding and chat rendering on to the pipeline and the chat templates it owns. Both factories
 * end in build, which fills those two pointers, so the const methods use them without a null test.
 * Loading from a directory has a fixed order: the vocabulary is read before the built-in
 * configuration is applied, because a built-in special token is accepted just when the vocabulary
 * or the added tokens contain it.
 */
#include "tokenizer/tokenizer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "json5/json5.h"
#include "tokenizer/chat_template.h"
#include "tokenizer/components.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/unicode.h"

namespace velto::tokenizer {

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk, with no newline translation, so token texts and
// templates are not altered.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("[tokenizer] cannot read " + path.string() + ": " +
                             std::strerror(errno));
  std::ostringstream content;
  // For an empty file this insertion sets the fail bit on content, not on in, so the function
  // returns an empty string instead of throwing.
  content << in.rdbuf();
  if (in.bad())
    throw std::runtime_error("[tokenizer] cannot read " + path.string());
  return content.str();
}

// JsonType picks the cost: plain nlohmann::json looks keys up in a sorted map, while the ordered
// Json scans its members one after another and suits small files.
template <typename JsonType>
JsonType parseFile(const fs::path& path) {
  // Reading stays outside the try block, so a file that cannot be read keeps its own message and
  // is not reported as invalid JSON.
  const std::string text = readFile(path);
  try {
    return JsonType::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("[tokenizer] " + path.string() + " is not valid JSON: " +
                             e.what());
  }
}

// config.json is the model's configuration, which the runtime reads as JSON5;
// reading it the same way here keeps a hand-edited configuration loadable.
nlohmann::json parseModelConfig(const fs::path& path) {
  const std::string text = readFile(path);
  try {
    return json5::parseJson5(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("[tokenizer] " + path.string() + " is not valid JSON: " +
                             e.what());
  }
}

// The members of a configuration file that the tokenizer uses, with their
// key order kept. Parsing the whole file in key order would cost time
// quadratic in the size of objects (added_tokens_decoder can be large).
Json keptMembers(const nlohmann::json& file, std::initializer_list<const char*> keys) {
  // Dumping and parsing again converts between the two JSON types. A root that is not an object is
  // converted whole, so the is_object tests in fromDirectory still see what it was.
  if (!file.is_object()) return Json::parse(file.dump());
  Json kept = Json::object();
  // A key missing from the file stays missing from the result, but a key set to null is kept as
  // null. The merge with the built-in configuration depends on that difference.
  for (const char* key : keys) {
    const auto found = file.find(key);
    if (found != file.end()) kept[key] = Json::parse(found->dump());
  }
  return kept;
}

// The error_code overload does not throw on a file system error; such a path counts as absent.
bool fileExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// A special token of tokenizer_config.json: a text or an added-token object.
std::optional<std::string> tokenText(const Json& config, const char* key) {
  // Config may be null or of another type here. Every form that yields no text, such as null, a
  // number or an object without a string "content", gives nullopt rather than an error.
  if (!config.is_object()) return std::nullopt;
  const auto found = config.find(key);
  if (found == config.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_object()) {
    const auto content = found->find("content");
    if (content != found->end() && content->is_string()) return content->get<std::string>();
  }
  return std::nullopt;
}

// Configurations for directories without tokenizer_config.json, by the
// model_type of config.json. Special tokens apply only where the vocabulary
// has them.
Json builtInConfiguration(const std::string& modelType) {
  // Parsed on the first call and shared by later ones; initialisation of a local static is
  // thread-safe in C++.
  static const Json table = Json::parse(R"({
    "gpt2": {"tokenizer_class": "GPT2Tokenizer", "bos_token": "<|endoftext|>",
             "eos_token": "<|endoftext|>", "unk_token": "<|endoftext|>"},
    "llama": {"tokenizer_class": "LlamaTokenizer", "bos_token": "<s>",
              "eos_token": "</s>", "unk_token": "<unk>"},
    "mistral": {"tokenizer_class": "LlamaTokenizer", "bos_token": "<s>",
                "eos_token": "</s>", "unk_token": "<unk>"},
    "gemma": {"tokenizer_class": "GemmaTokenizer", "bos_token": "<bos>",
              "eos_token": "<eos>", "unk_token": "<unk>", "pad_token": "<pad>"},
    "qwen2": {"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|endoftext|>",
              "pad_token": "<|endoftext|>"},
    "qwen3": {"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|endoftext|>",
              "pad_token": "<|endoftext|>"}
  })");
  static const std::pair<const char*, const char*> aliases[] = {
      {"gemma2", "gemma"}, {"gemma3_text", "gemma"}, {"qwen2_moe", "qwen2"},
      {"qwen3_moe", "qwen3"}, {"phi3", "llama"}};
  std::string key = modelType;
  // A related model type borrows another entry: "gemma2" becomes "gemma" and gets "<bos>" and
  // "<eos>". No target is itself an alias, so going on with the loop after a hit changes nothing.
  for (const auto& [alias, target] : aliases)
    if (key == alias) key = target;
  const auto found = table.find(key);
  // An unknown type gives null, which fromDirectory tells apart from a real entry with is_null.
  return found == table.end() ? Json() : *found;
}

}  // namespace

// The constructor and destructor are defined here, where Pipeline and ChatTemplates are complete
// types; the header just declares them, and unique_ptr needs the full type to delete its object.
Tokenizer::Tokenizer() = default;
Tokenizer::~Tokenizer() = default;

std::shared_ptr<Tokenizer> Tokenizer::fromDirectory(const fs::path& directory, bool strict) {
  std::error_code error;
  if (!fs::is_directory(directory, error))
    throw std::runtime_error("[tokenizer] model directory " + directory.string() +
                             " does not exist or is not a directory");
  // Stays null without config.json, which is not an error in itself; the model type matters just
  // when the built-in table is consulted.
  Json modelConfig;
  if (fileExists(directory / "config.json"))
    modelConfig = keptMembers(parseModelConfig(directory / "config.json"), {"model_type"});
  Json tokenizerConfig;
  const bool haveTokenizerConfig = fileExists(directory / "tokenizer_config.json");
  if (haveTokenizerConfig)
    tokenizerConfig = keptMembers(parseFile<nlohmann::json>(directory / "tokenizer_config.json"),
                                  {"tokenizer_class", "chat_template", "bos_token", "eos_token",
                                   "unk_token", "sep_token", "pad_token", "cls_token",
                                   "mask_token", "additional_special_tokens"});

  // Precedence runs from chat_template.jinja to chat_template.json to the member of
  // tokenizer_config.json. The last step happens in build, which sees a null value here when
  // neither file supplied a template.
  Json chatTemplate;
  if (fileExists(directory / "chat_template.jinja")) {
    chatTemplate = readFile(directory / "chat_template.jinja");
  } else if (fileExists(directory / "chat_template.json")) {
    const Json file = parseFile<Json>(directory / "chat_template.json");
    if (file.is_object() && file.contains("chat_template")) chatTemplate = file["chat_template"];
  }

  nlohmann::json tokenizerJson;
  // Receives the vocabulary and merges, which readTokenizerJson keeps out of the tree. It must
  // outlive the call to build, which gets its address.
  ModelTables tables;
  const bool haveTokenizerJson = fileExists(directory / "tokenizer.json");
  if (haveTokenizerJson) {
    const fs::path path = directory / "tokenizer.json";
    const std::string text = readFile(path);
    // Just JSON exceptions are reworded with the path. The std::invalid_argument that the reader
    // throws for a misshapen vocabulary or merge list passes through with its component name.
    try {
      tokenizerJson = readTokenizerJson(text, tables);
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error("[tokenizer] " + path.string() + " is not valid JSON: " + e.what());
    }
  }
  // A linear search is enough, since a built-in entry names at most four special tokens. Without
  // tokenizer.json the list is empty and the tree is null, where find returns end, so no token is
  // known.
  const auto knownToken = [&](const std::string& content) {
    for (const auto& [token, id] : tables.vocab)
      if (token == content) return true;
    const auto added = tokenizerJson.find("added_tokens");
    if (added != tokenizerJson.end() && added->is_array())
      for (const auto& entry : *added)
        if (entry.is_object() && entry.contains("content") && entry["content"] == content)
          return true;
    return false;
  };

  // A string tokenizer_class marks the configuration as complete: it is then used as it stands,
  // even if it names no special tokens.
  if (!haveTokenizerConfig || !tokenizerConfig.is_object() ||
      !tokenizerConfig.contains("tokenizer_class") ||
      !tokenizerConfig["tokenizer_class"].is_string()) {
    const std::string modelType = modelConfig.is_object() && modelConfig.contains("model_type") &&
                                          modelConfig["model_type"].is_string()
                                      ? modelConfig["model_type"].get<std::string>()
                                      : std::string();
    // The model type is an empty string when config.json gives none; the table has no such key, so
    // the result is null. That is fatal just when tokenizer_config.json is absent too.
    Json fallback = builtInConfiguration(modelType);
    if (!haveTokenizerConfig && fallback.is_null())
      throw MissingConfigurationError(
          "[tokenizer] " + directory.string() +
          " has no tokenizer_config.json and there is no built-in tokenizer configuration "
          "for model type '" + modelType + "'");
    if (!fallback.is_null()) {
      if (!tokenizerConfig.is_object()) tokenizerConfig = Json::object();
      // Presence decides, not the value: "eos_token": null in the file stays null and is not
      // replaced by the built-in text.
      for (auto it = fallback.begin(); it != fallback.end(); ++it) {
        // Fill gaps only; a special token must exist in the vocabulary.
        if (tokenizerConfig.contains(it.key())) continue;
        // The class name is no token, so it skips the vocabulary test. With a "llama" entry and a
        // vocabulary lacking "<unk>", for example, unk_token is left unset.
        if (it.key() != "tokenizer_class" && !knownToken(it.value().get<std::string>()))
          continue;
        tokenizerConfig[it.key()] = it.value();
      }
    }
  }
  // Tested after the configuration, so a directory that lacks both files and has no built-in entry
  // reports MissingConfigurationError, a type callers can catch separately.
  if (!haveTokenizerJson)
    throw std::runtime_error("[tokenizer] " + directory.string() +
                             " has no tokenizer.json: only fast tokenizers (tokenizer.json) "
                             "are supported");
  return build(tokenizerJson, &tables, tokenizerConfig, chatTemplate, strict);
}

std::shared_ptr<Tokenizer> Tokenizer::fromJson(const nlohmann::json& tokenizerJson,
                                               const Json& tokenizerConfig,
                                               const Json& chatTemplate, bool strict) {
  // With no pre-read tables, the vocabulary and merges have to be in the tree itself.
  return build(tokenizerJson, nullptr, tokenizerConfig, chatTemplate, strict);
}

std::shared_ptr<Tokenizer> Tokenizer::build(const nlohmann::json& tokenizerJson,
                                            ModelTables* tables, const Json& tokenizerConfig,
                                            const Json& chatTemplate, bool strict) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<Tokenizer> tokenizer(new Tokenizer());
  BuildOptions options;
  options.strict = strict;
  options.tables = tables;
  tokenizer->pipeline_ = std::make_unique<Pipeline>(tokenizerJson, options);
  // Anything but an object becomes null, so later code has two cases to handle instead of every
  // JSON type.
  tokenizer->config_ = tokenizerConfig.is_object() ? tokenizerConfig : Json();
  tokenizer->bos_ = tokenText(tokenizer->config_, "bos_token");
  tokenizer->eos_ = tokenText(tokenizer->config_, "eos_token");
  tokenizer->unk_ = tokenText(tokenizer->config_, "unk_token");
  Json source = chatTemplate;
  // An explicitly passed template wins; the configuration's own is a fallback for null.
  if (source.is_null() && tokenizer->config_.is_object() &&
      tokenizer->config_.contains("chat_template"))
    source = tokenizer->config_["chat_template"];
  // Created even when source is null, so hasChatTemplate can query chat_ without a null test.
  tokenizer->chat_ = std::make_unique<ChatTemplates>(source);
  return tokenizer;
}

std::vector<TokenId> Tokenizer::encode(const std::string& text, bool addSpecialTokens) const {
  // Valid text goes on without a copy. Otherwise each ill-formed part becomes U+FFFD first: the
  // bytes 61 FF 62 are encoded as "a", U+FFFD, "b".
  if (!unicode::isValid(text)) return pipeline_->encode(unicode::lossy(text), addSpecialTokens);
  return pipeline_->encode(text, addSpecialTokens);
}

std::string Tokenizer::decode(const std::vector<TokenId>& ids, bool skipSpecialTokens) const {
  return pipeline_->decode(ids, skipSpecialTokens);
}

std::optional<TokenId> Tokenizer::tokenToId(const std::string& token) const {
  return pipeline_->tokenToId(token);
}

std::optional<std::string> Tokenizer::idToToken(TokenId id) const {
  return pipeline_->idToToken(id);
}

std::size_t Tokenizer::vocabularySize() const { return pipeline_->size(); }

std::optional<std::string> Tokenizer::bosToken() const { return bos_; }
std::optional<std::string> Tokenizer::eosToken() const { return eos_; }
std::optional<std::string> Tokenizer::unknownToken() const { return unk_; }

bool Tokenizer::hasChatTemplate() const { return chat_->any(); }

std::string Tokenizer::renderChatTemplate(const Json& messages, const Json& tools,
                                          const Json& additionalContext) const {
  // The configuration goes along so that the template can use its special tokens.
  return chat_->render(messages, tools, additionalContext, config_);
}

std::vector<TokenId> Tokenizer::applyChatTemplate(const Json& messages, const Json& tools,
                                                  const Json& additionalContext) const {
  // False because a chat template normally writes the special tokens itself; running the
  // post-processor as well could add a second beginning-of-text token.
  return encode(renderChatTemplate(messages, tools, additionalContext), false);
}

}  // namespace velto::tokenizer

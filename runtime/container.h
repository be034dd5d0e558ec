#pragma once
// The runtime's public face: loading a model directory into a model container,
// preparing prompts, generating and the forward pass. Every function here calls
// MLX and must run on the process's ModelThread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/layers/linear.h"
#include "runtime/model_thread.h"
#include "runtime/tokenizer.h"

namespace velto::runtime {

struct ChatMessage {
  enum class Role { system, user, assistant };
  Role role = Role::user;
  std::string content;

  static ChatMessage system(std::string text) { return {Role::system, std::move(text)}; }
  static ChatMessage user(std::string text) { return {Role::user, std::move(text)}; }
  static ChatMessage assistant(std::string text) { return {Role::assistant, std::move(text)}; }
};

// What the input processor turns into prompt tokens.
struct UserInput {
  std::vector<ChatMessage> messages;
  TemplateValue tools;              // null: no tools
  TemplateValue additionalContext;  // object of extra template variables, or null
};

struct ModelConfiguration {
  std::filesystem::path directory;
  std::string name;  // "<parent>/<directory>", used in error texts
  std::vector<TokenId> eosTokenIds;
  std::vector<std::string> extraEosTokens;
};

// Per-layer key-value cache of one generation. Opaque to callers.
class KVCache;
// A forward pass over segments of several prompts (runtime/passes/packed_pass.h).
class PackedPass;

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;

  // Logits (1 x L x V) for `tokens` (1 x L, integer). With `cache` null the
  // whole input is one pass with no history.
  virtual mx::array operator()(const mx::array& tokens, KVCache* cache) = 0;

  // Logits (1 x V) of the last position only; architectures may skip the
  // output projection of the other positions.
  virtual mx::array lastLogits(const mx::array& tokens, KVCache* cache) {
    auto logits = (*this)(tokens, cache);
    int length = logits.shape(1);
    return mx::squeeze(
        mx::slice(logits, {0, length - 1, 0},
                  {logits.shape(0), length, logits.shape(2)}),
        1);
  }

  // A fresh, empty cache for one generation.
  virtual std::unique_ptr<KVCache> newCache() const = 0;

  // Whether packed passes are offered as the model now stands (adapters
  // included): every row of a pass is then computed independently of the
  // others, so a row's hidden state and logits have the same bits in a packed
  // pass, alone, or after a cached prefix.
  virtual bool packs() { return false; }
  virtual int layerCount() const { return 0; }
  // The final hidden states (1 x L x hidden) of `tokens` (1 x L) laid out by
  // `pass`. Only where packs() holds.
  virtual mx::array packedHidden(const mx::array& tokens, PackedPass& pass);
  // Logits (... x V) of final hidden states (... x hidden).
  virtual mx::array logitsOf(const mx::array& hidden);

  // The decoder blocks with their replaceable linear layers, in order; nullopt
  // when the architecture does not support adapters.
  virtual std::optional<std::vector<AdaptableBlock>> adaptableBlocks() = 0;
};

// Turns a user input into prompt tokens through the tokenizer's chat template,
// with the plain-text fallback for models without one.
class InputProcessor {
 public:
  virtual ~InputProcessor() = default;
  // Returns the prompt's token ids as a one-dimensional int32 array.
  virtual mx::array prepare(const UserInput& input) const = 0;
};

struct ModelContext {
  ModelConfiguration configuration;
  std::shared_ptr<LanguageModel> model;
  std::shared_ptr<InputProcessor> processor;
  std::shared_ptr<Tokenizer> tokenizer;
};

// Holds the loaded model context. Its exclusive section is the model thread's
// job queue: perform() queues `procedure`, which later runs alone on that
// thread with the context, after every procedure queued before it.
class ModelContainer {
 public:
  ModelContainer(ModelContext context, ModelThread& thread)
      : context_(std::move(context)), thread_(thread) {}

  void perform(std::function<void(ModelContext&)> procedure) {
    thread_.post([this, procedure = std::move(procedure)] { procedure(context_); });
  }

 private:
  ModelContext context_;
  ModelThread& thread_;
};

// Loads the model directory (configuration, weights, tokenizer through
// `loader`, which runs concurrently on another thread). Runs on `thread`'s own
// thread; the returned container performs on `thread`.
std::shared_ptr<ModelContainer> loadModelContainer(
    const std::filesystem::path& directory, const TokenizerLoader& loader,
    ModelThread& thread);

struct GenerateParameters {
  std::int64_t maxTokens = 0;
  float temperature = 0.0f;
  float topP = 1.0f;
  int topK = 0;
  float minP = 0.0f;
  int prefillStepSize = 512;
};

struct GenerateResult {
  std::vector<TokenId> tokens;  // the kept tokens
  std::string output;           // their decoding, special tokens kept
};

// Greedy generation from `prompt` (the input processor's ids). `didGenerate`
// is called after every kept token with the tokens kept so far; it returns
// false to stop.
GenerateResult generate(
    const mx::array& prompt, const GenerateParameters& parameters,
    ModelContext& context,
    const std::function<bool(const std::vector<TokenId>&)>& didGenerate);

}  // namespace velto::runtime

#include "model/scoring.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "model/adapter_directory.h"
#include "runtime/adapter.h"

namespace velto::model {

namespace mx = mlx::core;

namespace {

runtime::TokenId firstTokenOf(const runtime::Tokenizer& tokenizer,
                              const std::string& word) {
  auto ids = tokenizer.encode(word, false);
  if (ids.empty()) {
    throw std::runtime_error("[scoring] the tokenizer encodes \"" + word +
                             "\" to no token, expected at least one");
  }
  return ids.front();
}

float scoreOne(runtime::ModelContext& context, const Chat& chat,
               runtime::TokenId yes, runtime::TokenId no) {
  auto tokens = context.processor->prepare(makeUserInput(chat, false));
  if (tokens.ndim() == 1) tokens = mx::expand_dims(tokens, 0);
  if (tokens.ndim() != 2 || tokens.shape(0) != 1 || tokens.shape(1) == 0) {
    throw std::runtime_error(
        "[scoring] the prompt has shape " + std::to_string(tokens.ndim()) +
        "-d with " + std::to_string(tokens.size()) +
        " tokens, expected 1 x L with L > 0");
  }
  // The whole prompt in one pass without a cache; only the last position's
  // logits are projected (the other positions' would be discarded).
  auto logits = context.model->lastLogits(tokens, nullptr);
  auto last = mx::astype(mx::take(logits, 0, 0), mx::float32);
  const auto vocabulary = static_cast<runtime::TokenId>(last.shape(0));
  for (auto id : {yes, no}) {
    if (id < 0 || id >= vocabulary) {
      throw std::runtime_error("[scoring] token id " + std::to_string(id) +
                               " is outside the model's vocabulary of " +
                               std::to_string(vocabulary) + " logits");
    }
  }
  auto pair = mx::take(last, mx::array({static_cast<int>(yes), static_cast<int>(no)}), 0);
  // The two values leave MLX as plain floats and come back as a fresh array,
  // so the softmax sees exactly the float32 logits read.
  pair.eval();
  const float* values = pair.data<float>();
  auto two = mx::array({values[0], values[1]});
  auto probability = mx::softmax(two, /*precise=*/false);
  return mx::take(probability, 0).item<float>();
}

}  // namespace

std::vector<float> scoreChats(runtime::ModelContext& context,
                              const std::vector<Chat>& chats,
                              const std::optional<std::filesystem::path>& adapter) {
  const auto yes = firstTokenOf(*context.tokenizer, "yes");
  const auto no = firstTokenOf(*context.tokenizer, "no");

  std::optional<runtime::Adapter> read;
  std::unique_ptr<runtime::AppliedAdapter> applied;
  if (adapter) {
    read = readAdapterDirectory(*adapter);
    applied = std::make_unique<runtime::AppliedAdapter>(*read, *context.model);
  }

  std::vector<float> scores;
  scores.reserve(chats.size());
  for (const auto& chat : chats) {
    scores.push_back(scoreOne(context, chat, yes, no));
    mx::clear_cache();
  }
  // `applied` removes the adapter here, and on every error above.
  return scores;
}

}  // namespace velto::model

// Greedy generation over a fresh key-value cache.

#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "runtime/container.h"
#include "runtime/cpu/elementwise.h"
#include "runtime/cpu/products.h"
#include "runtime/passes/kv_cache.h"

namespace velto::runtime {

namespace {

// MLX's buffer cache is cleared with the first generated token and every
// 256 tokens after it.
constexpr std::size_t kClearCacheInterval = 256;

std::unordered_set<TokenId> stopSet(const ModelContext& context) {
  std::unordered_set<TokenId> stop(context.configuration.eosTokenIds.begin(),
                                   context.configuration.eosTokenIds.end());
  const auto& tokenizer = *context.tokenizer;
  if (auto eos = tokenizer.eosToken())
    if (auto id = tokenizer.tokenToId(*eos)) stop.insert(*id);
  for (const auto& text : context.configuration.extraEosTokens)
    if (auto id = tokenizer.tokenToId(text)) stop.insert(*id);
  return stop;
}

// The vocabulary's logits are one long row: on the CPU the argmax runs over
// the kernel team rather than on the stream's thread alone.
mx::array greedy(const mx::array& logits) {
  if (cpu::onCpu() && cpu::argmaxSupported(logits)) return cpu::argmax(logits);
  return mx::argmax(logits, -1);
}

}  // namespace

GenerateResult generate(
    const mx::array& prompt, const GenerateParameters& parameters,
    ModelContext& context,
    const std::function<bool(const std::vector<TokenId>&)>& didGenerate) {
  if (prompt.ndim() != 1)
    throw std::invalid_argument("[runtime] the prompt must be one-dimensional, found " +
                                std::to_string(prompt.ndim()) + " dimensions");
  const int length = prompt.shape(0);
  if (length == 0) throw std::invalid_argument("[runtime] the prompt has no tokens");
  if (parameters.prefillStepSize <= 0)
    throw std::invalid_argument("[runtime] prefillStepSize must be positive, found " +
                                std::to_string(parameters.prefillStepSize));
  // Sampling is not offered: a caller asking for it must not get greedy text
  // unawares.
  if (parameters.temperature != 0.0f || parameters.topP != 1.0f || parameters.topK != 0 ||
      parameters.minP != 0.0f)
    throw std::invalid_argument(
        "[runtime] only greedy generation is supported (temperature 0, top-p 1, top-k 0, "
        "min-p 0)");
  auto& model = *context.model;
  const auto stop = stopSet(context);
  std::optional<TokenId> unknown;
  if (auto token = context.tokenizer->unknownToken())
    unknown = context.tokenizer->tokenToId(*token);

  auto cache = model.newCache();
  // The prompt and every generated token but the last pass through the cache.
  if (cache && parameters.maxTokens > 0 &&
      parameters.maxTokens - 1 <= std::numeric_limits<int>::max() - length)
    cache->limitCapacity(length + static_cast<int>(parameters.maxTokens - 1));
  // The whole prompt's keys and values at the first chunk, not regrown chunk
  // by chunk.
  if (cache) cache->reserve(length);
  // Balanced chunks: as few as keep each within the step, of equal length
  // rounded up, the last one shorter if need be.
  const int chunks = (length + parameters.prefillStepSize - 1) / parameters.prefillStepSize;
  const int chunk = (length + chunks - 1) / chunks;
  auto tokens = mx::reshape(prompt, {1, length});
  std::optional<mx::array> logits;
  for (int start = 0; start < length; start += chunk) {
    int end = std::min(start + chunk, length);
    // Evaluated (a view, no copy) so the model can range-check the ids.
    auto piece = mx::slice(tokens, {0, start}, {1, end});
    mx::eval(piece);
    logits = model.lastLogits(piece, cache.get());
    if (end < length) mx::eval(cache->state());
  }
  auto y = greedy(*logits);
  mx::async_eval(y);

  auto step = [&](const mx::array& token) {
    return greedy(model.lastLogits(mx::reshape(token, {1, 1}), cache.get()));
  };
  const std::int64_t maxTokens = parameters.maxTokens;
  std::vector<TokenId> kept;
  while (static_cast<std::int64_t>(kept.size()) < maxTokens) {
    // Queue the next step before reading this token, so the device works while
    // the host checks it.
    std::optional<mx::array> next;
    if (static_cast<std::int64_t>(kept.size()) + 1 < maxTokens) {
      next = step(y);
      mx::async_eval(*next);
    }
    TokenId token = y.item<std::uint32_t>();
    if (unknown && token == *unknown) break;
    if (stop.count(token)) break;
    kept.push_back(token);
    if (kept.size() % kClearCacheInterval == 1) mx::clear_cache();
    if (!didGenerate(kept) || !next) break;
    y = *next;
  }
  mx::synchronize();
  return {kept, context.tokenizer->decode(kept, false)};
}

}  // namespace velto::runtime

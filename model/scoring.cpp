#include "model/scoring.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "model/adapter_directory.h"
#include "model/scoring_plan.h"
#include "runtime/adapters/adapter.h"
#include "runtime/passes/packed_pass.h"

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

struct Answer {
  runtime::TokenId yes, no;
};

// The prompt's token ids as a 1 x L array.
mx::array preparePrompt(runtime::ModelContext& context, const Chat& chat) {
  auto tokens = context.processor->prepare(makeUserInput(chat, false));
  if (tokens.ndim() == 1) tokens = mx::expand_dims(tokens, 0);
  if (tokens.ndim() != 2 || tokens.shape(0) != 1 || tokens.shape(1) == 0) {
    throw std::runtime_error(
        "[scoring] the prompt has shape " + std::to_string(tokens.ndim()) +
        "-d with " + std::to_string(tokens.size()) +
        " tokens, expected 1 x L with L > 0");
  }
  return tokens;
}

void checkVocabulary(const Answer& answer, int vocabulary) {
  for (auto id : {answer.yes, answer.no}) {
    if (id < 0 || id >= vocabulary) {
      throw std::runtime_error("[scoring] token id " + std::to_string(id) +
                               " is outside the model's vocabulary of " +
                               std::to_string(vocabulary) + " logits");
    }
  }
}

// [ℓyes, ℓno] of float32 logits whose last axis is the vocabulary.
mx::array answerLogits(const mx::array& logits, const Answer& answer) {
  checkVocabulary(answer, logits.shape(-1));
  return mx::take(mx::astype(logits, mx::float32),
                  mx::array({static_cast<int>(answer.yes), static_cast<int>(answer.no)}),
                  logits.ndim() - 1);
}

// The two values leave MLX as plain floats and come back as a fresh array, so
// the softmax sees exactly the float32 logits read.
float probabilityOfYes(float yes, float no) {
  auto two = mx::array({yes, no});
  auto probability = mx::softmax(two, /*precise=*/false);
  return mx::take(probability, 0).item<float>();
}

// One chat in one forward pass of its own over the whole prompt, without a
// cache; only the last position's logits are projected.
float scoreAlone(runtime::ModelContext& context, const mx::array& tokens, const Answer& answer) {
  auto logits = context.model->lastLogits(tokens, nullptr);
  auto pair = answerLogits(mx::take(logits, 0, 0), answer);
  pair.eval();
  const float* values = pair.data<float>();
  return probabilityOfYes(values[0], values[1]);
}

std::vector<std::int32_t> idsOf(const mx::array& tokens) {
  auto ids = mx::astype(mx::reshape(tokens, {-1}), mx::int32);
  ids.eval();
  const auto* data = ids.data<std::int32_t>();
  return std::vector<std::int32_t>(data, data + ids.size());
}

// Rows of logits projected at once: a pass may end many chats.
constexpr int kProjectedRows = 64;

// The chats as the plan arranges them: shared beginnings once, segments packed
// into passes. Each score has the bits scoreAlone gives (the model's rows are
// independent of their pass).
void scorePacked(runtime::ModelContext& context,
                 const std::vector<std::vector<std::int32_t>>& prompts, const Answer& answer,
                 std::vector<float>& scores) {
  auto& model = *context.model;
  const auto plan = planScoring(prompts);
  const int layers = model.layerCount();
  std::map<int, std::shared_ptr<const runtime::KeyValuePrefix>> prefixes;
  std::vector<int> pending(plan.segments.size(), 0);  // children not yet computed
  for (const auto& segment : plan.segments)
    if (segment.parent >= 0) ++pending[static_cast<std::size_t>(segment.parent)];

  for (const auto& pass : plan.passes) {
    std::vector<runtime::PackedSegment> segments;
    std::vector<std::int32_t> ids;
    for (int s : pass) {
      const auto& segment = plan.segments[static_cast<std::size_t>(s)];
      std::shared_ptr<const runtime::KeyValuePrefix> prefix;
      if (segment.parent >= 0) prefix = prefixes.at(segment.parent);
      segments.push_back({std::move(prefix), segment.length(), !segment.children.empty()});
      const auto& prompt = prompts[static_cast<std::size_t>(segment.prompt)];
      ids.insert(ids.end(), prompt.begin() + segment.begin, prompt.begin() + segment.end);
    }
    runtime::PackedPass packed(std::move(segments), layers);
    mx::array tokens(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
    auto hidden = model.packedHidden(tokens, packed);

    std::vector<int> rows, chats;
    std::vector<mx::array> kept;
    std::vector<std::pair<int, std::shared_ptr<const runtime::KeyValuePrefix>>> extended;
    for (std::size_t i = 0; i < pass.size(); ++i) {
      const auto& segment = plan.segments[static_cast<std::size_t>(pass[i])];
      for (const auto& end : segment.ends) {
        rows.push_back(packed.start(i) + end.row);
        chats.push_back(end.chat);
      }
      if (!segment.children.empty()) {
        auto prefix = packed.prefix(i);
        auto arrays = prefix->arrays();
        kept.insert(kept.end(), arrays.begin(), arrays.end());
        extended.emplace_back(pass[i], std::move(prefix));
      }
    }
    // The kept keys first: each copy is then taken as soon as its layer has
    // run, and the pass's own keys and values go layer by layer.
    std::optional<mx::array> ends;
    if (!rows.empty()) {
      ends = mx::take(hidden, mx::array(rows.data(), {static_cast<int>(rows.size())}, mx::int32), 1);
      kept.push_back(*ends);
    }
    mx::eval(kept);
    for (std::size_t first = 0; first < rows.size(); first += kProjectedRows) {
      const int last = static_cast<int>(std::min(rows.size(), first + kProjectedRows));
      auto group = mx::slice(*ends, {0, static_cast<int>(first), 0},
                             {1, last, ends->shape(2)});
      auto pairs = mx::contiguous(answerLogits(model.logitsOf(group), answer));
      pairs.eval();
      const float* values = pairs.data<float>();
      for (int r = 0; r < last - static_cast<int>(first); ++r)
        scores[static_cast<std::size_t>(chats[first + r])] =
            probabilityOfYes(values[2 * r], values[2 * r + 1]);
    }
    for (auto& [segment, prefix] : extended) prefixes[segment] = std::move(prefix);
    // A parent's keys go once its last child has run.
    for (int s : pass) {
      const int parent = plan.segments[static_cast<std::size_t>(s)].parent;
      if (parent >= 0 && --pending[static_cast<std::size_t>(parent)] == 0) prefixes.erase(parent);
    }
    ends.reset();
    hidden = mx::array(0.0f);
    mx::clear_cache();
  }
}

}  // namespace

std::vector<float> scoreChats(runtime::ModelContext& context,
                              const std::vector<Chat>& chats,
                              const std::optional<std::filesystem::path>& adapter,
                              ScoringPasses passes) {
  const Answer answer{firstTokenOf(*context.tokenizer, "yes"),
                      firstTokenOf(*context.tokenizer, "no")};

  std::optional<runtime::Adapter> read;
  std::unique_ptr<runtime::AppliedAdapter> applied;
  if (adapter) {
    read = readAdapterDirectory(*adapter);
    applied = std::make_unique<runtime::AppliedAdapter>(*read, *context.model);
  }

  const bool packed = passes != ScoringPasses::perChat && context.model->packs();
  std::vector<float> scores;
  if (!packed) {
    scores.reserve(chats.size());
    for (const auto& chat : chats) {
      scores.push_back(scoreAlone(context, preparePrompt(context, chat), answer));
      mx::clear_cache();
    }
    // `applied` removes the adapter here, and on every error above.
    return scores;
  }
  // Every prompt first (a failing preparation ends the call before any pass,
  // as it would have discarded the scores so far).
  std::vector<std::vector<std::int32_t>> prompts;
  prompts.reserve(chats.size());
  for (const auto& chat : chats) prompts.push_back(idsOf(preparePrompt(context, chat)));
  scores.assign(chats.size(), 0.0f);
  if (!prompts.empty()) scorePacked(context, prompts, answer, scores);
  return scores;
}

}  // namespace velto::model

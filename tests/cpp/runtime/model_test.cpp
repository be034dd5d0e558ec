// Loading, the forward pass, prompt preparation and generation on a tiny
// model written by the test itself.

#include <gtest/gtest.h>

#include "runtime/errors.h"
#include "runtime/generation/input_processor.h"
#include "runtime/passes/kv_cache.h"
#include "runtime_fixtures.h"

namespace velto::runtime::testing {
namespace {

using Callback = std::function<bool(const std::vector<TokenId>&)>;

// The model is loaded once for the suite and shared by its tests. A test that changes the context,
// a slot or the scripted tokenizer has to put it back, or later tests would see the change.
class RuntimeModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    thread_ = new ModelThread;
    loader_ = new ScriptedLoader;
    directory_ = new fs::path(writeTinyModel("tiny"));
    auto container = onThread(*thread_, [] {
      return loadModelContainer(*directory_, *loader_, *thread_);
    });
    // The container is local to this function, while the context made from it serves all the
    // tests.
    context_ = new ModelContext(contextOf(*container));
  }
  static void TearDownTestSuite() {
    // The context goes before the thread its arrays were loaded on, and the path goes last because
    // remove_all still needs it.
    delete context_;
    delete thread_;
    delete loader_;
    fs::remove_all(directory_->parent_path());
    delete directory_;
  }

  // Runs `work` with the context on the model thread.
  template <typename F>
  static auto on(F work) {
    // Capturing by reference works because onThread returns only once it has the result of the
    // job.
    return onThread(*thread_, [&] { return work(*context_); });
  }

  // The default step of 2048 is longer than any prompt used here, so prefill is not split unless a
  // test passes a smaller step. The default callback returns true, which lets generation continue.
  static std::vector<TokenId> run(ModelContext& context, const std::vector<std::int32_t>& ids,
                                  std::int64_t maxTokens, int step = 2048,
                                  Callback callback = [](const auto&) { return true; }) {
    GenerateParameters parameters;
    parameters.maxTokens = maxTokens;
    parameters.prefillStepSize = step;
    mx::array prompt(ids.begin(), {static_cast<int>(ids.size())}, mx::int32);
    return generate(prompt, parameters, context, callback).tokens;
  }

  // Ids run from 20 to kVocab - 1, which keeps the end token 2 out of the prompts. The salt shifts
  // the sequence, so tests can use different prompts without random numbers.
  static std::vector<std::int32_t> promptIds(int n, int salt = 0) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back((i * 37 + salt * 11 + 5) % (kVocab - 20) + 20);
    return ids;
  }

  // Divides the largest absolute difference by the largest magnitude in b, so b is the reference.
  // With a peak of 8 in b and a worst difference of 0.004 the result is 0.0005. An all-zero b
  // would divide by zero.
  static float maxRelativeDifference(const mx::array& a, const mx::array& b) {
    auto scale = mx::max(mx::abs(b)).item<float>();
    return mx::max(mx::abs(mx::subtract(a, b))).item<float>() / scale;
  }

  static inline ModelThread* thread_ = nullptr;
  static inline ScriptedLoader* loader_ = nullptr;
  static inline fs::path* directory_ = nullptr;
  static inline ModelContext* context_ = nullptr;
};

TEST_F(RuntimeModel, LoadsAJson5ConfigurationAndNamesIt) {
  auto name = context_->configuration.name;
  EXPECT_EQ(name, directory_->parent_path().filename().string() + "/tiny");
  EXPECT_EQ(context_->configuration.eosTokenIds, std::vector<TokenId>{2});
  EXPECT_TRUE(context_->configuration.extraEosTokens.empty());
  // A default thread id means that the loader never ran; the next check shows that it did not run
  // on the test's thread.
  EXPECT_NE(loader_->loadedOn, std::thread::id());
  EXPECT_NE(loader_->loadedOn, std::this_thread::get_id());
}

// Chunked prefill through the cache, and decoding past the cache's first
// growth step, agree with one pass over the whole sequence without cache.
TEST_F(RuntimeModel, CachedPassesMatchOnePass) {
  on([&](ModelContext& c) {
    auto& model = *c.model;
    auto ids = promptIds(270);
    mx::array all(ids.begin(), {1, 270}, mx::int32);
    auto reference = model.lastLogits(all, nullptr);
    auto full = model(all, nullptr);
    EXPECT_EQ(full.shape(), (mx::Shape{1, 270, kVocab}));
    EXPECT_LT(maxRelativeDifference(
                  mx::reshape(mx::slice(full, {0, 269, 0}, {1, 270, kVocab}), {1, kVocab}),
                  reference),
              1e-6);
    // 250 tokens in chunks of 100, 100, 50, then 20 one at a time across 256.
    auto cache = model.newCache();
    // Optional because an mx::array has no empty state to start from. Each pass overwrites it, so
    // what is compared at the end belongs to position 269, the same one as in the reference.
    std::optional<mx::array> logits;
    for (int start : {0, 100, 200})
      logits = model.lastLogits(mx::slice(all, {0, start}, {1, std::min(start + 100, 250)}),
                                cache.get());
    for (int i = 250; i < 270; ++i)
      logits = model.lastLogits(mx::slice(all, {0, i}, {1, i + 1}), cache.get());
    EXPECT_LT(maxRelativeDifference(*logits, reference), 1e-5);
  });
}

TEST_F(RuntimeModel, GenerationIsGreedyAndRepeatable) {
  on([&](ModelContext& c) {
    auto ids = promptIds(40, 1);
    auto first = run(c, ids, 20);
    EXPECT_EQ(run(c, ids, 20), first);
    // Chunked prefill (chunks of 14, 14, 12) changes nothing.
    EXPECT_EQ(run(c, ids, 20, 16), first);
    // Greedy: each token is the argmax after the prompt and the tokens before.
    std::vector<std::int32_t> sequence = ids;
    // Each round runs the whole sequence again without a cache, at 40, 41, 42 and 43 tokens, so a
    // mistake in the cached decoding cannot hide in the expected value.
    for (std::size_t i = 0; i < 4 && i < first.size(); ++i) {
      mx::array tokens(sequence.begin(), {1, static_cast<int>(sequence.size())}, mx::int32);
      auto next = mx::argmax(c.model->lastLogits(tokens, nullptr), -1).item<std::uint32_t>();
      EXPECT_EQ(static_cast<TokenId>(next), first[i]);
      sequence.push_back(static_cast<std::int32_t>(first[i]));
    }
  });
}

TEST_F(RuntimeModel, StopsAtLimitsCallbackAndStopTokens) {
  on([&](ModelContext& c) {
    auto ids = promptIds(12, 2);
    auto baseline = run(c, ids, 8);
    // ASSERT returns from the lambda only, which is enough to skip the checks below that index
    // into the baseline.
    ASSERT_EQ(baseline.size(), 8u) << "the fixture must not stop by itself";
    EXPECT_TRUE(run(c, ids, 0).empty());
    EXPECT_TRUE(run(c, ids, -3).empty());
    EXPECT_EQ(run(c, ids, 3), std::vector<TokenId>(baseline.begin(), baseline.begin() + 3));

    std::vector<std::size_t> seen;
    // The callback sees the tokens kept so far, after each new one. Returning false at two tokens
    // stops generation but keeps the second, unlike a stop token, which is dropped.
    auto stopped = run(c, ids, 8, 2048, [&](const std::vector<TokenId>& kept) {
      seen.push_back(kept.size());
      return kept.size() < 2;
    });
    EXPECT_EQ(stopped, std::vector<TokenId>(baseline.begin(), baseline.begin() + 2));
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));

    // Each source of the stop set ends generation without keeping the token.
    auto until = [&](std::size_t n) {
      return std::vector<TokenId>(baseline.begin(), baseline.begin() + n);
    };
    // The scripted tokenizer is shared with the context, so changes made through this pointer
    // affect the next run. Both it and the configuration are reset between cases to test one
    // source of stop tokens at a time.
    auto saved = c.configuration;
    auto tokenizer = loader_->tokenizer;
    // The third baseline token becomes the end token, so two remain. This expects that token not
    // to appear earlier in the baseline.
    c.configuration.eosTokenIds = {baseline[2]};
    EXPECT_EQ(run(c, ids, 8), until(2));
    c.configuration = saved;
    c.configuration.extraEosTokens = {"<stop>"};
    // All three names are resolvable at once, but only "<stop>" is in use yet, so the run ends at
    // baseline[1] with one token. The other two take effect when eos and unknown are set below.
    tokenizer->named = {{"<stop>", baseline[1]}, {"<eos>", baseline[3]}, {"<unk>", baseline[0]}};
    EXPECT_EQ(run(c, ids, 8), until(1));
    c.configuration = saved;
    tokenizer->eos = "<eos>";
    EXPECT_EQ(run(c, ids, 8), until(3));
    tokenizer->eos.reset();
    tokenizer->unknown = "<unk>";
    // The unknown token is the very first one generated, so nothing is kept.
    EXPECT_TRUE(run(c, ids, 8).empty());
    tokenizer->unknown.reset();
    tokenizer->named.clear();
  });
}

TEST_F(RuntimeModel, RejectsPromptsItCannotRun) {
  on([&](ModelContext& c) {
    EXPECT_THROW(run(c, {}, 4), std::invalid_argument);
    // Valid ids end at kVocab - 1, so kVocab is the smallest id out of range.
    EXPECT_THROW(run(c, {3, kVocab}, 4), std::invalid_argument);
    EXPECT_THROW(run(c, {3, 4}, 4, 0), std::invalid_argument);
    GenerateParameters sampling;
    sampling.maxTokens = 4;
    // Generation is greedy only, so a nonzero temperature is refused rather than ignored.
    sampling.temperature = 0.7f;
    mx::array prompt({3, 4}, mx::int32);
    EXPECT_THROW(generate(prompt, sampling, c, [](const auto&) { return true; }),
                 std::invalid_argument);
  });
}

TEST_F(RuntimeModel, ReplacedSlotsTakeEffect) {
  on([&](ModelContext& c) {
    auto blocks = c.model->adaptableBlocks();
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), static_cast<std::size_t>(kLayers));
    std::vector<std::string> paths;
    for (const auto& linear : (*blocks)[1].linears) paths.push_back(linear.path);
    EXPECT_EQ((*blocks)[1].path, "model.layers.1");
    EXPECT_EQ(paths, (std::vector<std::string>{"self_attn.q_proj", "self_attn.k_proj",
                                               "self_attn.v_proj", "self_attn.o_proj",
                                               "mlp.gate_proj", "mlp.up_proj",
                                               "mlp.down_proj"}));
    auto ids = promptIds(10, 3);
    mx::array tokens(ids.begin(), {1, 10}, mx::int32);
    auto before = c.model->lastLogits(tokens, nullptr);
    // Index 6 is the last entry of the path list checked above. The pointer refers to the model's
    // own slot, so assigning through it changes the next pass without a reload.
    LinearSlot* slot = (*blocks)[0].linears[6].slot;  // mlp.down_proj
    auto original = *slot;
    *slot = std::make_shared<Linear>(mx::zeros({kHidden, kIntermediate}), std::nullopt);
    auto changed = c.model->lastLogits(tokens, nullptr);
    *slot = original;
    auto restored = c.model->lastLogits(tokens, nullptr);
    EXPECT_GT(maxRelativeDifference(changed, before), 1e-3);
    // Restoring the same layer object must give exactly the earlier logits, hence zero and no
    // tolerance.
    EXPECT_EQ(maxRelativeDifference(restored, before), 0.0f);
  });
}

TEST_F(RuntimeModel, PreparesPromptsThroughTheTemplateOrPlainText) {
  on([&](ModelContext& c) {
    auto tokenizer = loader_->tokenizer;
    UserInput input;
    input.messages = {ChatMessage::system("S"), ChatMessage::user("U"),
                      ChatMessage::assistant("A")};
    input.additionalContext = {{"enable_thinking", false}};
    // The scripted tokenizer logs each text it encodes, so the log is emptied to count only this
    // call.
    tokenizer->encoded.clear();
    auto ids = c.processor->prepare(input);
    EXPECT_EQ(ids.dtype(), mx::int32);
    // Comparing the dumped text checks the order of messages and keys as well as their values.
    EXPECT_EQ(tokenizer->lastMessages.dump(),
              R"([{"role":"system","content":"S"},{"role":"user","content":"U"},)"
              R"({"role":"assistant","content":"A"}])");
    EXPECT_EQ(tokenizer->lastContext.dump(), R"({"enable_thinking":false})");
    ASSERT_EQ(tokenizer->encoded.size(), 1u);
    EXPECT_EQ(tokenizer->encoded[0], std::make_pair(std::string("system:S|user:U|assistant:A|"),
                                                    false));
    // This tokenizer gives one id per character when the flag is false, as it is for text rendered
    // by the template.
    EXPECT_EQ(ids.size(), tokenizer->encoded[0].first.size());

    tokenizer->hasTemplate = false;
    tokenizer->encoded.clear();
    ::testing::internal::CaptureStdout();
    auto plain = c.processor->prepare(input);
    auto printed = ::testing::internal::GetCapturedStdout();
    // The template is switched back on before the checks, so a failing ASSERT cannot leave it off
    // for other tests.
    tokenizer->hasTemplate = true;
    EXPECT_EQ(printed, std::string(kMissingChatTemplateNotice) + "\n");
    ASSERT_EQ(tokenizer->encoded.size(), 1u);
    EXPECT_EQ(tokenizer->encoded[0], std::make_pair(std::string("S\n\nU\n\nA"), true));
    // "S\n\nU\n\nA" has 7 characters, and the true flag passed for plain text adds one more id.
    EXPECT_EQ(plain.size(), 1u + 7u);
  });
}

}  // namespace
}  // namespace velto::runtime::testing

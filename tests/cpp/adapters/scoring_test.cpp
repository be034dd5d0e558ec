/*
 * Checks model::scoreChats against a probability worked out separately from the same fake model,
 * and checks that the model gets its own layers back after an adapter was used or an error was
 * thrown. The tests take the slots and base scores first, run the scoring, then compare both:
 * slots by pointer, scores by exact value. Adapters are written to a temporary directory for each
 * run, with random factors so that they have an effect on the output.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "model/scoring.h"
#include "runtime/adapters/lora.h"
#include "tests/cpp/adapters/fakes.h"

namespace velto::testing {
namespace {

using model::Chat;

// The three chats cover a system message before the user's, a lone user message, and a message
// without a role.
const Chat kChatA{{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "ok?"}}};
const Chat kChatB{{{"role", "user"}, {"content", "hello there"}}};
const Chat kChatC{{{"content", "no role"}}};

FakeModel& modelOf(runtime::ModelContext& context) {
  // The unchecked cast holds only for contexts made by fakeContext, whose model is a FakeModel.
  return static_cast<FakeModel&>(*context.model);
}

// The yes-probability from the model's own last logits, in double precision.
double expectedScore(runtime::ModelContext& context, const Chat& chat) {
  auto ids = context.processor->prepare(model::makeUserInput(chat, false));
  auto logits = (*context.model)(mx::expand_dims(ids, 0), nullptr);
  // Drops the batch dimension, then takes the last position, leaving one logit per vocabulary
  // entry.
  auto last = mx::astype(mx::take(mx::take(logits, 0, 0), -1, 0), mx::float32);
  // 3 and 4 are the first ids FakeTokenizer gives for "yes" and "no"; a change there must be made
  // here too.
  double yes = mx::take(last, 3).item<float>(), no = mx::take(last, 4).item<float>();
  // Softmax over two logits reduced to their difference: equal logits give 0.5, and a yes logit
  // higher by 1 gives 1 / (1 + e^-1), about 0.731.
  return 1.0 / (1.0 + std::exp(no - yes));
}

// An adapter on every layer of the last two blocks, written to `dir`.
void writeFullAdapter(const std::filesystem::path& dir, const char* type = "lora") {
  std::unordered_map<std::string, mx::array> tensors;
  std::uint64_t seed = 500;
  // The last two of fakeContext's default three blocks, matching "num_layers" 2 in the config.
  for (int b : {1, 2}) {
    for (const char* p : {"self_attn.q_proj", "self_attn.o_proj", "mlp.down_proj"}) {
      auto prefix = "model.layers." + std::to_string(b) + "." + p;
      // The inner size 4 of both factors must equal the "rank" in the config. Both are random, not
      // zero, as a zero factor would make their product vanish and leave the scores unchanged.
      tensors.emplace(prefix + ".lora_a", randomMatrix(kHidden, 4, seed++));
      tensors.emplace(prefix + ".lora_b", randomMatrix(4, kHidden, seed++));
    }
  }
  writeAdapter(dir, {{"fine_tune_type", type}, {"num_layers", 2},
                     {"lora_parameters", {{"rank", 4}, {"scale", 3.0}}}}, tensors);
}

TEST(Scoring, ScoresAreTheYesNoSoftmaxOfTheLastLogits) {
  auto context = fakeContext();
  auto scores = model::scoreChats(context, {kChatA, kChatB, kChatC, kChatA}, std::nullopt);
  ASSERT_EQ(scores.size(), 4u);
  EXPECT_NEAR(scores[0], expectedScore(context, kChatA), 1e-6);
  EXPECT_NEAR(scores[1], expectedScore(context, kChatB), 1e-6);
  EXPECT_NEAR(scores[2], expectedScore(context, kChatC), 1e-6);
  // The same chat twice in one call must agree to the last bit, unlike the comparisons with
  // expectedScore, which allow for its double arithmetic.
  EXPECT_EQ(scores[3], scores[0]);
  // A chat's score depends neither on the other chats nor on their order.
  auto reversed = model::scoreChats(context, {kChatC, kChatB, kChatA}, std::nullopt);
  EXPECT_EQ(reversed, (std::vector<float>{scores[2], scores[1], scores[0]}));
  EXPECT_EQ(model::scoreChats(context, {kChatB}, std::nullopt), std::vector<float>{scores[1]});
  EXPECT_TRUE(model::scoreChats(context, {}, std::nullopt).empty());
  // Every prompt is prepared with thinking off.
  auto& seen = static_cast<FakeProcessor&>(*context.processor).seen;
  // Without this an empty list would let the loop pass unnoticed. The list also holds the inputs
  // prepared by expectedScore.
  ASSERT_FALSE(seen.empty());
  for (const auto& input : seen) {
    EXPECT_EQ(input.additionalContext, runtime::TemplateValue({{"enable_thinking", false}}));
  }
}

TEST(Scoring, EqualLogitsGiveExactlyOneHalf) {
  auto context = fakeContext();
  auto& fake = modelOf(context);
  // Head rows of the yes (3) and no (4) tokens made equal.
  auto row = mx::take(fake.head, mx::array({3}), 0);
  // Rows 0 to 3, the copy of row 3 in place of row 4, then row 5: still six rows, so the other
  // tokens keep their logits.
  fake.head = mx::concatenate({mx::slice(fake.head, {0, 0}, {4, kHidden}), row,
                               mx::slice(fake.head, {5, 0}, {kVocabulary, kHidden})}, 0);
  for (float s : model::scoreChats(context, {kChatA, kChatB}, std::nullopt)) EXPECT_EQ(s, 0.5f);
}

TEST(Scoring, WithAnAdapterScoresChangeAndTheBaseComesBack) {
  auto context = fakeContext();
  // Holding the layers here also keeps them alive, so equal pointers later mean the very same
  // layers.
  const auto before = modelOf(context).slots();
  const auto base = model::scoreChats(context, {kChatA, kChatB}, std::nullopt);
  // Both types run on one context, so the second starts from whatever the first left behind.
  for (const char* type : {"lora", "dora"}) {
    TemporaryDirectory dir;
    writeFullAdapter(dir.path(), type);
    auto adapted = model::scoreChats(context, {kChatA, kChatB}, dir.path());
    ASSERT_EQ(adapted.size(), 2u);
    EXPECT_NE(adapted, base) << type;
    EXPECT_EQ(modelOf(context).slots(), before) << type;
    EXPECT_EQ(model::scoreChats(context, {kChatA, kChatB}, std::nullopt), base) << type;
    // An empty list still reads and applies the adapter, and removes it.
    EXPECT_TRUE(model::scoreChats(context, {}, dir.path()).empty());
    EXPECT_EQ(modelOf(context).slots(), before) << type;
  }
}

TEST(Scoring, ErrorsLeaveTheBaseModel) {
  struct Case {
    const char* name;
    // Prepares the directory, and the context where the case needs it, and returns the adapter
    // path to score with.
    std::function<std::filesystem::path(runtime::ModelContext&, const std::filesystem::path&)> setUp;
    std::vector<Chat> chats;
    const char* message;
  };
  // Apart from the first, each case writes a complete adapter, so the error comes from the one
  // thing changed. The first has no chats, which shows that the adapter is read even then. In the
  // preparation case a good chat precedes the failing one.
  const Case cases[] = {
      {"unreadable adapter", [](auto&, const auto& dir) { return dir / "absent"; }, {},
       "adapter_config.json"},
      {"adapter tensor naming nothing",
       [](auto&, const auto& dir) {
         writeFullAdapter(dir);
         auto w = mx::load_safetensors((dir / "adapters.safetensors").string()).first;
         w.emplace("model.layers.2.mlp.up_proj.lora_a", mx::ones({kHidden, 4}));
         mx::save_safetensors((dir / "adapters.safetensors").string(), w);
         return dir;
       },
       {kChatA}, "model.layers.2.mlp.up_proj.lora_a"},
      {"prompt preparation fails",
       [](auto&, const auto& dir) { writeFullAdapter(dir); return dir; },
       {kChatA, Chat{{{"content", "boom"}}}}, "template failed"},
      {"yes id outside the vocabulary",
       [](auto& context, const auto& dir) {
         // Valid ids are 0 to 5, so kVocabulary is the first one out of range.
         static_cast<FakeTokenizer&>(*context.tokenizer).words["yes"] = {kVocabulary};
         writeFullAdapter(dir);
         return dir;
       },
       {kChatA}, "vocabulary"},
      {"no encodes to nothing",
       [](auto& context, const auto& dir) {
         static_cast<FakeTokenizer&>(*context.tokenizer).words["no"] = {};
         writeFullAdapter(dir);
         return dir;
       },
       {kChatA}, "\"no\""},
  };
  for (const auto& c : cases) {
    auto context = fakeContext();
    const auto before = modelOf(context).slots();
    // Taken before setUp, which may alter the tokenizer so that scoring throws.
    const auto base = model::scoreChats(context, {kChatA}, std::nullopt);
    TemporaryDirectory dir;
    auto adapter = c.setUp(context, dir.path());
    try {
      model::scoreChats(context, c.chats, adapter);
      // Not fatal, so the checks on the model below still run.
      ADD_FAILURE() << c.name << ": scored without error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(modelOf(context).slots(), before) << c.name;
    // Puts the default words back in the same object; with a case's altered ids the final scoring
    // would fail for a reason unrelated to the layers.
    static_cast<FakeTokenizer&>(*context.tokenizer) = FakeTokenizer();
    EXPECT_EQ(model::scoreChats(context, {kChatA}, std::nullopt), base) << c.name;
  }
}

}  // namespace
}  // namespace velto::testing

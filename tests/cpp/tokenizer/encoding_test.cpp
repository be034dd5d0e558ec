// Encoding and decoding behaviour that the comparisons with the reference
// tokenizers do not reach: invalid UTF-8 in both directions, concurrent use,
// and random input that must neither crash nor hang.

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cpp/tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"

namespace velto::tokenizer {
namespace {

// The tests start from UTF-8 repair alone, then follow text through encode and decode, first with
// fixed inputs, then from several threads and with random data. Most use the small tokenizer built
// here; every call builds a separate instance, which the thread test relies on to start with an
// empty cache. The random test also runs a larger tokenizer from disk when its directory is found.
// The last test edits the tokenizer's JSON before loading, to reach the unknown-token path.
std::shared_ptr<Tokenizer> smallTokenizer() {
  return Tokenizer::fromJson(testing::byteLevelTokenizer(), Json{{"eos_token", "<|endoftext|>"}},
                             Json());
}

// Returns null when the fixture is absent and does not mark the test as skipped, so the caller
// must check the pointer.
std::shared_ptr<Tokenizer> qwen3OrSkip() {
  const char* shared = std::getenv("VELTO_SHARED_DIR");
  // VELTO_SOURCE_DIR must expand to a string literal, because it is joined to the suffix at
  // compile time.
  const std::filesystem::path dir =
      std::filesystem::path(shared ? shared : VELTO_SOURCE_DIR "/../shared") / "fixtures" /
      "qwen3-tokenizer";
  if (!std::filesystem::exists(dir / "tokenizer.json")) return nullptr;
  return Tokenizer::fromDirectory(dir);
}

TEST(TokenizerText, LossyConversionReplacesEachMaximalBadSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Bytes that could still begin a valid character are replaced together: E2 82 gives one
  // replacement. A byte that rules out any valid character ends the sequence at once: after ED the
  // next byte may be at most 9F, so ED A0 80 gives three, and after F4 at most 8F, so F4 90 80 80
  // gives four.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98", fffd},                       // truncated 4-byte sequence
      {"\xF0\x9F\x98" "A", fffd + "A"},
      {"\xE2\x82", fffd},                           // truncated 3-byte sequence
      {"\xC0\x80", fffd + fffd},                    // overlong: two stray bytes
      {"\xED\xA0\x80", fffd + fffd + fffd},         // surrogate half
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\xBF", fffd + fffd},                    // lone continuation bytes
      {"a\xFFz", "a" + fffd + "z"},
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + fffd},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(unicode::lossy(input), expected) << "input of " << input.size() << " bytes";
    // Valid text must come back unchanged, and repair always alters invalid text, so comparing
    // input with expected tells whether the input was valid.
    EXPECT_EQ(unicode::isValid(input), input == expected);
  }
}

TEST(TokenizerText, ByteTokensThatSplitACharacterDecodeToReplacement) {
  const auto tokenizer = smallTokenizer();
  const auto euro = tokenizer->encode("\xE2\x82\xAC", false);  // three byte tokens
  ASSERT_EQ(euro.size(), 3u);
  EXPECT_EQ(tokenizer->decode(euro, false), "\xE2\x82\xAC");
  // Decoding joins the bytes of all tokens before it repairs them. E2 82 is one truncated
  // sequence, while 82 AC below are two stray continuation bytes.
  EXPECT_EQ(tokenizer->decode({euro[0], euro[1]}, false), "\xEF\xBF\xBD");
  EXPECT_EQ(tokenizer->decode({euro[1], euro[2]}, false), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TokenizerText, InvalidInputIsReadAsReplacementCharacters) {
  const auto tokenizer = smallTokenizer();
  // The literals are split because a hex escape takes every hex digit that follows; "\xFFb" would
  // be read as a single escape.
  EXPECT_EQ(tokenizer->encode("a\xFF" "b", false), tokenizer->encode("a\xEF\xBF\xBD" "b", false));
}

TEST(TokenizerText, SpecialTokensAreKeptOrSkippedOnDecode) {
  const auto tokenizer = smallTokenizer();
  const auto ids = tokenizer->encode("<|im_start|>hello<|endoftext|>", false);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], 263);
  EXPECT_EQ(tokenizer->decode(ids, false), "<|im_start|>hello<|endoftext|>");
  EXPECT_EQ(tokenizer->decode(ids, true), "hello");
  // Ids that name nothing are left out.
  EXPECT_EQ(tokenizer->decode({-1, ids[1], 999999}, false), "hello");
}

TEST(TokenizerText, ConcurrentUseGivesTheSameIds) {
  const auto tokenizer = smallTokenizer();
  std::vector<std::string> texts;
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    std::string text;
    // The string has 21 characters, so the index never reaches its terminating null.
    for (int j = 0; j < 30; ++j) text += "hello world or he ll "[rng() % 21];
    // The random part has no digits, so the appended number makes every text distinct.
    texts.push_back(text + std::to_string(i));
  }
  std::vector<std::vector<TokenId>> expected;
  for (const auto& text : texts) expected.push_back(tokenizer->encode(text, false));
  const auto fresh = smallTokenizer();  // empty cache, filled by all threads at once
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // 7 and 400 share no factor, so each thread visits every text exactly once. The offset
        // staggers them: thread 0 goes 0, 7, 14 and thread 1 goes 13, 20, 27.
        const std::size_t k = (i * 7 + t * 13) % texts.size();
        if (fresh->encode(texts[k], false) != expected[k]) ++mismatches;
        if (fresh->decode(expected[k], false) != texts[k]) ++mismatches;
      }
    });
  // The threads hold references to locals, and destroying an unjoined thread ends the program, so
  // all must be joined before the count is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Random bytes and random code points through encode and decode: every call
// returns, and decoding gives valid UTF-8.
TEST(TokenizerText, RandomInputNeitherCrashesNorHangs) {
  std::vector<std::shared_ptr<Tokenizer>> tokenizers{smallTokenizer()};
  if (auto qwen3 = qwen3OrSkip()) tokenizers.push_back(qwen3);
  // The fixed seed makes a failing input repeatable.
  std::mt19937 rng(20261220);
  for (const auto& tokenizer : tokenizers) {
    const auto size = static_cast<TokenId>(tokenizer->vocabularySize());
    for (int round = 0; round < 1500; ++round) {
      std::string text;
      const int length = static_cast<int>(rng() % 64);
      for (int i = 0; i < length; ++i) {
        if (round % 2) {
          text += static_cast<char>(rng() & 0xFF);
        } else {
          char32_t c = rng() % 0x110000;
          // Surrogates have no valid UTF-8 form, so they become spaces to keep the text of even
          // rounds valid.
          if (c >= 0xD800 && c <= 0xDFFF) c = ' ';
          // About a quarter of the characters come from these nine, which exercise whitespace,
          // contractions and the delimiters of special tokens.
          if (rng() % 4 == 0) c = " \t\n<|>'s0"[rng() % 9];
          unicode::append(text, c);
        }
      }
      const auto ids = tokenizer->encode(text, round % 3 == 0);
      for (const auto id : ids) ASSERT_TRUE(id >= 0 && id < size);
      const std::string decoded = tokenizer->decode(ids, round % 5 == 0);
      ASSERT_TRUE(unicode::isValid(decoded));
      // The round trip is compared only when no special tokens were added (multiples of 3) or
      // skipped (multiples of 5): round 2 is compared, rounds 6 and 10 are not. The expected text
      // is the NFC form, because encoding normalizes first.
      if (unicode::isValid(text) && round % 5 != 0 && round % 3 != 0) {
        ASSERT_EQ(decoded, unicode::normalize(text, unicode::NormalForm::nfc));
      }
      std::vector<TokenId> randomIds;
      // The ids run from -5 to size + 4, so both ends of the vocabulary are overstepped. The cast
      // comes before the subtraction so that small values turn negative and do not wrap.
      for (int i = 0; i < 16; ++i) randomIds.push_back(static_cast<TokenId>(rng() % (size + 10)) - 5);
      ASSERT_TRUE(unicode::isValid(tokenizer->decode(randomIds, round % 2 == 0)));
    }
  }
}

}  // namespace
}  // namespace velto::tokenizer

namespace velto::tokenizer {
namespace {

TEST(TokenizerText, UnknownTokenMissingFromVocabularyFailsOnlyWhenNeeded) {
  nlohmann::json data = testing::byteLevelTokenizer();
  data["pre_tokenizer"] = nullptr;  // raw characters, so most are not in the vocabulary
  data["model"]["unk_token"] = "<nope>";
  const auto tokenizer = Tokenizer::fromJson(data, Json(), Json());
  // The merges turn "hello" into one known token, so the unusable unknown token is never looked
  // up.
  EXPECT_EQ(tokenizer->encode("hello", false).size(), 1u);
  try {
    // With no byte-level step the character itself is looked up, is not found, and calls for
    // "<nope>"; the error must name that token.
    tokenizer->encode("h\xE4\xB8\xAD", false);  // a CJK character
    ADD_FAILURE() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'<nope>'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace velto::tokenizer

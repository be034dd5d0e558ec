// Category classes of patterns follow our own Unicode tables (the reference's
// version), not the older ones of the system's Oniguruma.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tokenizer/regex.h"
#include "tokenizer/unicode.h"

namespace velto::tokenizer {
namespace {

std::string utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) unicode::append(out, c);
  return out;
}

std::vector<std::string> matches(const std::string& pattern, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& [first, last] : Regex(pattern, "test").findAll(text))
    out.push_back(text.substr(first, last - first));
  return out;
}

struct Case {
  const char* pattern;
  std::u32string text;
  std::vector<std::u32string> expected;
};

TEST(RegexClasses, NewerCharactersFollowOurTables) {
  const Case cases[] = {
      // CJK Extension H (15.0), Extension I (15.1), Kawi (15.0), Ol Onal (16.0)
      {R"(\p{L}+)", U"a\U00031350\U0002EBF0\U00011F04\U0001E5D0b!", {U"a\U00031350\U0002EBF0\U00011F04\U0001E5D0b"}},
      {R"(\p{Lo})", U"\U0001E4D0", {U"\U0001E4D0"}},                       // Nag Mundari
      {R"(\p{Lu}\p{Ll})", U"\U00010D50\U00010D70", {U"\U00010D50\U00010D70"}},  // Garay cases
      {R"(\p{N}+)", U"\U00011F50\U0001E4F1\U0001CCF0x", {U"\U00011F50\U0001E4F1\U0001CCF0"}},
      {R"(\d+)", U"\U00010D40\U00011BF1 7", {U"\U00010D40\U00011BF1", U"7"}},
      {R"(\D+)", U"\U00010D40ab", {U"ab"}},
      {R"(\w+)", U"\u24B6\U0001E4D0_\U00011F50 x", {U"\u24B6\U0001E4D0_\U00011F50", U"x"}},  // Ⓐ is Alphabetic
      {R"([^\w\s]+)", U"a\U00031350!?\U000105C0", {U"!?"}},
      {R"(\W)", U"\u00B2!\U0001E4D0", {U"!"}},         // U+00B2 is \w on its own,
      {R"([\W])", U"\u00B2!\U0001E4D0", {U"\u00B2", U"!"}},  // not in brackets
      {R"((?<=\W)\w)", U"!\U0001E4D0a", {U"\U0001E4D0"}},
      // Under (?i) a property on its own does not fold case, a bracket does.
      {R"((?i)\p{Lu})", U"aA\U00010D50", {U"A", U"\U00010D50"}},
      {R"((?i)[\p{Lu}])", U"aA!", {U"a", U"A"}},
      {R"([]\p{N}]+)", U"a]\U00011F50", {U"]\U00011F50"}},
      {R"(\P{L}+)", U"\U0001E4D0!\U000105C0", {U"!"}},                      // Todhri
      {R"(\p{^N}+)", U"\U00011F50x", {U"x"}},
      {R"([^\r\n\p{L}\p{N}]?\p{L}+)", U" \U00011F04\U00011F05", {U" \U00011F04\U00011F05"}},
      {R"([\p{L}&&[^a]]+)", U"ab\U00031350", {U"b\U00031350"}},
      {R"(\p{Letter}\p{other_letter}\p{ Upper-Case Letter })", U"x\U00031350A", {U"x\U00031350A"}},
      {R"(\p{M})", U"\U00011F00", {U"\U00011F00"}},                        // Kawi sign (Mn)
      {R"(\p{Cn})", U"\U00031350\U0003134A\u0378", {U"\u0378"}},
      // Left to Oniguruma: an escaped backslash, scripts.
      {R"(\\p{L})", U"\\p{L}a", {U"\\p{L}"}},
      {R"(\p{Greek}+)", U"αβc", {U"αβ"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (const auto& e : c.expected) expected.push_back(utf8(e));
    EXPECT_EQ(matches(c.pattern, utf8(c.text)), expected) << c.pattern;
  }
}

// Oniguruma gives up on catastrophic backtracking; the matches found until
// then must not pass for the whole answer.
TEST(RegexScan, BacktrackingOverTheLimitIsAnError) {
  const std::string text = std::string(40, 'a') + "!";
  try {
    (void)Regex("(a+)+$", "Split").findAll(text);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("[Split] regular expression '(a+)+$' failed"),
              std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("retry-limit-in-match"), std::string::npos) << e.what();
  }
  EXPECT_EQ(matches("(a+)+$", "aaa"), std::vector<std::string>{"aaa"});
}

TEST(RegexClasses, UnknownPropertyNamesAreStillRejected) {
  EXPECT_THROW(Regex(R"(\p{NoSuchClass})", "test"), std::invalid_argument);
  EXPECT_THROW(Regex(R"(\p{L)", "test"), std::invalid_argument);
}

}  // namespace
}  // namespace velto::tokenizer

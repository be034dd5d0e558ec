// Loading a tokenizer directory: which files are read, which errors name
// which file, and that unknown components are refused by name.

#include <gtest/gtest.h>

#include "tests/cpp/tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

namespace velto::tokenizer {
namespace {

using testing::TempDir;

// The tests write a directory of small files, load it, and look at either the error text or the
// resulting tokenizer. This helper reduces a load to a string: empty on success, prefixed when no
// configuration can be found, and the plain message for other exceptions. The error tests start
// from valid input and break one thing at a time, so that a message can be traced to its cause.
// The last test loads the same faulty data with the strict flag on and off.
std::string loadError(const std::filesystem::path& directory, bool strict = true) {
  try {
    Tokenizer::fromDirectory(directory, strict);
  } catch (const MissingConfigurationError& e) {
    return std::string("missing-configuration: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TokenizerLoading, FileErrorsNameTheirFile) {
  const std::string good = testing::byteLevelTokenizer().dump();
  const std::string config = R"({"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|endoftext|>"})";
  struct Case {
    std::map<std::string, std::string> files;
    std::string expected;  // a part of the error text
  };
  // The other files in each parse case are valid, so the message must come from the broken one. A
  // malformed config.json or chat_template.json is fatal even though tokenizer_config.json is
  // present. In the last two cases nothing supplies a configuration: there is either no
  // config.json at all or one with an unknown model type.
  const Case cases[] = {
      {{{"tokenizer.json", "{not json"}, {"tokenizer_config.json", config}}, "tokenizer.json is not valid JSON"},
      {{{"tokenizer.json", good}, {"tokenizer_config.json", "[1,"}}, "tokenizer_config.json is not valid JSON"},
      {{{"tokenizer.json", good}, {"tokenizer_config.json", config}, {"config.json", "{"}},
       "config.json is not valid JSON"},
      {{{"tokenizer.json", good}, {"tokenizer_config.json", config}, {"chat_template.json", "{]"}},
       "chat_template.json is not valid JSON"},
      {{{"tokenizer_config.json", config}}, "has no tokenizer.json"},
      {{{"tokenizer.json", good}}, "missing-configuration: "},
      {{{"tokenizer.json", good}, {"config.json", R"({"model_type": "unheard_of"})"}},
       "missing-configuration: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.write(name, content);
    // The streamed part is evaluated only when the check fails, so the second load happens just
    // for the message.
    EXPECT_NE(loadError(dir.path()).find(c.expected), std::string::npos)
        << "expected '" << c.expected << "', got '" << loadError(dir.path()) << "'";
  }
  // A missing directory has its own message, distinct from a directory that lacks tokenizer.json.
  EXPECT_NE(loadError("/nonexistent/velto").find("does not exist"), std::string::npos);
}

TEST(TokenizerLoading, BuiltInConfigurationByModelType) {
  TempDir dir;
  dir.write("tokenizer.json", testing::byteLevelTokenizer().dump());
  // There is no tokenizer_config.json here, so the model type alone has to select the built-in
  // settings. Those give an end token, but no beginning token and no chat template.
  dir.write("config.json", R"({"model_type": "qwen3"})");
  const auto tokenizer = Tokenizer::fromDirectory(dir.path());
  EXPECT_EQ(tokenizer->eosToken(), "<|endoftext|>");
  EXPECT_EQ(tokenizer->bosToken(), std::nullopt);
  EXPECT_FALSE(tokenizer->hasChatTemplate());
}

TEST(TokenizerLoading, SpecialTokensAsTextOrObject) {
  TempDir dir;
  dir.write("tokenizer.json", testing::byteLevelTokenizer().dump());
  // Three shapes are covered: an object whose "content" is the token, plain text, and null, which
  // counts as not set. The class name "X" shows that an unfamiliar tokenizer_class does not
  // prevent loading.
  dir.write("tokenizer_config.json", R"({"tokenizer_class": "X", "bos_token": {"content": "<|im_start|>",
    "__type": "AddedToken"}, "eos_token": "<|endoftext|>", "unk_token": null})");
  const auto tokenizer = Tokenizer::fromDirectory(dir.path());
  EXPECT_EQ(tokenizer->bosToken(), "<|im_start|>");
  EXPECT_EQ(tokenizer->eosToken(), "<|endoftext|>");
  EXPECT_EQ(tokenizer->unknownToken(), std::nullopt);
  EXPECT_EQ(tokenizer->tokenToId("<|endoftext|>"), 262);
  EXPECT_EQ(tokenizer->idToToken(262), "<|endoftext|>");
  // Failed lookups in either direction give an empty optional and do not throw.
  EXPECT_EQ(tokenizer->tokenToId("no such token"), std::nullopt);
  EXPECT_EQ(tokenizer->idToToken(100000), std::nullopt);
}

TEST(TokenizerLoading, UnknownComponentsAreRefusedByName) {
  struct Case {
    const char* pointer;  // JSON pointer of the member to replace
    nlohmann::json value;
    std::string expected;
  };
  // Each value replaces one member of a valid tokenizer.json. The Unigram model is given a
  // vocabulary and an unknown id, so that its type is what gets refused. The merge "h e l" fails
  // on its form, having two spaces, while "h zz" is well formed but "zz" is not in the vocabulary.
  // The last entry is a well-formed template whose special token refers to id 5000, beyond the
  // vocabulary.
  const Case cases[] = {
      {"/normalizer", {{"type", "Precompiled"}}, "unsupported normalizer type 'Precompiled'"},
      {"/pre_tokenizer", {{"type", "UnicodeScripts"}}, "unsupported pre-tokenizer type 'UnicodeScripts'"},
      {"/decoder", {{"type", "CTC"}}, "unsupported decoder type 'CTC'"},
      {"/post_processor", {{"type", "Nonsense"}}, "unsupported post-processor type 'Nonsense'"},
      {"/model/type", "WordPiece", "unsupported tokenizer model 'WordPiece'"},
      {"/model",
       {{"type", "Unigram"}, {"unk_id", 0},
        {"vocab", nlohmann::json::array({nlohmann::json::array({"a", -1.5}), nlohmann::json::array({"b", -2.0})})}},
       "unsupported tokenizer model 'Unigram'"},
      {"/model/vocab/h", "x", "non-integer id for token 'h'"},
      {"/model/vocab", {1, 2}, "\"vocab\" must be an object"},
      {"/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}},
       "regular expression '(unclosed' does not compile"},
      {"/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}},
       "unknown split behavior 'Sideways'"},
      {"/model/merges/0", "h e l", "must be two tokens separated by one space"},
      {"/model/merges/0", "h zz", "names a token outside the vocabulary"},
      {"/model/dropout", 0.1, "dropout must be null"},
      {"/post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "<x>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
        {"special_tokens", {{"<x>", {{"id", "<x>"}, {"ids", {5000}}, {"tokens", {"<x>"}}}}}}},
       "adds id 5000, which names no token"},
  };
  nlohmann::json deep = {{"type", "NFC"}};
  // Each turn wraps the previous value in another Sequence, giving 100 levels around the NFC
  // normalizer, well over the limit of 32.
  for (int i = 0; i < 100; ++i) deep = {{"type", "Sequence"}, {"normalizers", {deep}}};
  // The table is const, so it is copied to a vector that can take the generated case as well.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"/normalizer", deep, "nested more than 32 deep"});
  for (const auto& c : all) {
    nlohmann::json data = testing::byteLevelTokenizer();
    // Indexing by JSON pointer replaces the whole member at that path, and a number such as the 0
    // in "/model/merges/0" selects an array element. The data is built anew for each case, so
    // changes do not add up.
    data[nlohmann::json::json_pointer(c.pointer)] = c.value;
    TempDir dir;
    dir.write("tokenizer.json", data.dump());
    // Without this file the load would end with the missing-configuration error and not with the
    // one under test.
    dir.write("tokenizer_config.json", R"({"tokenizer_class": "X"})");
    const std::string error = loadError(dir.path());
    EXPECT_NE(error.find(c.expected), std::string::npos)
        << c.pointer << ": expected '" << c.expected << "', got '" << error << "'";
  }
}

TEST(TokenizerLoading, StrictFlagDecidesOnToleratedFaults) {
  nlohmann::json data = testing::byteLevelTokenizer();
  data["model"]["dropout"] = 0.5;
  // This is a second tolerated fault: the merge names "zz", which is not in the vocabulary. It
  // goes at the end, so the ranks of the valid merges stay as they were.
  data["model"]["merges"].push_back("q zz");
  TempDir dir;
  dir.write("tokenizer.json", data.dump());
  dir.write("tokenizer_config.json", R"({"tokenizer_class": "X"})");
  // Strict loading must give some error; which of the two faults is reported first is left open.
  EXPECT_NE(loadError(dir.path(), true), "");
  const auto tokenizer = Tokenizer::fromDirectory(dir.path(), false);
  // Dropout is ignored: merges always apply.
  EXPECT_EQ(tokenizer->encode("hello", false).size(), 1u);
}

}  // namespace
}  // namespace velto::tokenizer

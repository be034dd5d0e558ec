// Choosing, loading and rendering chat templates, and the bridge's
// translation of the missing-template error.

#include <gtest/gtest.h>

#include "model/tokenizer_bridge.h"
#include "tests/cpp/tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

namespace velto::tokenizer {
namespace {

using testing::TempDir;

// Each test loads a small byte-level tokenizer together with some chat template settings, either
// from files in a temporary directory or from JSON passed to fromJson, and applies it to the
// one-message conversation below. The first tests look at the rendered text. The later ones go on
// to applyChatTemplate, which renders and then encodes, and finally call it through
// TokenizerBridge, which wraps a Tokenizer and raises its own error type. renderOrError turns
// success, a missing template and any other exception into strings, so the tests can compare
// outcomes as text.
const Json kMessages = Json::array({{{"role", "user"}, {"content", "hi"}}});

// Renders with no tools (or the given ones), or names the error's kind.
std::string renderOrError(const Tokenizer& tokenizer, const Json& tools = Json()) {
  // Handlers are tried in order, so the specific type has to stand before std::exception for
  // "<missing>" to stay distinct from "<error>".
  try {
    return tokenizer.renderChatTemplate(kMessages, tools, Json{{"enable_thinking", false}});
  } catch (const MissingChatTemplateError&) {
    return "<missing>";
  } catch (const std::exception& e) {
    return std::string("<error> ") + e.what();
  }
}

TEST(ChatTemplate, FileRulesAndNamedTemplates) {
  // The entry without a "template" member must not stop the other two from loading.
  const Json named = Json::array({{{"name", "default"}, {"template", "D"}},
                                  {{"name", "tool_use"}, {"template", "T"}},
                                  {{"name", "broken"}}});
  struct Case {
    const char* what;
    Json configTemplate;                   // tokenizer_config.json's chat_template
    std::map<std::string, std::string> files;
    Json tools;
    std::string expected;
  };
  // The templates are plain letters, so the output tells which source won: with "A" in the config,
  // "B" in the JSON file and "C" in the jinja file, the result is "C". In a named list, null tools
  // select "default", while an empty array already counts as tools and selects "tool_use".
  const Case cases[] = {
      {"config text", "A", {}, Json(), "A"},
      {"json file replaces config", "A", {{"chat_template.json", R"({"chat_template": "B"})"}}, Json(), "B"},
      {"jinja file replaces both", "A",
       {{"chat_template.json", R"({"chat_template": "B"})"}, {"chat_template.jinja", "C"}}, Json(), "C"},
      {"named list without tools", named, {}, Json(), "D"},
      {"named list with tools", named, {}, Json::array(), "T"},
      {"named list without default", Json::array({{{"name", "tool_use"}, {"template", "T"}}}), {}, Json(),
       "<missing>"},
      {"entries lacking members are ignored",
       Json::array({{{"name", "default"}}, {{"template", "X"}}, {{"name", "default"}, {"template", "E"}}}), {},
       Json(), "E"},
      {"not a text or list", 5, {}, Json(), "<missing>"},
      {"no template at all", Json(), {}, Json(), "<missing>"},
      {"json file without the member keeps the config's", "A", {{"chat_template.json", R"({"other": 1})"}},
       Json(), "A"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps template files of an earlier case from taking part in a
    // later one.
    TempDir dir;
    dir.write("tokenizer.json", testing::byteLevelTokenizer().dump());
    Json config = {{"tokenizer_class", "X"}};
    // A null here leaves the member out altogether, so that case covers an absent chat_template
    // and not an explicit null.
    if (!c.configTemplate.is_null()) config["chat_template"] = c.configTemplate;
    dir.write("tokenizer_config.json", config.dump());
    for (const auto& [name, content] : c.files) dir.write(name, content);
    // The tokenizer is loaded before renderOrError is entered, so an exception from loading would
    // escape its try block. The "<missing>" cases therefore also show that loading succeeds and
    // only rendering fails.
    EXPECT_EQ(renderOrError(*Tokenizer::fromDirectory(dir.path()), c.tools), c.expected) << c.what;
  }
}

TEST(ChatTemplate, VariablesSeenByTheTemplate) {
  // The special tokens come in each accepted shape: an object gives its "content", a string is
  // used as it is, and a null leaves the variable undefined.
  const Json config = {
      {"bos_token", {{"content", "<s>"}, {"lstrip", false}}},
      {"eos_token", "</s>"},
      {"pad_token", nullptr},
      {"additional_special_tokens", Json::array({"<a>", {{"content", "<b>"}}})},
      {"chat_template",
       "{{ bos_token }}|{{ eos_token }}|{{ pad_token is defined }}|{{ add_generation_prompt }}|"
       "{{ enable_thinking }}|{{ messages | length }}|{{ tools is none }}|{{ documents is none }}|"
       "{{ additional_special_tokens | join(',') }}|{{ extra }}"},
  };
  const auto tokenizer = Tokenizer::fromJson(testing::byteLevelTokenizer(), config, Json());
  // add_generation_prompt is true and documents is none although the caller passes neither.
  EXPECT_EQ(tokenizer->renderChatTemplate(kMessages, Json(),
                                          Json{{"enable_thinking", false}, {"extra", 7}}),
            "<s>|</s>|False|True|False|1|True|True|<a>,<b>|7");
  // Empty tools are still not none, hence False in that field. The undefined "extra" renders as
  // nothing, which leaves the trailing bar.
  EXPECT_EQ(tokenizer->renderChatTemplate(kMessages, Json::array(), Json{{"enable_thinking", true}}),
            "<s>|</s>|False|True|True|1|False|True|<a>,<b>|");
}

TEST(ChatTemplate, RenderedSpecialTokensAreEncodedOnce) {
  const Json config = {{"bos_token", "<|im_start|>"},
                       {"chat_template", "{{ bos_token }}{{ messages[0]['content'] }}"}};
  const auto tokenizer = Tokenizer::fromJson(testing::byteLevelTokenizer(), config, Json());
  const auto ids = tokenizer->applyChatTemplate(kMessages, Json(), Json());
  // The template has already written the beginning token, so the rendered text must be encoded
  // with the add-special flag off.
  EXPECT_EQ(ids, tokenizer->encode("<|im_start|>hi", false));
  // This shows that the marker in the rendered text was matched as one token and not spelled out
  // in bytes.
  EXPECT_EQ(ids.front(), tokenizer->tokenToId("<|im_start|>"));
}

TEST(ChatTemplate, BrokenTemplateLoadsAndFailsWhenApplied) {
  // The condition is missing, so this cannot be parsed as a template. The fault must surface on
  // rendering, so that the tokenizer stays usable for plain encoding.
  const Json config = {{"chat_template", "{% if %}"}};
  const auto tokenizer = Tokenizer::fromJson(testing::byteLevelTokenizer(), config, Json());
  EXPECT_TRUE(tokenizer->hasChatTemplate());
  const std::string result = renderOrError(*tokenizer);
  // Searching backwards from position 0 makes this a prefix test; "<missing>" would fail it.
  EXPECT_EQ(result.rfind("<error>", 0), 0u) << result;
}

TEST(TokenizerBridge, TranslatesOnlyTheMissingTemplateError) {
  const auto withoutTemplate = std::make_shared<model::TokenizerBridge>(
      Tokenizer::fromJson(testing::byteLevelTokenizer(), Json{{"eos_token", "<|endoftext|>"}}, Json()));
  EXPECT_THROW(withoutTemplate->applyChatTemplate(kMessages, Json(), Json()),
               runtime::MissingChatTemplateError);

  const auto failing = std::make_shared<model::TokenizerBridge>(Tokenizer::fromJson(
      testing::byteLevelTokenizer(), Json{{"chat_template", "{{ raise_exception('no') }}"}}, Json()));
  // A try block is used because both the type and the text of the error matter. ADD_FAILURE only
  // records the failure and does not throw, so it cannot land in the handlers below.
  try {
    failing->applyChatTemplate(kMessages, Json(), Json());
    ADD_FAILURE() << "expected an error";
  } catch (const runtime::MissingChatTemplateError&) {
    ADD_FAILURE() << "a template error must pass unchanged";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("no"), std::string::npos);
  }
}

TEST(TokenizerBridge, ForwardsEveryOperation) {
  TempDir dir;
  dir.write("tokenizer.json", testing::byteLevelTokenizer().dump());
  dir.write("tokenizer_config.json",
            R"({"tokenizer_class": "X", "eos_token": "<|endoftext|>", "bos_token": "<|im_start|>",
                "chat_template": "{{ messages[0].content }}!"})");
  const auto bridge = model::TransformersLoader().load(dir.path());
  // The cast is to a reference, so a loader returning another type ends the test with
  // std::bad_cast. The bridge must stay alive as long as this reference is used.
  const auto& upstream = *dynamic_cast<model::TokenizerBridge&>(*bridge).upstream;
  const auto ids = bridge->encode("hello world", true);
  EXPECT_EQ(ids, upstream.encode("hello world", true));
  EXPECT_EQ(bridge->decode(ids, false), "hello world");
  EXPECT_EQ(bridge->tokenToId("<|endoftext|>"), 262);
  EXPECT_EQ(bridge->idToToken(262), "<|endoftext|>");
  EXPECT_EQ(bridge->eosToken(), "<|endoftext|>");
  EXPECT_EQ(bridge->bosToken(), "<|im_start|>");
  EXPECT_EQ(bridge->unknownToken(), std::nullopt);
  // The template appends "!" to the content "hi", so the ids must be those of "hi!" with no
  // special tokens added.
  EXPECT_EQ(bridge->applyChatTemplate(kMessages, Json(), Json()), upstream.encode("hi!", false));
}

}  // namespace
}  // namespace velto::tokenizer

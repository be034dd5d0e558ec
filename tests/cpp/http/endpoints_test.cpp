/*
 * Checks how the chat and score endpoints turn JSON bodies into requests and scores into
 * responses. Bodies go through parseChatRequest and parseScoreRequest, score vectors through
 * scoreResponse. The parser tests keep two outcomes apart: a body that is not a JSON object or
 * nests too deeply gives no request, while a wrong type inside a good object gives that field its
 * default. Tables of cases drive the tests, and the failing body is printed, so a new rule usually
 * needs just one more row.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "http/endpoints.h"

namespace velto::http {
namespace {

model::Message msg(std::string role, std::string content) { return {{"role", role}, {"content", content}}; }

// Within a message, a role that is absent or not a string becomes "user", content that is not a
// string becomes empty, and an unknown key such as "x" is dropped. One array element that is not
// an object ("b") empties the whole chat, good messages included.
TEST(ChatRequest, FieldsTakeTheirDefaultsWhenAbsentOrOfAnotherType) {
  struct Case {
    const char* body;
    model::Chat chat;
    // A number counts if it is whole and fits 64 bits, however it is spelled: 500.0 and 5e2 give
    // 500, 500.5 gives the default 3000. One past the largest value, 9223372036854775808, also
    // gives 3000 instead of wrapping or clamping. Zero and negative numbers pass through
    // unchanged.
    std::int64_t maxTokens;
    // Set by a JSON true inside chat_template_kwargs; 1, "true" and a top-level enable_thinking
    // leave it false.
    bool thinking;
  } cases[] = {
      {"{}", {}, 3000, false},
      {R"({"messages":[{"role":"system","content":"s"},{"content":"c"},{"role":"tool","content":[1]},{"role":1,"content":null,"x":2}]})",
       {msg("system", "s"), msg("user", "c"), msg("tool", ""), msg("user", "")}, 3000, false},
      {R"({"messages":[{"role":"user","content":"a"},"b"]})", {}, 3000, false},
      {R"({"messages":{"role":"user"}})", {}, 3000, false},
      {R"({"max_tokens":500})", {}, 500, false},
      {R"({"max_tokens":-1})", {}, -1, false},
      {R"({"max_tokens":0})", {}, 0, false},
      {R"({"max_tokens":500.0})", {}, 500, false},
      {R"({"max_tokens":5e2})", {}, 500, false},
      {R"({"max_tokens":500.5})", {}, 3000, false},
      {R"({"max_tokens":"500"})", {}, 3000, false},
      {R"({"max_tokens":true})", {}, 3000, false},
      {R"({"max_tokens":null})", {}, 3000, false},
      {R"({"max_tokens":9223372036854775807})", {}, INT64_MAX, false},
      {R"({"max_tokens":-9223372036854775808})", {}, INT64_MIN, false},
      {R"({"max_tokens":9223372036854775808})", {}, 3000, false},
      {R"({"max_tokens":1e300})", {}, 3000, false},
      {R"({"chat_template_kwargs":{"enable_thinking":true}})", {}, 3000, true},
      {R"({"chat_template_kwargs":{"enable_thinking":false}})", {}, 3000, false},
      {R"({"chat_template_kwargs":{"enable_thinking":1}})", {}, 3000, false},
      {R"({"chat_template_kwargs":{"enable_thinking":"true"}})", {}, 3000, false},
      {R"({"chat_template_kwargs":[true],"enable_thinking":true})", {}, 3000, false},
  };
  for (const auto& c : cases) {
    auto request = parseChatRequest(c.body);
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(request) << c.body;
    EXPECT_EQ(request->chat, c.chat) << c.body;
    EXPECT_EQ(request->maxTokens, c.maxTokens) << c.body;
    EXPECT_EQ(request->thinking, c.thinking) << c.body;
  }
}

TEST(ScoreRequest, ChatsFollowTheWholeArrayRule) {
  struct Case {
    const char* body;
    // A bad element at either level, a chat that is no array or a message that is no object,
    // empties the whole list. An empty chat is valid and keeps its place, so positions still match
    // the request.
    std::vector<model::Chat> chats;
    bool adapter;
  } cases[] = {
      {"{}", {}, false},
      {R"({"chats":[[{"role":"user","content":"a"}],[]],"adapter":true})", {{msg("user", "a")}, {}}, true},
      {R"({"chats":[[{"content":"a"}],"x"]})", {}, false},
      {R"({"chats":[[{"content":"a"},1]]})", {}, false},
      {R"({"chats":[{"content":"a"}]})", {}, false},
      {R"({"chats":[[{"content":"a"}]],"adapter":"true"})", {{msg("user", "a")}}, false},
      {R"({"adapter":1})", {}, false},
      {R"({"adapter":false})", {}, false},
  };
  for (const auto& c : cases) {
    auto request = parseScoreRequest(c.body);
    ASSERT_TRUE(request) << c.body;
    EXPECT_EQ(request->chats, c.chats) << c.body;
    EXPECT_EQ(request->adapter, c.adapter) << c.body;
  }
}

TEST(ScoreResponse, WidensFiniteScoresAndRefusesOthers) {
  EXPECT_EQ(scoreResponse({}), std::make_pair(200, Json{{"scores", Json::array()}}));
  // The expected value widens the same float, since double(0.3f) is not the double 0.3.
  EXPECT_EQ(scoreResponse({0.3f, 1.0f, 0.0f}),
            std::make_pair(200, Json{{"scores", Json::array({double(0.3f), 1.0, 0.0})}}));
  struct Case {
    std::vector<float> scores;
    // Chats are counted from 1 and the first bad one is named: {-INFINITY, NAN} reports chat 1 of
    // 2. One bad score replaces the whole answer, so the finite 0.5 of the first row is not sent.
    const char* error;
  } cases[] = {
      {{0.5f, NAN}, "[http] the score of chat 2 of 2 is not a finite number"},
      {{INFINITY}, "[http] the score of chat 1 of 1 is not a finite number"},
      {{-INFINITY, NAN}, "[http] the score of chat 1 of 2 is not a finite number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scoreResponse(c.scores), std::make_pair(500, Json{{"error", c.error}})) << c.error;
  }
}

TEST(Bodies, ThatAreNotObjectsAreRefused) {
  for (std::string body : {"", "[]", "null", "\"x\"", "{", "{} {}", "{\"a\":\"\xff\"}", "{\"a\":1,}"}) {
    EXPECT_FALSE(parseChatRequest(body)) << body;
    EXPECT_FALSE(parseScoreRequest(body)) << body;
  }
  EXPECT_TRUE(parseChatRequest(" \n{}\t"));
}

TEST(Bodies, NestingBeyondTheLimitIsRefusedWithoutBuildingIt) {
  // Needs at least one level, as levels - 1 is unsigned: nested(3) gives {"x":[[]]}.
  auto nested = [](std::size_t levels, std::string inner = "") {
    // The top-level object is the first level.
    return "{\"x\":" + std::string(levels - 1, '[') + inner + std::string(levels - 1, ']') + "}";
  };
  std::string brackets(2000, '[');
  struct Case {
    std::string body;
    // Rows already at the limit would fail if one bracket inside their string counted. In the last
    // two, the string ends after an escaped backslash, so the [] behind it is real and adds a
    // level: accepted from maxNesting - 1, refused from maxNesting.
    bool accepted;
  } cases[] = {
      {nested(maxNesting), true},
      {nested(maxNesting + 1), false},
      {std::string(50'000'000, '['), false},
      // Brackets inside strings, escaped quotes included, do not nest.
      {nested(maxNesting, "\"" + brackets + "\""), true},
      {nested(maxNesting, "\"\\\"" + brackets + "\\\"\""), true},
      {nested(maxNesting - 1, "\"\\\\\",[]"), true},
      {nested(maxNesting, "\"\\\\\",[]"), false},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, as one body is 50 million brackets long.
    EXPECT_EQ(parseScoreRequest(c.body).has_value(), c.accepted) << c.body.substr(0, 80);
    EXPECT_EQ(parseChatRequest(c.body).has_value(), c.accepted) << c.body.substr(0, 80);
  }
}

}  // namespace
}  // namespace velto::http

// The JSON5 reader: each extension of the grammar, and the inputs it must
// refuse with the position of the fault.

#include <gtest/gtest.h>

#include <cmath>

#include "json5/json5.h"

namespace velto::json5 {
namespace {

TEST(Json5, ReadsTheExtensions) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a": [1, 2.5, "x", true, false, null]})", R"({"a":[1,2.5,"x",true,false,null]})"},
      {"// line comment\n{a: 1, /* block */ b: 2,}", R"({"a":1,"b":2})"},
      {"[1, 2, 3,]", "[1,2,3]"},
      {"{$k_1: 'single \"quoted\"', 'k2': \"it's\"}", R"({"$k_1":"single \"quoted\"","k2":"it's"})"},
      {"[0x1F, -0xa, +7, .5, 5., 1e3, -0]", "[31,-10,7,0.5,5.0,1000.0,0]"},
      {R"(['\x41\u00e9\ud83d\ude00\t\v\0\q', "a\
b"])", "[\"A\xC3\xA9\xF0\x9F\x98\x80\\t\\u000b\\u0000q\",\"ab\"]"},
      {"\xEF\xBB\xBF{\xC2\xA0" "a\xE2\x80\xA8:\t1}", R"({"a":1})"},
      {"{a: 1, a: 2}", R"({"a":2})"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseJson5(text).dump(), expected);
  }
  // Integers beyond 64 bits become the nearest double.
  EXPECT_EQ(parseJson5("123456789012345678901234").get<double>(), 123456789012345678901234.0);
  auto special = parseJson5("[Infinity, -Infinity, NaN]");
  EXPECT_TRUE(std::isinf(special[0].get<double>()) && special[0].get<double>() > 0);
  EXPECT_TRUE(std::isinf(special[1].get<double>()) && special[1].get<double>() < 0);
  EXPECT_TRUE(std::isnan(special[2].get<double>()));
}

TEST(Json5, RefusesMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "line 1, column 1: expected a value, found the end of the text"},
      {"{\"a\": 1", "expected ',' or '}' in an object"},
      {"[1,,2]", "line 1, column 4: expected a value, found ','"},
      {"{a b: 1}", "expected ':' after an object key"},
      {"{1: 2}", "expected an object key"},
      {"\"line\nbreak\"", "line break inside a string"},
      {"'open", "unterminated string"},
      {"/* open", "unterminated comment"},
      {"[01]", "leading zeros are not allowed"},
      {"1 2", "expected the end of the text"},
      {"{\n  a: tru\n}", "line 2, column 6: expected a value"},
      {"0x", "expected a hexadecimal digit"},
      {"'\\1'", "digit escapes are not allowed"},
      {"[1e]", "expected a digit in an exponent"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      parseJson5(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  std::string deep(100000, '[');
  EXPECT_THROW(parseJson5(deep), std::invalid_argument);
}

}  // namespace
}  // namespace velto::json5

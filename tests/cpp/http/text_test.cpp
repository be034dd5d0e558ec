/*
 * Checks the text handling under the HTTP server, from incoming bytes to the finished response. On
 * the way in, bytes are decoded with replacements, lower-cased, compared as secrets and searched
 * for a Content-Length. On the way out, JSON is written compactly and framed with a fixed head.
 * Bad input mostly has a defined result instead of an exception: a replacement character, a length
 * of 0, or nullopt for a number JSON cannot express.
 */
#include <gtest/gtest.h>

#include "http/json_writer.h"
#include "http/text.h"
#include "http/wire.h"

namespace velto::http {
namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

// Bytes that begin a valid sequence but are cut short share one replacement, and decoding resumes
// at the byte that broke it: E2 82 x gives one replacement and then x. When the second byte
// already cannot follow the first, as in F4 90 80 80, the bytes are replaced one by one.
TEST(LossyDecoding, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x80", fffd},
      {"\xC0\xAF", fffd + fffd},                    // C0 never starts a sequence
      {"\xE2\x82", fffd},                           // truncated 3-byte sequence: one replacement
      {"\xE2\x82x", fffd + "x"},
      {"\xED\xA0\x80", fffd + fffd + fffd},         // surrogate: ED A0 is not a valid start
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xF5x", fffd + "x"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // PrintToString escapes the raw bytes, so a failure stays readable.
  for (const auto& c : cases) EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

// The result may differ in byte length from the input: C4 B0 grows from two bytes to three, and
// the Kelvin sign shrinks from three to one.
TEST(LowerCase, UsesTheFullMappingPerCodePoint) {
  EXPECT_EQ(lowerCase("Authorization: Bearer ABC"), "authorization: bearer abc");
  EXPECT_EQ(lowerCase("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");           // ÉTÉ
  EXPECT_EQ(lowerCase("\xC4\xB0"), "i\xCC\x87");                            // İ -> i + U+0307
  EXPECT_EQ(lowerCase("\xE2\x84\xAA"), "k");                                // Kelvin sign
  EXPECT_EQ(lowerCase("\xCE\x91\xCE\xA3"), "\xCE\xB1\xCF\x83");             // no final-sigma context
}

TEST(SecretComparison, IsPlainEqualityOfBytes) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The explicit length 3 keeps the byte after the zero in the string. These two differ only
  // there, so a comparison that stopped at the zero would call them equal.
  for (const Case& c : {Case{"", "", true}, Case{"key", "key", true}, Case{"key", "kez", false},
                        Case{"key", "ke", false}, Case{"ke", "key", false}, Case{"", "k", false},
                        Case{std::string("a\0b", 3), std::string("a\0c", 3), false},
                        Case{"\xff\x80", "\xff\x80", true}})
    EXPECT_EQ(sameBytesConstantTime(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// The name matches in any case but must touch its colon. The value ends at a further colon (12:34
// gives 12), and an empty piece between colons is skipped (::12 gives 12). Text that is not a
// whole number, or does not fit 64 bits, gives 0, the same as no such line; a negative number is
// returned as it is, so callers must expect one. Blank lines do not end the search.
TEST(ContentLength, FollowsTheFirstMatchingLine) {
  struct Case {
    const char* head;
    std::int64_t length;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 12", 12},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH:   7\t \t", 7},
      {"POST / HTTP/1.1\r\ncontent-length:\xC2\xA0" "7\xE3\x80\x80", 7},  // Unicode spaces trimmed
      {"POST / HTTP/1.1\r\nContent-Length : 7", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 7x", 0},
      {"POST / HTTP/1.1\r\nContent-Length: -3", -3},
      {"POST / HTTP/1.1\r\nContent-Length: +3", 3},
      {"POST / HTTP/1.1\r\nContent-Length: 12:34", 12},
      {"POST / HTTP/1.1\r\nContent-Length::12", 12},
      {"POST / HTTP/1.1\r\nContent-Length: 1 2", 0},
      {"POST / HTTP/1.1\r\nContent-Length:", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775807", INT64_MAX},
      {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775808", 0},
      {"POST / HTTP/1.1\r\nContent-Length: -9223372036854775808", INT64_MIN},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 9", 5},
      {"POST / HTTP/1.1\r\nX: 1\nContent-Length: 5", 0},  // LF alone does not end a line
      {"content-length: 4\r\nHost: x", 4},              // the request line takes part
      {"POST / HTTP/1.1\r\nHost: x", 0},
      {"POST / HTTP/1.1\r\n\r\n\r\nContent-Length: 3", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(Server::contentLength(c.head), c.length) << c.head;
}

TEST(JsonWriter, WritesCompactTextInInsertionOrder) {
  Json value = {{"z", 1}, {"a", Json::array({true, false, nullptr, -7, 0.5})}, {"s", "a/b\"c\\d\n\r\t\b\f\x01\x1f"}};
  EXPECT_EQ(writeJson(value), R"({"z":1,"a":[true,false,null,-7,0.5],"s":"a\/b\"c\\d\n\r\t\b\f\u0001\u001f"})");
  EXPECT_EQ(writeJson(Json::object()), "{}");
  EXPECT_EQ(writeJson(Json{{"t", "\xC3\xA9\xE2\x82\xAC"}}), "{\"t\":\"\xC3\xA9\xE2\x82\xAC\"}");
  // Ill-formed UTF-8 is replaced while writing, so a text cut in mid-character still gives valid
  // JSON.
  EXPECT_EQ(writeJson(Json{{"t", "cut\xE2\x82"}}), "{\"t\":\"cut" + fffd + "\"}");
  // Scores are floats widened to double; their digits are the double's.
  EXPECT_EQ(writeJson(Json::array({static_cast<double>(0.3f), 1.0, 1e-7})), "[0.30000001192092896,1,1e-07]");
  // JSON has no spelling for NaN or infinity, so the whole value is refused, however deep the
  // number sits.
  EXPECT_EQ(writeJson(Json::array({std::nan("")})), std::nullopt);
  EXPECT_EQ(writeJson(Json{{"x", Json::array({INFINITY})}}), std::nullopt);
}

TEST(ResponseBytes, HasTheFixedHeadAndAByteCountedBody) {
  EXPECT_EQ(Server::responseBytes(200, Json{{"status", "ok"}}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n{\"status\":\"ok\"}");
  // Every status in this list shares the reason word "Error"; 200 has "OK".
  for (int status : {400, 401, 404, 409, 500, 503}) {
    EXPECT_TRUE(Server::responseBytes(status, Json::object())
                    .starts_with("HTTP/1.1 " + std::to_string(status) + " Error\r\n"));
  }
  // The body {"t":"é"} has 9 characters but 10 bytes, and the length must count bytes.
  EXPECT_NE(Server::responseBytes(200, Json{{"t", "\xC3\xA9"}}).find("\r\nContent-Length: 10\r\n"),
            std::string::npos);
  // A body that cannot be written leaves the status at 200 and goes out empty, with a matching
  // length of 0.
  EXPECT_EQ(Server::responseBytes(200, Json{{"scores", Json::array({NAN})}}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace velto::http

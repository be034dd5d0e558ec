/*
 * Turns JSON5 text into an nlohmann::json value by recursive descent, with no separate tokenizer.
 * A single cursor, pos_, moves forward over the text; parseValue looks at the first byte to choose
 * a branch, and the object and array branches call it again one level deeper. White space is
 * skipped by the callers, so a value parser starts on its first significant byte and leaves the
 * cursor just past its last one. Errors go through fail, which derives line and column from the
 * cursor, so code that has already read past the offending byte moves the cursor back first.
 */
#include "json5/json5.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace velto::json5 {
namespace {

// Deep enough for any configuration; bounded so hostile input cannot exhaust
// the stack.
constexpr int kMaxDepth = 512;

// Holds the state of one parse. The text is only viewed, so it must outlive the parser; the
// returned JSON owns its own strings.
class Json5Parser {
 public:
  explicit Json5Parser(std::string_view text) : text_(text) {}

  // The second skipSpace lets trailing blanks and comments pass, while anything else after the
  // value is an error: "1 2" fails at the 2.
  nlohmann::json parseDocument() {
    skipSpace();
    auto value = parseValue(0);
    skipSpace();
    if (pos_ < text_.size()) fail("expected the end of the text");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    std::string found = pos_ >= text_.size() ? std::string("the end of the text")
                                             : describe(text_[pos_]);
    throw std::invalid_argument("[json5] line " + std::to_string(line) +
                                ", column " + std::to_string(column) + ": " +
                                what + ", found " + found);
  }

  // Bytes outside printable ASCII are shown in hex, since one byte cut out of a multi-byte
  // character would make the message invalid UTF-8.
  static std::string describe(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "byte 0x%02X", u);
    return buffer;
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  // Past the end this yields NUL, which matches no syntax character, so lookahead needs no bounds
  // check. A real NUL byte looks the same, so loops that must tell them apart ask atEnd.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool startsWith(std::string_view s) const {
    return text_.substr(pos_, s.size()) == s;
  }

  // Length of a non-ASCII white-space or line-terminator sequence at `at`, or 0.
  std::size_t unicodeSpaceLength(std::size_t ahead = 0) const {
    // This offset must not exceed the text size, or substr throws. Callers ensure it by having
    // seen a byte there first.
    auto at = pos_ + ahead;
    auto startsWith = [&](std::string_view s) { return text_.substr(at, s.size()) == s; };
    static constexpr std::string_view kSpaces[] = {
        "\xC2\xA0",      // no-break space
        "\xEF\xBB\xBF",  // byte-order mark
        "\xE2\x80\xA8",  // line separator
        "\xE2\x80\xA9",  // paragraph separator
        "\xE1\x9A\x80",  // ogham space mark
        "\xE2\x80\xAF",  // narrow no-break space
        "\xE2\x81\x9F",  // medium mathematical space
        "\xE3\x80\x80",  // ideographic space
    };
    for (auto s : kSpaces)
      if (startsWith(s)) return s.size();
    // U+2000 to U+200A
    if (startsWith("\xE2\x80") && at + 2 < text_.size()) {
      auto third = static_cast<unsigned char>(text_[at + 2]);
      if (third >= 0x80 && third <= 0x8A) return 3;
    }
    return 0;
  }

  void skipSpace() {
    while (!atEnd()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
          c == '\f') {
        ++pos_;
      } else if (c == '/' && peek(1) == '/') {
        // Stops in front of the line terminator, which the next round of the outer loop then skips
        // as white space.
        while (!atEnd() && peek() != '\n' && peek() != '\r' &&
               !startsWith("\xE2\x80\xA8") && !startsWith("\xE2\x80\xA9"))
          ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail("unterminated comment");
        pos_ = end + 2;
      } else if (auto n = unicodeSpaceLength()) {
        pos_ += n;
      } else {
        return;
      }
    }
  }

  nlohmann::json parseValue(int depth) {
    // The outermost value has depth 0 and depth 512 is still accepted, so 513 nested empty arrays
    // parse and a 514th is refused.
    if (depth > kMaxDepth) fail("values nested too deeply");
    if (atEnd()) fail("expected a value");
    char c = peek();
    if (c == '{') return parseObject(depth);
    if (c == '[') return parseArray(depth);
    if (c == '"' || c == '\'') return parseString();
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') ||
        c == 'I' || c == 'N')
      return parseNumber();
    // The check on the following byte keeps a longer word from matching by its prefix: "trueish"
    // is an error, not true followed by junk.
    if (startsWith("true") && !identifierPart(4)) {
      pos_ += 4;
      return true;
    }
    if (startsWith("false") && !identifierPart(5)) {
      pos_ += 5;
      return false;
    }
    if (startsWith("null") && !identifierPart(4)) {
      pos_ += 4;
      return nullptr;
    }
    fail("expected a value");
  }

  // Non-ASCII bytes count as part of a word unless a Unicode space starts there. This also works
  // byte by byte inside a character, because continuation bytes never begin one of the space
  // sequences.
  bool identifierPart(std::size_t ahead) const {
    char c = peek(ahead);
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           (u >= 0x80 && unicodeSpaceLength(ahead) == 0);
  }

  // The cursor must be on the opening brace. Testing for the closing brace at the top of the loop
  // admits both "{}" and a trailing comma, while "{,}" fails because a comma cannot start a key.
  nlohmann::json parseObject(int depth) {
    ++pos_;  // '{'
    auto object = nlohmann::json::object();
    for (;;) {
      skipSpace();
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      std::string key;
      if (peek() == '"' || peek() == '\'') {
        key = parseString().get<std::string>();
      } else {
        key = parseIdentifier();
      }
      skipSpace();
      if (peek() != ':') fail("expected ':' after an object key");
      ++pos_;
      skipSpace();
      // A repeated key overwrites the earlier entry, so the last one wins: {a:1,a:2} gives a = 2.
      object[key] = parseValue(depth + 1);
      skipSpace();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != '}') {
        fail("expected ',' or '}' in an object");
      }
    }
  }

  // Same loop shape as parseObject: "[1,]" has one element, and "[,]" fails in parseValue.
  nlohmann::json parseArray(int depth) {
    ++pos_;  // '['
    auto array = nlohmann::json::array();
    for (;;) {
      skipSpace();
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      array.push_back(parseValue(depth + 1));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        fail("expected ',' or ']' in an array");
      }
    }
  }

  std::string parseIdentifier() {
    std::string name;
    auto start = [](char c) {
      auto u = static_cast<unsigned char>(c);
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
             c == '$' || u >= 0x80;
    };
    // A digit may continue a key but not start one, so {1a:0} is refused here. An escape is
    // admitted as the first character too.
    if (atEnd() || !(start(peek()) || (peek() == '\\' && peek(1) == 'u')))
      fail("expected an object key");
    while (!atEnd()) {
      if (peek() == '\\') {
        if (peek(1) != 'u') fail("expected '\\u' in an identifier");
        pos_ += 2;
        appendUtf8(name, readUnicodeEscape());
      } else if (identifierPart(0)) {
        name += peek();
        ++pos_;
      } else {
        break;
      }
    }
    return name;
  }

  // The cursor advances one digit at a time, so an error points at the bad digit itself. With at
  // most four digits per call the result cannot overflow.
  unsigned readHex(int digits) {
    unsigned value = 0;
    for (int i = 0; i < digits; ++i) {
      char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail("expected a hexadecimal digit");
      value = value * 16 + d;
      ++pos_;
    }
    return value;
  }

  // Reads the four digits after "\u", combining a surrogate pair.
  std::uint32_t readUnicodeEscape() {
    std::uint32_t code = readHex(4);
    if (code >= 0xD800 && code <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      auto save = pos_;
      pos_ += 2;
      std::uint32_t low = readHex(4);
      if (low >= 0xDC00 && low <= 0xDFFF)
        return 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      pos_ = save;
    }
    if (code >= 0xD800 && code <= 0xDFFF) return 0xFFFD;  // lone surrogate
    return code;
  }

  // Picks the shortest encoding by range. U+00E9 takes two bytes: 0xC0 | 3 = 0xC3, then 0x80 |
  // 0x29 = 0xA9.
  static void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // The opening quote is remembered, so the other kind of quote is ordinary text inside the
  // string.
  nlohmann::json parseString() {
    char quote = peek();
    ++pos_;
    std::string out;
    for (;;) {
      if (atEnd()) fail("unterminated string");
      char c = peek();
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\n' || c == '\r') fail("line break inside a string");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (atEnd()) fail("unterminated string");
      char e = peek();
      ++pos_;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0':
          if (peek() >= '0' && peek() <= '9') {
            // Steps back from the following digit to the 0, so that the error position names the
            // escape.
            --pos_;
            fail("octal escapes are not allowed");
          }
          out += '\0';
          break;
        // The two digits are a code point, not a raw byte: \xE9 adds the two UTF-8 bytes of
        // U+00E9.
        case 'x': appendUtf8(out, readHex(2)); break;
        case 'u': appendUtf8(out, readUnicodeEscape()); break;
        case '\n': break;  // line continuation
        case '\r':
          // CR LF counts as one line break; otherwise the LF left behind would be rejected as a
          // break inside the string.
          if (peek() == '\n') ++pos_;
          break;
        default:
          if (e >= '1' && e <= '9') {
            --pos_;
            fail("digit escapes are not allowed");
          }
          if (e == '\xE2' && (startsWith("\x80\xA8") || startsWith("\x80\xA9"))) {
            pos_ += 2;  // continuation over U+2028 / U+2029
            break;
          }
          // For an escaped multi-byte character only its first byte is added here; the rest follow
          // as ordinary bytes in later rounds.
          out += e;  // any other escaped character stands for itself
      }
    }
  }

  nlohmann::json parseNumber() {
    auto start = pos_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    // Words such as "Inf" fall through to the digit scan, find no digits and end in "expected a
    // value" at the start of the number.
    if (startsWith("Infinity") && !identifierPart(8)) {
      pos_ += 8;
      double inf = std::numeric_limits<double>::infinity();
      return negative ? -inf : inf;
    }
    if (startsWith("NaN") && !identifierPart(3)) {
      pos_ += 3;
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      pos_ += 2;
      auto digitsStart = pos_;
      std::uint64_t value = 0;
      bool overflow = false;
      while (std::isxdigit(static_cast<unsigned char>(peek()))) {
        unsigned d = readHex(1);
        // Tested before the multiplication, since shifting in another digit loses the top four
        // bits. Sixteen F digits pass; a seventeenth sets the flag, and the scan still runs on to
        // the end of the digits.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
        value = value * 16 + d;
      }
      if (pos_ == digitsStart) fail("expected a hexadecimal digit");
      if (identifierPart(0)) fail("expected the end of a number");
      if (overflow) fail("hexadecimal number out of range");
      return integerValue(value, negative);
    }
    auto digitsStart = pos_;
    bool integral = true;
    auto digits = [&] {
      auto s = pos_;
      while (peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ - s;
    };
    auto intDigits = digits();
    // A lone 0 and 0.5 pass, 007 does not.
    if (intDigits > 1 && text_[digitsStart] == '0') {
      pos_ = digitsStart;
      fail("leading zeros are not allowed");
    }
    std::size_t fracDigits = 0;
    if (peek() == '.') {
      integral = false;
      ++pos_;
      fracDigits = digits();
    }
    // Digits are needed on at least one side of the point: "5." and ".5" are numbers, "." is not.
    if (intDigits == 0 && fracDigits == 0) {
      pos_ = start;
      fail("expected a value");
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) fail("expected a digit in an exponent");
    }
    if (identifierPart(0)) fail("expected the end of a number");
    // The literal leaves out the sign, which is applied afterwards, so strtoull sees digits only.
    std::string literal(text_.substr(digitsStart, pos_ - digitsStart));
    if (integral) {
      errno = 0;
      char* end = nullptr;
      auto value = std::strtoull(literal.c_str(), &end, 10);
      // Integers too large for 64 bits fall through to double: 18446744073709551615 stays an exact
      // unsigned value, while 18446744073709551616 becomes a double.
      if (errno == 0) {
        auto result = integerValue(value, negative);
        if (!result.is_null()) return result;
      }
    }
    double value = std::strtod(literal.c_str(), nullptr);
    return negative ? -value : value;
  }

  // Signed when it fits, unsigned for large positives, null when out of range.
  static nlohmann::json integerValue(std::uint64_t magnitude, bool negative) {
    constexpr auto kMax = static_cast<std::uint64_t>(
        std::numeric_limits<std::int64_t>::max());
    if (!negative) {
      if (magnitude <= kMax) return static_cast<std::int64_t>(magnitude);
      return magnitude;
    }
    if (magnitude <= kMax) return -static_cast<std::int64_t>(magnitude);
    // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return nullptr;
  }

  std::string_view text_;
  // Index of the next unread byte; it may equal the text size but never exceeds it.
  std::size_t pos_ = 0;
};

}  // namespace

// Each call builds its own parser, so calls share no state.
nlohmann::json parseJson5(std::string_view text) {
  return Json5Parser(text).parseDocument();
}

}  // namespace velto::json5

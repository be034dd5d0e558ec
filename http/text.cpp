/*
 * Handles request text as UTF-8, one sequence at a time. A shared scanner measures the sequence at
 * a position and says whether it is well formed; only then is it decoded to a code point. Decoding
 * and lower-casing replace an ill-formed sequence and go on, while trimming stops at it. Split and
 * trimmed results are views into the caller's text, which has to outlive them.
 */
#include "http/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <limits>

namespace velto::http {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at bytes[i], or of the maximal
// ill-formed subpart there (then `valid` is false).
std::size_t sequenceAt(std::string_view bytes, std::size_t i, bool& valid) {
  // No bounds check here: the caller must pass an i below bytes.size().
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = b(i);
  valid = false;
  if (lead < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    // The narrower second-byte bounds keep out overlong forms (after E0 and F0), the surrogates
    // U+D800 to U+DFFF (after ED) and values above U+10FFFF (after F4).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above can start no sequence, so it is ill formed
    // by itself.
    return 1;
  }
  std::size_t n = 1;
  while (n < need && i + n < bytes.size()) {
    unsigned char c = b(i + n);
    unsigned char lo = n == 1 ? low : 0x80, hi = n == 1 ? high : 0xBF;
    // The offending byte is not counted, so the next call examines it as a new lead. E2 82 41
    // gives one replacement for the first two bytes and then the letter A.
    if (c < lo || c > hi) return n;
    ++n;
  }
  // Text that ends inside a sequence leaves n below need, and the cut piece counts as one
  // ill-formed sequence.
  valid = n == need;
  return n;
}

// Needs a len that sequenceAt reported as valid. E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// The full lower-case mapping of one code point; alone, without context, so
// a capital sigma always maps to the ordinary small sigma.
void appendLower(std::string& out, char32_t c) {
  UChar source[2];
  int32_t sourceLength = 0;
  // ICU works on UTF-16, where a code point above U+FFFF takes two units.
  U16_APPEND_UNSAFE(source, sourceLength, c);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lowered, 8, source, sourceLength, "", &status);
  // If the mapping fails or does not fit, the code point is kept unchanged rather than lost.
  if (U_FAILURE(status) || n > 8) {
    appendUtf8(out, c);
    return;
  }
  for (int32_t k = 0; k < n;) {
    UChar32 d;
    U16_NEXT(lowered, k, n, d);
    appendUtf8(out, static_cast<char32_t>(d));
  }
}

bool isSpaceOrTab(char32_t c) {
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid;
    std::size_t n = sequenceAt(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(i, n));
    } else {
      out.append(replacement);
    }
    // n is at least 1 even for ill-formed input, so the loop always advances.
    i += n;
  }
  return out;
}

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
      ++i;
      continue;
    }
    bool valid;
    std::size_t n = sequenceAt(text, i, valid);
    if (valid) {
      appendLower(out, decodeAt(text, i, n));
    } else {
      out.append(replacement);
    }
    i += n;
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find("\r\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return lines;
}

std::string_view trimSpaces(std::string_view text) {
  // Walk code points from the front, then from the back (the text is UTF-8).
  std::size_t begin = 0;
  while (begin < text.size()) {
    bool valid;
    std::size_t n = sequenceAt(text, begin, valid);
    if (!valid || !isSpaceOrTab(decodeAt(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    bool valid;
    std::size_t n = sequenceAt(text, start, valid);
    // The sequence has to end exactly at end. For a space followed by a stray 0x80, the walk back
    // stops at the space, whose length 1 does not reach end, so nothing is trimmed.
    if (!valid || start + n != end || !isSpaceOrTab(decodeAt(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, whose range is one larger.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests for overflow before it happens; the division rounds towards zero. At
    // -922337203685477580 a digit 8 still passes and gives the minimum, while a 9 is refused.
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a minus
  // sign.
  if (value == lowest) return std::nullopt;
  return -value;
}

bool sameBytesConstantTime(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at; the difference accumulates
  // without a branch on the data.
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Different lengths start with a difference, because the zero padding below would otherwise make
  // a text equal to itself plus a zero byte.
  volatile unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference = difference | static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

}  // namespace velto::http

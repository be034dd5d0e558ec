/*
 * Decodes, checks, repairs, classifies and transforms UTF-8 text, one code point at a time. The
 * checking functions accept any bytes, while decoding and lowercasing expect valid UTF-8, so raw
 * input has to pass isValid or lossy first. Most character tests answer ASCII by plain comparison
 * and ask ICU for the rest; the numeric test uses category tables instead. No function keeps state
 * of its own between calls.
 */
#include "tokenizer/unicode.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "tokenizer/unicode_categories.h"

namespace velto::tokenizer::unicode {

// Continuation bytes (0x80 to 0xBF) and bytes that can start no valid sequence (0xC0, 0xC1, 0xF5
// and up) also give 1, so a caller that steps by the result moves forward.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Needs pos below text.size(), and moves it past what was read. Continuation bytes are masked but
// not checked.
char32_t next(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(pos);
  const std::size_t length = sequenceLength(lead);
  // A stray byte or a sequence cut off by the end of the text is returned as its own byte value,
  // and pos moves by one, so nothing is read past the end.
  if (length == 1 || pos + length > text.size()) {
    ++pos;
    return lead;
  }
  // The mask drops the length bits of the lead. For E2 82 AC, length is 3 and the mask 0x0F,
  // leaving 2; the two steps then give 0x82 and 0x20AC, the euro sign.
  char32_t c = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(pos + i) & 0x3F);
  pos += length;
  return c;
}

// The inverse of next: 0x20AC falls in the three-byte branch and gives E2 82 AC. The value is not
// checked, so callers must pass a Unicode scalar value.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Length of the well-formed sequence at `pos`, or 0 with `bad` set to the
// length of the maximal ill-formed subpart there (at least 1).
std::size_t wellFormedAt(std::string_view s, std::size_t pos, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(pos);
  if (lead < 0x80) return 1;
  std::size_t length = sequenceLength(lead);
  // Set before the first return of 0, so the caller can always skip at least one byte.
  bad = 1;
  if (length == 1) return 0;
  // The permitted range of the second byte depends on the lead (no overlong
  // forms, no surrogates, nothing above U+10FFFF).
  unsigned char low = 0x80, high = 0xBF;
  // For example, E0 80 80 would be an overlong form of U+0000, and ED A0 80 a surrogate; both fail
  // at their second byte.
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= s.size()) return 0;
    const unsigned char c = b(pos + i);
    if (c < low || c > high) return 0;
    // The narrowed range holds for the second byte alone; later bytes may be anything from 0x80 to
    // 0xBF.
    low = 0x80;
    high = 0xBF;
    // Grows with each accepted byte. For E2 82 41 it is 2 when 0x41 fails, so the first two bytes
    // form one ill-formed part and 0x41 is read again as "A".
    bad = i + 1;
  }
  return length;
}

}  // namespace

bool isValid(std::string_view text) {
  std::size_t pos = 0, bad = 0;
  while (pos < text.size()) {
    // A shortcut for ASCII, which avoids the call for the bulk of ordinary text.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = wellFormedAt(text, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // Just a first estimate: a single bad byte grows to three, so the string may still reallocate.
  out.reserve(bytes.size());
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    const std::size_t n = wellFormedAt(bytes, pos, bad);
    if (n) {
      out.append(bytes.substr(pos, n));
      pos += n;
    } else {
      // U+FFFD in UTF-8, once for each ill-formed part: E2 82 41 gives one replacement and "A",
      // while ED A0 80 gives three.
      out += "\xEF\xBF\xBD";
      pos += bad;
    }
  }
  return out;
}

bool isWhitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool isAlphabetic(char32_t c) {
  // Setting bit 0x20 folds upper case to lower. The neighbours stay outside: "@" becomes 0x60,
  // just below "a", and "[" becomes 0x7B, just above "z".
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Binary search that needs the ranges sorted and disjoint, with last inclusive. It finds the first
// range starting after c and tests the one before: with 10-20 and 30-40, 25 lands on the first
// range and fails because 25 > 20.
bool inCategory(char32_t c, GeneralCategory category) {
  const auto ranges = categoryRanges(category);
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), c,
      [](char32_t value, const CodeRange& range) { return value < range.first; });
  // The begin test comes first, since std::prev of the first iterator would be invalid when c lies
  // before every range or there are none.
  return after != ranges.begin() && c <= std::prev(after)->last;
}

bool isNumeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Our own tables: ICU 72 knows Unicode 15.0, the reference 16.0.
  return inCategory(c, GeneralCategory::Nd) || inCategory(c, GeneralCategory::Nl) ||
         inCategory(c, GeneralCategory::No);
}

bool isAlphanumeric(char32_t c) { return isAlphabetic(c) || isNumeric(c); }

// Narrower than isNumeric on digits: superscript two (U+00B2) is numeric but no word character, as
// just decimal digits count. Marks, connector punctuation and the two zero-width joiners are
// included.
bool isWordChar(char32_t c) {
  if (c < 0x80) return c == '_' || isAlphabetic(c) || (c >= '0' && c <= '9');
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return isAlphabetic(c) || (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         c == 0x200C || c == 0x200D;
}

// Goes by general category, so symbols such as "$" and "+" are not punctuation here, although
// isAsciiPunctuation accepts them.
bool isPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

bool isAsciiPunctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool isMark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// Narrower than isMark, which also takes spacing and enclosing marks.
bool isNonSpacingMark(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

// Tab and newline count as control characters here, so a caller that wants to keep them must test
// for them first. Unassigned code points depend on the Unicode version of the ICU library.
bool isControl(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_UNASSIGNED ||
         type == U_PRIVATE_USE_CHAR || type == U_SURROGATE;
}

std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
      ++pos;
      continue;
    }
    const char32_t c = next(text, pos);
    // Each character on its own, so no context rule (final sigma) applies.
    UChar source[2];
    int32_t sourceLength = 0;
    // ICU's case mapping works on UTF-16, where a character above U+FFFF takes two units; hence
    // the array of two.
    U16_APPEND_UNSAFE(source, sourceLength, static_cast<UChar32>(c));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n =
        u_strToLower(lowered, 8, source, sourceLength, "", &status);
    // If the mapping fails or does not fit, the character is kept unchanged rather than dropped.
    if (U_FAILURE(status) || n > 8) {
      append(out, c);
      continue;
    }
    // One character can become several: U+0130 lowers to "i" followed by U+0307, so the result is
    // read back code point by code point.
    for (int32_t i = 0; i < n;) {
      UChar32 l;
      U16_NEXT(lowered, i, n, l);
      append(out, static_cast<char32_t>(l));
    }
  }
  return out;
}

std::string normalize(std::string_view text, NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  // Points to a shared instance that ICU owns, so it must not be deleted.
  const icu::Normalizer2* normalizer = nullptr;
  switch (form) {
    case NormalForm::nfc: normalizer = icu::Normalizer2::getNFCInstance(status); break;
    case NormalForm::nfd: normalizer = icu::Normalizer2::getNFDInstance(status); break;
    case NormalForm::nfkc: normalizer = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalForm::nfkd: normalizer = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status) || !normalizer)
    throw std::runtime_error("[tokenizer] ICU normaliser unavailable");
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  // Text already in the wanted form is returned as a copy without the full pass. An error in this
  // check is not fatal: status is reset and the full normalisation decides.
  if (normalizer->isNormalizedUTF8(piece, status) && U_SUCCESS(status))
    return std::string(text);
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  normalizer->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status))
    throw std::runtime_error("[tokenizer] ICU normalisation failed");
  return out;
}

}  // namespace velto::tokenizer::unicode

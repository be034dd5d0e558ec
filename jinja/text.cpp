/*
 * Turns UTF-8 into code points and back, and builds case mapping, stripping, splitting, searching
 * and replacing on top, after Python's str. decodeAt holds the reading rule; decode, startBefore,
 * strip and splitlines go through it, so they agree on where a code point starts and how a broken
 * byte reads. Several functions have a shorter path for pure ASCII, which must give the same
 * result as the general one. Byte searches leave short needles to the standard library and give
 * long ones to memmem or searchLinear; split and replace call them. The ICU case maps, one pair
 * per thread, are the state kept between calls.
 */
#include "jinja/text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

namespace velto::jinja::text {

// A malformed sequence takes one byte and reads as U+FFFD, so a caller's loop moves on by at least
// one byte whatever the input. Needs i < s.size(), since s[i] is read unchecked.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // Set before the checks, so that the early returns below leave U+FFFD in cp.
  cp = 0xFFFD;
  if (len == 0 || c >= 0xF8 || i + len > s.size()) return 1;
  // Keeps the payload bits of the lead byte: for C3 A9, 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 =
  // 0xE9.
  char32_t v = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    // Gives up just the lead byte, so the byte that broke the sequence is read afresh: C3 41
    // yields U+FFFD, then 'A'.
    if ((cc & 0xC0) != 0x80) return 1;
    v = (v << 6) | (cc & 0x3F);
  }
  cp = v;
  return static_cast<std::size_t>(len);
}

std::size_t startBefore(std::string_view s, std::size_t end) {
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // Decoding starts a code point at every byte that is not a continuation
  // byte; the nearest one before `end` starts the last code point if its
  // sequence ends at `end`. Otherwise the last byte stands alone (invalid).
  std::size_t q = end - 1;
  while (q > 0 && end - q < 4 && continuation(q)) --q;
  if (continuation(q)) return end - 1;
  char32_t cp;
  // The lead must span exactly up to `end`. For 'a' followed by 80, end = 2 gives q = 0, but
  // decodeAt takes 1 byte, not 2, so the stray byte at 1 is the start.
  return decodeAt(s, q, cp) == end - q ? q : end - 1;
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    i += decodeAt(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

// Picks the form by range, with the high bits in the lead byte and six bits in each byte after it:
// U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. The value itself is not checked.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Takes a half-open range of code point indices, not byte offsets; end must not exceed cps.size().
std::string encode(const std::vector<char32_t>& cps, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t k = begin; k < end; ++k) appendUtf8(out, cps[k]);
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return s.size();
  n = decode(s).size();
  return n;
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool isPrintable(char32_t cp) {
  // Tested first because the plain space is itself a U_SPACE_SEPARATOR, which the switch rejects.
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR: case U_UNASSIGNED:
    case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The thread-local slot keeps owning the returned map, so callers must not close it or hand it to
// another thread. It is opened on first use and then reused.
UCaseMap* caseMap(bool title) {
  // One map per thread: UCaseMap is not safe for concurrent use.
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> plain, whole;
  auto& slot = title ? whole : plain;
  if (!slot) {
    UErrorCode err = U_ZERO_ERROR;
    uint32_t options = title ? (U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE) : 0;
    slot.reset(ucasemap_open("", options, &err));
    if (U_FAILURE(err)) throw std::runtime_error("[jinja] cannot open ICU case map");
  }
  return slot.get();
}

enum class Mapping { Upper, Lower, Title };

// If ICU fails for a reason other than lack of room, the input comes back unchanged; a map that
// cannot be opened throws from caseMap instead.
std::string mapCase(std::string_view s, Mapping mode) {
  if (s.empty()) return {};
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && mode != Mapping::Title) {
    std::string out(s);
    for (char& c : out) {
      if (mode == Mapping::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (mode == Mapping::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  // Case mapping can lengthen text (U+00DF becomes "SS" in upper case), so the first guess leaves
  // threefold room.
  std::string out(s.size() * 3 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* map = caseMap(mode == Mapping::Title);
    int32_t n = 0;
    auto cap = static_cast<int32_t>(out.size());
    auto len = static_cast<int32_t>(s.size());
    if (mode == Mapping::Upper) n = ucasemap_utf8ToUpper(map, out.data(), cap, s.data(), len, &err);
    else if (mode == Mapping::Lower) n = ucasemap_utf8ToLower(map, out.data(), cap, s.data(), len, &err);
    else n = ucasemap_utf8ToTitle(map, out.data(), cap, s.data(), len, &err);
    // On overflow n holds the length ICU needs, so the second attempt gets a buffer that fits.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

}  // namespace

std::string upper(std::string_view s) { return mapCase(s, Mapping::Upper); }
std::string lower(std::string_view s) { return mapCase(s, Mapping::Lower); }

std::string titleChar(char32_t cp) {
  std::string one;
  appendUtf8(one, cp);
  if (cp < 0x80) {
    if (cp >= 'a' && cp <= 'z') one[0] = static_cast<char>(cp - 32);
    return one;
  }
  return mapCase(one, Mapping::Title);
}

bool isCased(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED); }
bool isAlpha(char32_t cp) {
  auto t = u_charType(static_cast<UChar32>(cp));
  return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER || t == U_MODIFIER_LETTER ||
         t == U_OTHER_LETTER;
}
bool isDigit(char32_t cp) {
  auto t = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}
// Wider than isAlpha and isDigit together: one half (U+00BD) has a numeric type and passes here,
// though both of those refuse it.
bool isAlnum(char32_t cp) {
  return isAlpha(cp) || u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isUpperCp(char32_t cp) { return u_isUUppercase(static_cast<UChar32>(cp)); }
bool isLowerCp(char32_t cp) { return u_isULowercase(static_cast<UChar32>(cp)); }
bool isWordChar(char32_t cp) { return cp == '_' || isAlnum(cp); }

// A letter is raised or lowered by whether the code point before it was cased, so an apostrophe
// starts a new word: "it's" gives "It'S".
std::string pyTitle(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool prevCased = false;
  for (char32_t cp : decode(s)) {
    if (cp < 0x80) {  // the common case, without a case map
      char c = static_cast<char>(cp);
      bool upperCase = c >= 'A' && c <= 'Z', lowerCase = c >= 'a' && c <= 'z';
      if (prevCased && upperCase) c = static_cast<char>(c + 32);
      if (!prevCased && lowerCase) c = static_cast<char>(c - 32);
      out += c;
      prevCased = upperCase || lowerCase;
      continue;
    }
    std::string one;
    appendUtf8(one, cp);
    out += prevCased ? lower(one) : titleChar(cp);
    prevCased = isCased(cp);
  }
  return out;
}

// The first code point goes through the title mapping, not upper, so U+00DF at the front gives
// "Ss" rather than "SS".
std::string capitalize(std::string_view s) {
  auto cps = decode(s);
  if (cps.empty()) return {};
  return titleChar(cps[0]) + lower(encode(cps, 1, cps.size()));
}

// With `chars` the set is matched by code point; a non-null but empty set drops nothing, while
// null selects whitespace.
std::string strip(std::string_view s, bool left, bool right, const std::string* chars) {
  std::vector<char32_t> set;
  if (chars) set = decode(*chars);
  auto drop = [&](char32_t cp) {
    return chars ? std::find(set.begin(), set.end(), cp) != set.end() : isSpace(cp);
  };
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII: a slice of the bytes.
    std::size_t b = 0, e = s.size();
    if (left) while (b < e && drop(static_cast<unsigned char>(s[b]))) ++b;
    if (right) while (e > b && drop(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
  }
  {
    // One pass over the bytes: what is kept is a slice of them, unless the text
    // holds invalid UTF-8, which decoding turns into U+FFFD, or overlong forms,
    // which encoding shortens.
    std::size_t first = std::string_view::npos, last = 0, i = 0;
    bool invalid = false;
    char32_t cp;
    while (i < s.size()) {
      const std::size_t len = decodeAt(s, i, cp);
      const std::size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      // A real U+FFFD takes three bytes, so a length of one marks a broken byte. A length other
      // than the shortest marks an overlong form.
      if ((cp == 0xFFFD && len == 1) || len != shortest) invalid = true;
      if (!drop(cp)) {
        if (first == std::string_view::npos) first = i;
        last = i + len;
      }
      i += len;
    }
    if (!invalid) {
      // Nothing was kept: stripping from either side empties the text, stripping from neither
      // returns it as it was.
      if (first == std::string_view::npos) return left || right ? std::string() : std::string(s);
      const std::size_t b = left ? first : 0, e = right ? last : s.size();
      return std::string(s.substr(b, e - b));
    }
  }
  auto cps = decode(s);
  std::size_t b = 0, e = cps.size();
  if (left) while (b < e && drop(cps[b])) ++b;
  if (right) while (e > b && drop(cps[e - 1])) --e;
  return encode(cps, b, e);
}

namespace {

// Below this needle length the library's search is fast enough at any text length.
constexpr std::size_t kShortNeedle = 16;

// Knuth-Morris-Pratt: the first match of needle[0, m) in text[first, last),
// or last; linear in m + (last - first).
template <typename Char, typename Text, typename Needle>
std::ptrdiff_t searchLinear(const Text& text, std::ptrdiff_t first, std::ptrdiff_t last, const Needle& needle,
                            std::ptrdiff_t m) {
  // An empty needle matches at once; needle[0] must not be read below.
  if (m == 0) return first;
  // border[i] is the length of the longest proper prefix of needle[0..i] that is also its suffix:
  // for "aab" it is 0, 1, 0. After a mismatch the search falls back to that prefix and does not
  // step back in the text.
  std::vector<std::ptrdiff_t> border(static_cast<std::size_t>(m), 0);
  for (std::ptrdiff_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  // k counts the needle items matched so far. For "aab" in "aaab", at i = 2 k drops from 2 to
  // border[1] = 1 and grows to 2 again; at i = 3 it reaches 3, and the match starts at 3 - 3 + 1 =
  // 1.
  for (std::ptrdiff_t i = first, k = 0; i < last; ++i) {
    while (k > 0 && text[i] != needle[k]) k = border[k - 1];
    if (text[i] == needle[k]) ++k;
    if (k == m) return i - m + 1;
  }
  return last;
}

}  // namespace

std::size_t find(std::string_view s, std::string_view needle, std::size_t from) {
  if (from > s.size()) return std::string_view::npos;
  if (needle.size() < kShortNeedle) return s.find(needle, from);
#ifdef __GLIBC__
  // glibc's memmem is linear in the text (Two-Way for long needles), and much
  // faster than a loop of ours in the instrumented build.
  const void* hit = ::memmem(s.data() + from, s.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : std::string_view::npos;
#else
  const auto n = static_cast<std::ptrdiff_t>(s.size());
  const auto at = searchLinear<char>(s, static_cast<std::ptrdiff_t>(from), n, needle,
                                     static_cast<std::ptrdiff_t>(needle.size()));
  return at == n ? std::string_view::npos : static_cast<std::size_t>(at);
#endif
}

// `end` bounds where the match ends, while std::string_view::rfind bounds where it starts, hence
// the subtraction below; the size check keeps that from wrapping.
std::size_t rfind(std::string_view s, std::string_view needle, std::size_t end) {
  end = std::min(end, s.size());
  if (end < needle.size()) return std::string_view::npos;
  if (needle.size() < kShortNeedle) return s.rfind(needle, end - needle.size());
  // The first match of the reversed needle in the reversed text.
  struct Reversed {
    std::string_view v;
    std::ptrdiff_t top;
    char operator[](std::ptrdiff_t i) const { return v[static_cast<std::size_t>(top - i)]; }
  };
  const auto n = static_cast<std::ptrdiff_t>(end), m = static_cast<std::ptrdiff_t>(needle.size());
  const Reversed text{s, n - 1}, pattern{needle, m - 1};
  const auto at = searchLinear<char>(text, 0, n, pattern, m);
  // A match at reversed index `at` covers at to at + m - 1, so it starts at n - at - m in s: with
  // n = 20, m = 16 and at = 1, at 3.
  return at == n ? std::string_view::npos : static_cast<std::size_t>(n - at - m);
}

// Needs 0 <= begin and end <= s.size(). An empty needle is found at begin, also when begin equals
// end, hence the m > 0 test.
std::int64_t find(const std::vector<char32_t>& s, const std::vector<char32_t>& needle, std::int64_t begin,
                  std::int64_t end) {
  const auto m = static_cast<std::int64_t>(needle.size());
  if (end - begin < m) return -1;
  const auto at = searchLinear<char32_t>(s, begin, end, needle, m);
  return at == end && m > 0 ? -1 : at;
}

std::int64_t rfind(const std::vector<char32_t>& s, const std::vector<char32_t>& needle, std::int64_t begin,
                   std::int64_t end) {
  const auto m = static_cast<std::int64_t>(needle.size());
  if (end - begin < m) return -1;
  // The first match of the reversed needle in the reversed range.
  struct Reversed {
    const std::vector<char32_t>& v;
    std::int64_t top;
    char32_t operator[](std::int64_t i) const { return v[static_cast<std::size_t>(top - i)]; }
  };
  // A reversed index and the real one add up to end - 1 + begin, so both run over [begin, end):
  // with 2 and 7, index 2 reads item 6 and index 6 reads item 2.
  const Reversed text{s, end - 1 + begin}, pattern{needle, m - 1};
  const auto at = searchLinear<char32_t>(text, begin, end, pattern, m);
  if (at == end) return m > 0 ? -1 : end;
  // Reversed index `at` starts the match; in `s` it ends at end - 1 + begin - at.
  return end - 1 + begin - at - (m - 1);
}

// With a separator the result has at least one part, and empty parts are kept; without one, blank
// text gives no parts. An empty separator throws, as it would match without moving on.
std::vector<std::string> split(std::string_view s, const std::string* sep, std::int64_t maxsplit, bool fromRight,
                               std::size_t maxParts) {
  std::vector<std::string> parts;
  if (sep) {
    if (sep->empty()) throw std::invalid_argument("empty separator");
    if (!fromRight) {
      std::size_t pos = 0;
      // Each split adds one part, so parts.size() doubles as the number of splits made: "a,b,c"
      // with maxsplit 1 gives "a" and "b,c".
      while ((maxsplit < 0 || static_cast<std::int64_t>(parts.size()) < maxsplit) && parts.size() <= maxParts) {
        auto at = find(s, *sep, pos);
        if (at == std::string_view::npos) break;
        parts.emplace_back(s.substr(pos, at - pos));
        pos = at + sep->size();
      }
      parts.emplace_back(s.substr(pos));
    } else {
      std::size_t end = s.size();
      // Works back from the end, so maxsplit 1 turns "a,b,c" into "a,b" and "c". Parts come out
      // last first and are reversed afterwards.
      while ((maxsplit < 0 || static_cast<std::int64_t>(parts.size()) < maxsplit) && parts.size() <= maxParts) {
        auto at = rfind(s, *sep, end);
        if (at == std::string_view::npos) break;
        parts.emplace_back(s.substr(at + sep->size(), end - at - sep->size()));
        end = at;
      }
      parts.emplace_back(s.substr(0, end));
      std::reverse(parts.begin(), parts.end());
    }
    return parts;
  }
  auto cps = decode(s);
  std::size_t n = cps.size();
  if (!fromRight) {
    std::size_t k = 0;
    while (parts.size() <= maxParts) {
      while (k < n && isSpace(cps[k])) ++k;
      if (k >= n) break;
      if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) >= maxsplit) {
        std::size_t e = n;
        while (e > k && isSpace(cps[e - 1])) --e;
        parts.push_back(encode(cps, k, e));
        break;
      }
      std::size_t b = k;
      while (k < n && !isSpace(cps[k])) ++k;
      parts.push_back(encode(cps, b, k));
    }
  } else {
    std::size_t k = n;
    while (parts.size() <= maxParts) {
      while (k > 0 && isSpace(cps[k - 1])) --k;
      if (k == 0) break;
      if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) >= maxsplit) {
        std::size_t b = 0;
        while (b < k && isSpace(cps[b])) ++b;
        parts.push_back(encode(cps, b, k));
        break;
      }
      std::size_t e = k;
      while (k > 0 && !isSpace(cps[k - 1])) --k;
      parts.push_back(encode(cps, k, e));
    }
    std::reverse(parts.begin(), parts.end());
  }
  return parts;
}

// Throws std::length_error once the result passes `limit`; a negative count sets no bound on the
// replacements. Matches do not overlap, and inserted text is not searched again.
std::string replace(std::string_view s, std::string_view from, std::string_view to, std::int64_t count,
                    std::size_t limit) {
  std::string out;
  auto check = [&] {
    if (out.size() > limit) throw std::length_error("text grows beyond the output limit");
  };
  if (from.empty()) {
    auto cps = decode(s);
    std::int64_t done = 0;
    // An empty `from` matches before each code point and at the end, hence k <= cps.size(): "ab"
    // with "-" gives "-a-b-", and with count 2 "-a-b".
    for (std::size_t k = 0; k <= cps.size(); ++k) {
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      if (k < cps.size()) appendUtf8(out, cps[k]);
      check();
    }
    return out;
  }
  std::size_t pos = 0;
  std::int64_t done = 0;
  while (count < 0 || done < count) {
    auto at = find(s, from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    // Checked per match, so many small matches with a long `to` stop near the limit instead of
    // filling memory first.
    check();
    pos = at + from.size();
    ++done;
  }
  out.append(s.substr(pos));
  check();
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends, std::size_t maxParts) {
  // Over the bytes, so that a text of many lines is read only as far as the
  // limit; each line as decoding and encoding give it (U+FFFD for invalid bytes).
  auto line = [](std::string_view piece) {
    if (std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return std::string(piece);
    auto cps = decode(piece);
    return encode(cps, 0, cps.size());
  };
  std::vector<std::string> lines;
  std::size_t b = 0, k = 0, n = s.size();
  while (k < n && lines.size() <= maxParts) {
    char32_t c;
    const std::size_t len = decodeAt(s, k, c);
    bool br = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
              c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!br) {
      k += len;
      continue;
    }
    std::size_t e = k + len;
    char32_t next;
    // "\r\n" is one break, not two, so e moves past both bytes.
    if (c == '\r' && e < n) {
      const std::size_t nextLen = decodeAt(s, e, next);
      if (next == '\n') e += nextLen;
    }
    lines.push_back(line(s.substr(b, (keepends ? e : k) - b)));
    b = k = e;
  }
  // Text after the last break forms a line, but a text that ends in a break gets no empty line
  // after it: "a\n" gives one line.
  if (b < n && lines.size() <= maxParts) lines.push_back(line(s.substr(b)));
  return lines;
}

}  // namespace velto::jinja::text

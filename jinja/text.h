#pragma once
// UTF-8 text helpers with Python's str semantics: code points, Unicode case
// mapping (ICU, full mappings) and Python's notion of whitespace.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::jinja::text {

// Decodes UTF-8 into code points; invalid bytes map to U+FFFD.
std::vector<char32_t> decode(std::string_view s);
// The code point that starts at byte i < s.size(), as decode() reads it;
// returns the number of bytes it takes.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp);
// The byte where the code point that ends at byte `end` > 0 starts, as decode()
// reads the text; `end` is where a code point starts, or s.size().
std::size_t startBefore(std::string_view s, std::size_t end);
void appendUtf8(std::string& out, char32_t cp);
std::string encode(const std::vector<char32_t>& cps, std::size_t begin, std::size_t end);
// Number of code points.
std::size_t length(std::string_view s);

bool isSpace(char32_t cp);  // Python str.isspace for one code point
bool isPrintable(char32_t cp);

std::string upper(std::string_view s);
std::string lower(std::string_view s);
// Full titlecase mapping of one code point (e.g. U+00DF gives "Ss").
std::string titleChar(char32_t cp);
// Python str.title().
std::string pyTitle(std::string_view s);
// Python str.capitalize().
std::string capitalize(std::string_view s);

bool isAlpha(char32_t cp);
bool isDigit(char32_t cp);
bool isAlnum(char32_t cp);
bool isUpperCp(char32_t cp);
bool isLowerCp(char32_t cp);
bool isCased(char32_t cp);
bool isWordChar(char32_t cp);  // regex \w

// Python str.strip/lstrip/rstrip; chars empty and useChars false means whitespace.
std::string strip(std::string_view s, bool left, bool right, const std::string* chars);
// The first occurrence of `needle` in `s` at or after `from`, or npos; linear in
// the length of `s` (a long needle on a long text would otherwise cost their
// product, as std::string::find does).
std::size_t find(std::string_view s, std::string_view needle, std::size_t from = 0);
// The last occurrence of `needle` that ends at or before `end`, or npos; linear too.
std::size_t rfind(std::string_view s, std::string_view needle, std::size_t end = std::string_view::npos);
// The same over code points; returns an index of `s`, or -1.
std::int64_t find(const std::vector<char32_t>& s, const std::vector<char32_t>& needle, std::int64_t begin, std::int64_t end);
std::int64_t rfind(const std::vector<char32_t>& s, const std::vector<char32_t>& needle, std::int64_t begin, std::int64_t end);

// Python str.split / rsplit; sep null splits on runs of whitespace. Stops
// after `maxParts` + 1 parts, which the caller counts against its limit.
std::vector<std::string> split(std::string_view s, const std::string* sep, std::int64_t maxsplit, bool fromRight,
                               std::size_t maxParts = SIZE_MAX);
std::string replace(std::string_view s, std::string_view from, std::string_view to, std::int64_t count,
                    std::size_t limit);
std::vector<std::string> splitlines(std::string_view s, bool keepends, std::size_t maxParts = SIZE_MAX);

}  // namespace velto::jinja::text

#pragma once
// UTF-8 and Unicode helpers shared by the tokenizer's components. Character
// classes follow the definitions the reference tokenizers use (Unicode's
// White_Space, Alphabetic and general categories).

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::tokenizer::unicode {

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next(std::string_view text, std::size_t& pos);

// Byte length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t sequenceLength(unsigned char lead);

// Appends the UTF-8 form of `c`.
void append(std::string& out, char32_t c);

// Whether `text` is well-formed UTF-8.
bool isValid(std::string_view text);

// Converts bytes to valid UTF-8, replacing every maximal ill-formed
// subsequence with one U+FFFD (the usual "lossy" conversion).
std::string lossy(std::string_view bytes);

bool isWhitespace(char32_t c);
bool isAlphabetic(char32_t c);
bool isNumeric(char32_t c);  // general categories Nd, Nl, No
bool isAlphanumeric(char32_t c);
// Alphabetic, marks, decimal digits, connector punctuation and joiners.
bool isWordChar(char32_t c);
bool isPunctuation(char32_t c);  // general category P*
bool isAsciiPunctuation(char32_t c);
bool isMark(char32_t c);     // general category M*
bool isNonSpacingMark(char32_t c);  // general category Mn
bool isControl(char32_t c);  // general categories Cc, Cf, Cn, Co, Cs

// Full lowercase mapping applied one character at a time (no context rules).
std::string lowercase(std::string_view text);

enum class NormalForm { nfc, nfd, nfkc, nfkd };

// Unicode normalisation of valid UTF-8.
std::string normalize(std::string_view text, NormalForm form);

}  // namespace velto::tokenizer::unicode

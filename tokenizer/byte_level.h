#pragma once
// The byte-level alphabet: every byte has a printable character standing for
// it (printable Latin-1 bytes stand for themselves, the rest for U+0100 on).

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::tokenizer::byte_level {

// The UTF-8 text of the character standing for `byte`.
const std::string& charOf(std::uint8_t byte);

// The byte a character stands for, or -1 when it stands for none.
int byteOf(char32_t c);

// Maps every byte of `text` to its character.
std::string encode(std::string_view text);

}  // namespace velto::tokenizer::byte_level

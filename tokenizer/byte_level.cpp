#include "tokenizer/byte_level.h"

#include <array>

#include "tokenizer/unicode.h"

namespace velto::tokenizer::byte_level {

namespace {

struct Tables {
  std::array<std::string, 256> chars;
  std::array<int, 512> bytes;
  Tables() {
    bytes.fill(-1);
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) ||
                             (b >= 0xAE && b <= 0xFF);
      // Bytes without a printable form are numbered in order from 256: 0x00 becomes U+0100 and the
      // space, the 33rd of them, U+0120.
      const char32_t c = printable ? static_cast<char32_t>(b)
                                   : static_cast<char32_t>(256 + extra++);
      unicode::append(chars[b], c);
      bytes[c] = b;
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const std::string& charOf(std::uint8_t byte) { return tables().chars[byte]; }

// The bound keeps larger code points from indexing past the table.
int byteOf(char32_t c) { return c < 512 ? tables().bytes[c] : -1; }

std::string encode(std::string_view text) {
  const auto& t = tables();
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) out += t.chars[static_cast<std::uint8_t>(ch)];
  return out;
}

}  // namespace velto::tokenizer::byte_level

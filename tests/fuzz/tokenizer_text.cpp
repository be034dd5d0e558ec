// One realistic tokenizer, loaded once per process from
// tests/fuzz/fixtures/qwen-like (a small byte-level BPE with the Qwen/GPT-4
// split pattern, NFC, a bos post-processor and added tokens with lstrip,
// rstrip, single_word and normalized set), on fuzzed text: invalid UTF-8,
// long inputs, added tokens at odd boundaries. Encoding never throws here, its
// ids all name tokens, and ASCII text decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace {

using velto::tokenizer::TokenId;
using velto::tokenizer::Tokenizer;

const Tokenizer& tokenizer() {
  static const std::shared_ptr<Tokenizer> loaded =
      Tokenizer::fromDirectory(VELTO_SOURCE_DIR "/tests/fuzz/fixtures/qwen-like");
  return *loaded;
}

bool ascii(const std::string& text) {
  for (const unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Tokenizer& tok = tokenizer();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t vocabulary = tok.vocabularySize();
  for (const bool special : {false, true}) {
    const std::vector<TokenId> ids = tok.encode(text, special);
    for (const TokenId id : ids)
      if (id < 0 || static_cast<std::size_t>(id) >= vocabulary || !tok.idToToken(id))
        std::abort();  // an id that names no token
    const std::string decoded = tok.decode(ids, false);
    // Byte-level BPE loses nothing of ASCII text, save the whitespace that
    // <tool_call> (lstrip, rstrip) takes in.
    if (!special && ascii(text) && text.find("<tool_call>") == std::string::npos &&
        decoded != text)
      std::abort();
    (void)tok.decode(ids, true);
  }
  // Ids taken straight from the input: out-of-range ones decode to nothing.
  std::vector<TokenId> raw;
  for (std::size_t i = 0; i + 2 <= size && raw.size() < 256; i += 2)
    raw.push_back(static_cast<TokenId>(static_cast<std::int16_t>(data[i] | (data[i + 1] << 8))));
  (void)tok.decode(raw, false);
  (void)tok.decode(raw, true);
  return 0;
}

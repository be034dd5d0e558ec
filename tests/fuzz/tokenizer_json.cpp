// tokenizer.json as the loader reads it from a model directory, then the
// loaded tokenizer on fuzzed text and ids. The input is
//   tokenizer.json NUL text NUL ids
// (the ids part: little-endian 32-bit words, sign-extended). Loading either
// succeeds or throws the library's own error (std::invalid_argument or
// std::runtime_error naming what is wrong); an escaping nlohmann exception or
// any other error is a fault. Encoding and decoding of whatever loaded must
// not throw, except for the failures the library documents: an unk_token the
// vocabulary lacks, a regular expression that gives up on the text
// (backtracking over Oniguruma's limit). Unknown ids decode to nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_files.h"
#include "tokenizer/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using velto::tokenizer::TokenId;
using velto::tokenizer::Tokenizer;

const fs::path& directory() {
  static const fs::path dir = [] {
    fs::path made = velto::fuzzing::freshDirectory(velto::fuzzing::processDirectory("tokenizer-json"), "model");
    velto::fuzzing::writeFile(
        made / "tokenizer_config.json",
        R"({"tokenizer_class": "PreTrainedTokenizerFast", "bos_token": "<s>", "eos_token": "</s>"})");
    return made;
  }();
  return dir;
}

std::string_view nextPart(std::string_view& rest) {
  const auto cut = rest.find('\0');
  std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return part;
}

// The failures an encoding or decoding may have: the model needs its
// unk_token and the vocabulary lacks it; a regular expression gives up.
bool documentedError(const std::exception& e) {
  const std::string_view what = e.what();
  return what.find("unknown token") != std::string_view::npos ||
         what.find("] regular expression '") != std::string_view::npos;
}

template <typename Step>
bool attempt(Step step) {
  try {
    step();
    return true;
  } catch (const std::runtime_error& e) {
    if (!documentedError(e)) throw;
  } catch (const std::invalid_argument& e) {
    if (!documentedError(e)) throw;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view json = nextPart(rest);
  const std::string text(nextPart(rest));
  std::vector<TokenId> fuzzedIds;
  for (std::size_t i = 0; i + 4 <= rest.size() && fuzzedIds.size() < 64; i += 4) {
    std::int32_t word;
    std::memcpy(&word, rest.data() + i, 4);
    fuzzedIds.push_back(word);
  }
  fuzzedIds.push_back(-1);
  fuzzedIds.push_back(INT64_MAX);
  fuzzedIds.push_back(INT64_MIN);

  velto::fuzzing::writeFile(directory() / "tokenizer.json", json);
  std::shared_ptr<Tokenizer> tokenizer;
  try {
    tokenizer = Tokenizer::fromDirectory(directory(), (size & 1) != 0);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }

  const auto size0 = tokenizer->vocabularySize();
  fuzzedIds.push_back(static_cast<TokenId>(size0));
  for (const bool special : {false, true}) {
    std::vector<TokenId> ids;
    if (!attempt([&] { ids = tokenizer->encode(text, special); })) continue;
    // The post-processor may add ids that name no token (tolerated without
    // strict); the rest come from the vocabulary and the added tokens.
    for (const TokenId id : special ? std::vector<TokenId>() : ids) {
      if (id < 0 || static_cast<std::size_t>(id) >= size0) std::abort();  // an id outside the vocabulary
      if (!tokenizer->idToToken(id)) std::abort();  // an id without a token text
    }
    attempt([&] { (void)tokenizer->decode(ids, false); });
    attempt([&] { (void)tokenizer->decode(ids, true); });
  }
  attempt([&] { (void)tokenizer->decode(fuzzedIds, false); });
  attempt([&] { (void)tokenizer->decode(fuzzedIds, true); });
  for (const TokenId id : fuzzedIds)
    if (const auto token = tokenizer->idToToken(id)) (void)tokenizer->tokenToId(*token);
  return 0;
}

#pragma once
// What the packing tests of the model families share: chats for the scripted
// tokenizer (one token per byte of "role:content|") and the check that packed
// scores have the bits of one pass per chat.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/scoring.h"
#include "runtime_fixtures.h"

namespace velto::runtime::testing {

// Whether this build runs under AddressSanitizer (the checked build), where
// the slow cases run on the machine's own instruction-set variant only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline model::Chat chat(std::initializer_list<std::pair<const char*, std::string>> messages) {
  model::Chat c;
  for (const auto& [role, content] : messages) c.push_back({{"role", role}, {"content", content}});
  return c;
}

// `length` letters that vary with the position and the seed.
inline std::string text(int length, int seed) {
  std::string s;
  for (int i = 0; i < length; ++i) s += static_cast<char>('a' + (i * 7 + seed * 13 + i / 5) % 26);
  return s;
}

// A shared system prompt, chats that are prefixes of one another, and one
// longer than a pass.
inline std::vector<model::Chat> familyChats() {
  std::vector<model::Chat> chats;
  const std::string system = text(300, 1);
  for (int i = 0; i < 6; ++i)
    chats.push_back(chat({{"system", system}, {"user", text(4 + 5 * i, 10 + i)}}));
  chats.push_back(chat({{"user", "abc"}}));
  chats.push_back(chat({{"user", "abc"}, {"assistant", text(30, 3)}}));
  chats.push_back(chat({{"user", text(1100, 4)}}));
  return chats;
}

inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// On the model thread: the model packs, and the packed scores of `chats` (with
// `adapter` when given) have the per-chat bits and are not all alike. Returns
// them.
inline std::vector<float> expectPackedScoresArePerChat(ModelContext& context,
                                                       const std::vector<model::Chat>& chats,
                                                       const std::optional<fs::path>& adapter = {}) {
  EXPECT_TRUE(context.model->packs());
  auto packed = model::scoreChats(context, chats, adapter);
  auto alone = model::scoreChats(context, chats, adapter, model::ScoringPasses::perChat);
  EXPECT_TRUE(sameBits(packed, alone));
  if (!packed.empty()) {
    EXPECT_NE(*std::min_element(packed.begin(), packed.end()),
              *std::max_element(packed.begin(), packed.end()));
  }
  return packed;
}

// Loads `dir` on `thread` and checks its packed scores of familyChats().
inline void expectFamilyPacks(ModelThread& thread, const fs::path& dir) {
  ScriptedLoader loader;
  auto container = onThread(thread, [&] { return loadModelContainer(dir, loader, thread); });
  auto context = contextOf(*container);
  const auto chats = familyChats();
  onThread(thread, [&] { expectPackedScoresArePerChat(context, chats); });
}

}  // namespace velto::runtime::testing

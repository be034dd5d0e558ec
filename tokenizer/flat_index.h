#pragma once
// Open-addressing hash tables for the model's hot lookups: token text -> id
// over the model's own token list, and (left id, right id) -> merge. Flat
// arrays keep the lookups cache-friendly for large vocabularies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tokenizer {

inline std::uint64_t hashBytes(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull ^ (s.size() * 0x9E3779B97F4A7C15ull);
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t k = 0;
    for (int b = 0; b < 8; ++b) k |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i + b])) << (8 * b);
    h = (h ^ k) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001B3ull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

// Maps texts to ids; the texts live in a list owned by the caller.
class TextIndex {
 public:
  void reserve(std::size_t count) {
    std::size_t size = 16;
    while (size < count * 2) size <<= 1;
    slots_.assign(size, -1);
    mask_ = size - 1;
  }
  // Adds `id` (whose text is texts[id]); an existing text keeps its first id.
  void insert(const std::vector<std::string>& texts, std::int32_t id) {
    if (static_cast<std::size_t>(used_ + 1) * 2 > slots_.size()) grow(texts);
    std::size_t at = hashBytes(texts[id]) & mask_;
    while (slots_[at] >= 0) {
      if (texts[slots_[at]] == texts[id]) {
        slots_[at] = id;  // later entries win, as in a JSON object
        return;
      }
      at = (at + 1) & mask_;
    }
    slots_[at] = id;
    ++used_;
  }
  // The id of `text`, or -1.
  std::int32_t find(const std::vector<std::string>& texts, std::string_view text) const {
    if (slots_.empty()) return -1;
    std::size_t at = hashBytes(text) & mask_;
    while (slots_[at] >= 0) {
      if (texts[slots_[at]] == text) return slots_[at];
      at = (at + 1) & mask_;
    }
    return -1;
  }

 private:
  void grow(const std::vector<std::string>& texts) {
    std::vector<std::int32_t> old = std::move(slots_);
    reserve(old.size() > 8 ? old.size() : 8);
    used_ = 0;
    for (const auto id : old)
      if (id >= 0) insert(texts, id);
  }
  std::vector<std::int32_t> slots_;
  std::size_t mask_ = 0;
  std::int64_t used_ = 0;
};

// Maps (left, right) id pairs to a merge's rank and resulting id.
class PairIndex {
 public:
  struct Entry {
    std::uint64_t key = kEmpty;
    std::uint32_t rank = 0;
    std::int32_t id = -1;
  };
  void reserve(std::size_t count) {
    std::size_t size = 16;
    while (size < count * 2) size <<= 1;
    slots_.assign(size, Entry{});
    mask_ = size - 1;
  }
  // Adds a merge; a pair listed twice takes its later entry, as the reference
  // tokenizers do.
  void insert(std::int32_t left, std::int32_t right, std::uint32_t rank, std::int32_t id) {
    const std::uint64_t key = pack(left, right);
    std::size_t at = mix(key) & mask_;
    while (slots_[at].key != kEmpty) {
      if (slots_[at].key == key) break;
      at = (at + 1) & mask_;
    }
    slots_[at] = {key, rank, id};
  }
  const Entry* find(std::int32_t left, std::int32_t right) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t key = pack(left, right);
    std::size_t at = mix(key) & mask_;
    while (slots_[at].key != kEmpty) {
      if (slots_[at].key == key) return &slots_[at];
      at = (at + 1) & mask_;
    }
    return nullptr;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~0ull;
  static std::uint64_t pack(std::int32_t a, std::int32_t b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
           static_cast<std::uint32_t>(b);
  }
  static std::uint64_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    return k;
  }
  std::vector<Entry> slots_;
  std::size_t mask_ = 0;
};

}  // namespace velto::tokenizer

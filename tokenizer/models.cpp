/*
 * Turns a piece of text into token ids by byte-pair encoding. The constructor fills the id-to-text
 * list, then the text index over it, then the pair index of merges, since each is built with the
 * help of the one before. Encoding a piece tries the cache, then splits the piece into a linked
 * list of symbols and joins neighbours by merge rank until no listed pair is left. The tables stay
 * fixed after construction; only the cache changes, under a shared mutex, so several threads can
 * encode at once.
 */
#include <algorithm>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "tokenizer/components.h"
#include "tokenizer/flat_index.h"
#include "tokenizer/unicode.h"

namespace velto::tokenizer {

namespace {

const std::string kComponent = "model";

// Byte-pair encoding: each piece starts as its characters and adjacent pairs
// are merged in the order of the merge list.
class Bpe : public Model {
 public:
  Bpe(const nlohmann::json& node, const BuildOptions& options) {
    const std::string c = kComponent + " BPE";
    // Inference never drops merges; a dropout rate is ignored unless strict.
    if (node.contains("dropout") && !node["dropout"].is_null() && options.strict)
      throw std::invalid_argument("[" + c + "] dropout must be null, got " +
                                  node["dropout"].dump());
    prefix_ = field::string(node, "continuing_subword_prefix", c, "");
    suffix_ = field::string(node, "end_of_word_suffix", c, "");
    fuseUnk_ = field::boolean(node, "fuse_unk", c, false);
    byteFallback_ = field::boolean(node, "byte_fallback", c, false);
    ignoreMerges_ = field::boolean(node, "ignore_merges", c, false);

    ModelTables own;
    // Pre-read tables are used when they hold a vocabulary, and then neither vocab nor merges is
    // read from the JSON. They are consumed: the texts are moved out and both lists cleared, so
    // the same tables can't build a second model.
    ModelTables& tables = options.tables && options.tables->haveVocab ? *options.tables : own;
    if (&tables == &own) tablesFromJson(node, own);
    if (!tables.haveVocab)
      throw std::invalid_argument("[" + c + "] \"vocab\" must be an object of token: id");
    std::int64_t largest = -1;
    for (const auto& [token, id] : tables.vocab) {
      // The token list is sized by the largest id, so this bound keeps one huge id from forcing a
      // huge allocation.
      if (id < 0 || id >= kMaxId)
        throw std::invalid_argument("[" + c + "] id of token '" + token +
                                    "' must be an integer from 0 to " + std::to_string(kMaxId - 1) +
                                    ", got " + std::to_string(id));
      largest = std::max(largest, id);
    }
    tokens_.resize(static_cast<std::size_t>(largest + 1));
    present_.resize(tokens_.size());
    vocab_.reserve(tables.vocab.size());
    for (auto& [token, id] : tables.vocab) {
      tokens_[id] = std::move(token);
      // Ids may have gaps and repeats: ids 0, 1 and 5 give six slots but three entries, and a
      // repeated id is counted once and keeps its last text.
      entries_ += present_[id] ? 0 : 1;
      present_[id] = true;
      // The index hashes tokens_[id], so the text has to be stored first.
      vocab_.insert(tokens_, static_cast<std::int32_t>(id));
    }
    tables.vocab.clear();

    unkName_ = field::string(node, "unk_token", c, "");
    if (!unkName_.empty()) {
      // A name the vocabulary lacks fails only the encodings that need it,
      // as in the reference.
      const auto found = vocab_.find(tokens_, unkName_);
      if (found >= 0) unk_ = found;
    }
    if (byteFallback_) {
      static const char* hex = "0123456789ABCDEF";
      for (int b = 0; b < 256; ++b) {
        // Byte 10 gives the digits 0 and A, so its name is 0x0A in angle brackets. A byte without
        // such a token is stored as -1.
        const std::string name = std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">";
        byteIds_[b] = vocab_.find(tokens_, name);
      }
    }
    readMerges(tables, options);
    tables.merges.clear();
  }

  void tokenize(const std::string& piece, std::vector<TokenId>& out) const override {
    if (piece.empty()) return;
    // Merging is skipped only for a piece that is a token as a whole; other pieces are still
    // merged below.
    if (ignoreMerges_) {
      const auto found = vocab_.find(tokens_, piece);
      if (found >= 0) {
        out.push_back(found);
        return;
      }
    }
    {
      std::shared_lock lock(cacheMutex_);
      const auto found = cache_.find(piece);
      if (found != cache_.end()) {
        out.insert(out.end(), found->second.begin(), found->second.end());
        return;
      }
    }
    // Merging runs with no lock held, so two threads may work out the same piece at once; emplace
    // then keeps the first result, and both are equal.
    std::vector<TokenId> ids = merge(piece);
    out.insert(out.end(), ids.begin(), ids.end());
    if (piece.size() > kCacheableLength) return;
    std::unique_lock lock(cacheMutex_);
    // A full cache takes no new words and evicts none.
    if (cache_.size() < kCacheCapacity) cache_.emplace(piece, std::move(ids));
  }

  std::optional<TokenId> tokenToId(const std::string& token) const override {
    const auto found = vocab_.find(tokens_, token);
    if (found < 0) return std::nullopt;
    return found;
  }

  const std::string* idToToken(TokenId id) const override {
    if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size() || !present_[id])
      return nullptr;
    return &tokens_[id];
  }

  // Counts the gaps between ids too, unlike entryCount.
  std::size_t size() const override { return tokens_.size(); }
  std::size_t entryCount() const override { return entries_; }

 private:
  // The cache holds at most this many words, each of at most this many bytes,
  // so its memory stays bounded whatever the input.
  static constexpr std::size_t kCacheCapacity = 10000;
  static constexpr std::size_t kCacheableLength = 256;
  static constexpr std::int64_t kMaxId = 1 << 26;

  // Converts the JSON form of vocab and merges (when not pre-read).
  static void tablesFromJson(const nlohmann::json& node, ModelTables& tables) {
    const std::string c = kComponent + " BPE";
    const auto vocab = node.find("vocab");
    if (vocab != node.end() && vocab->is_object()) {
      tables.haveVocab = true;
      for (auto it = vocab->begin(); it != vocab->end(); ++it) {
        if (!it.value().is_number_integer())
          throw std::invalid_argument("[" + c + "] id of token '" + it.key() +
                                      "' must be an integer, got " + it.value().dump());
        tables.vocab.emplace_back(it.key(), it.value().get<std::int64_t>());
      }
    }
    const auto merges = node.find("merges");
    if (merges == node.end() || merges->is_null()) return;
    if (!merges->is_array()) throw std::invalid_argument("[" + c + "] \"merges\" must be a list");
    tables.haveMerges = true;
    for (const auto& entry : *merges) {
      if (entry.is_string()) {
        tables.merges.push_back(splitMerge(entry.get<std::string>(), c));
      } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() &&
                 entry[1].is_string()) {
        tables.merges.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
      } else {
        throw std::invalid_argument("[" + c + "] merge must be \"a b\" or [a, b], got " +
                                    entry.dump());
      }
    }
  }

  void readMerges(const ModelTables& tables, const BuildOptions& options) {
    const std::string c = kComponent + " BPE";
    merges_.reserve(tables.merges.size());
    std::string joined;
    std::uint32_t rank = 0;
    for (const auto& [left, right] : tables.merges) {
      const auto a = vocab_.find(tokens_, left), b = vocab_.find(tokens_, right);
      // The right part loses its continuation prefix before joining: with prefix ## the pair a,
      // ##b makes ab, and ##a, ##b makes ##ab.
      joined = left;
      joined.append(right, right.compare(0, prefix_.size(), prefix_) == 0 ? prefix_.size() : 0);
      const auto target = vocab_.find(tokens_, joined);
      if (a < 0 || b < 0 || target < 0) {
        if (options.strict)
          throw std::invalid_argument("[" + c + "] merge '" + left + " " + right +
                                      "' names a token outside the vocabulary");
        // A skipped merge still uses up its rank, so ranks stay equal to positions in the merge
        // list.
        ++rank;
        continue;
      }
      merges_.insert(a, b, rank++, target);
    }
  }

  // A node of a doubly linked list laid over a vector: prev and next are indexes, -1 at the ends.
  // A merge keeps the left node and marks the right one dead, so nothing moves and indexes stay
  // valid.
  struct Symbol {
    std::int32_t id;
    int prev, next;
    bool alive;
  };

  // Splits a word into its characters (or byte tokens, or unknown tokens).
  std::vector<Symbol> symbols(const std::string& word) const {
    std::vector<Symbol> out;
    out.reserve(word.size());
    std::int32_t pendingUnk = -1;  // an unknown token not yet added
    const auto add = [&](std::int32_t id) {
      out.push_back({id, static_cast<int>(out.size()) - 1, -1, true});
    };
    std::size_t pos = 0;
    std::string unit;
    while (pos < word.size()) {
      const std::size_t start = pos;
      unicode::next(word, pos);
      unit.clear();
      // Affixes are part of the text looked up: with prefix ## and suffix @, the word ab looks up
      // a and ##b@.
      if (start > 0) unit += prefix_;
      unit.append(word, start, pos - start);
      if (pos == word.size()) unit += suffix_;
      const auto found = vocab_.find(tokens_, unit);
      if (found >= 0) {
        // A held-back unknown token goes in first, which keeps the ids in text order.
        if (pendingUnk >= 0) add(pendingUnk), pendingUnk = -1;
        add(found);
        continue;
      }
      // Byte tokens are used only if every byte of the character has one; otherwise the whole
      // character counts as unknown.
      if (byteFallback_) {
        bool all = true;
        for (std::size_t i = start; i < pos; ++i)
          all = all && byteIds_[static_cast<unsigned char>(word[i])] >= 0;
        if (all) {
          if (pendingUnk >= 0) add(pendingUnk), pendingUnk = -1;
          for (std::size_t i = start; i < pos; ++i)
            add(byteIds_[static_cast<unsigned char>(word[i])]);
          continue;
        }
      }
      if (!unkName_.empty() && !unk_)
        throw std::invalid_argument("[" + kComponent + " BPE] the text needs the unknown token '" +
                                    unkName_ + "', which is not in the vocabulary");
      // With no unknown token configured at all, the character is dropped without an error.
      if (unk_) {
        // The unknown token is held back so that a run can fuse: three unknown characters in a row
        // give one token with fuse_unk and three without.
        if (pendingUnk >= 0 && !fuseUnk_) add(pendingUnk);
        pendingUnk = *unk_;
      }
    }
    if (pendingUnk >= 0) add(pendingUnk);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i].next = static_cast<int>(i + 1);
    return out;
  }

  std::vector<TokenId> merge(const std::string& word) const {
    std::vector<Symbol> syms = symbols(word);
    struct Candidate {
      std::uint32_t rank;
      int pos;
      std::int32_t id;
      bool operator>(const Candidate& o) const {
        // Lowest rank comes first, then the leftmost position; std::greater makes the queue a
        // min-heap.
        return rank != o.rank ? rank > o.rank : pos > o.pos;
      }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    const auto consider = [&](int left) {
      const int right = syms[left].next;
      if (right < 0) return;
      if (const auto* found = merges_.find(syms[left].id, syms[right].id))
        queue.push({found->rank, left, found->id});
    };
    for (std::size_t i = 0; i + 1 < syms.size(); ++i) consider(static_cast<int>(i));
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& left = syms[top.pos];
      // Queued candidates aren't removed when a neighbour merges, so each is checked again. Take
      // abc with merges b c (rank 0) and a b (rank 1): b and c join first, and the candidate for a
      // b is still queued at position 0. But a is now followed by bc, a pair that has no entry or
      // gives another id, so the candidate is dropped.
      if (!left.alive || left.next < 0) continue;
      const auto* found = merges_.find(left.id, syms[left.next].id);
      if (!found || found->id != top.id) continue;
      Symbol& right = syms[left.next];
      left.id = top.id;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) syms[right.next].prev = top.pos;
      // The merged symbol forms new pairs on both sides, and only those need queueing.
      if (left.prev >= 0) consider(left.prev);
      consider(top.pos);
    }
    std::vector<TokenId> ids;
    for (const auto& s : syms)
      if (s.alive) ids.push_back(s.id);
    return ids;
  }

  std::vector<std::string> tokens_;  // by id
  std::vector<bool> present_;
  std::size_t entries_ = 0;
  TextIndex vocab_;                  // text -> id over tokens_
  PairIndex merges_;
  std::string prefix_, suffix_;
  std::optional<std::int32_t> unk_;
  std::string unkName_;
  std::int32_t byteIds_[256] = {};
  bool fuseUnk_ = false, byteFallback_ = false, ignoreMerges_ = false;

  mutable std::shared_mutex cacheMutex_;
  mutable std::unordered_map<std::string, std::vector<TokenId>> cache_;
};

}  // namespace

std::pair<std::string, std::string> splitMerge(const std::string& text,
                                               const std::string& component) {
  // Exactly one space is accepted: "a b" splits, while "ab" and "a b c" throw.
  const auto space = text.find(' ');
  if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
    throw std::invalid_argument("[" + component + "] merge '" + text +
                                "' must be two tokens separated by one space");
  return {text.substr(0, space), text.substr(space + 1)};
}

std::unique_ptr<Model> makeModel(const nlohmann::json& node, const BuildOptions& options) {
  if (node.is_null())
    throw std::invalid_argument("[" + kComponent + "] tokenizer.json has no model");
  // Older files leave out the type of a BPE model.
  const std::string type = node.is_object() && !node.contains("type")
                               ? std::string("BPE")
                               : field::type(node, kComponent);
  if (type == "BPE") return std::make_unique<Bpe>(node, options);
  throw std::invalid_argument("[" + kComponent + "] unsupported tokenizer model '" + type +
                              "': only BPE models are supported");
}

}  // namespace velto::tokenizer

/*
 * Reads the added tokens, gives them ids and cuts text at them. The constructor first fills
 * tokens_, then assigns ids in list order, then enters the winning entry for a content into one of
 * two byte tries: raw_ for tokens matched on the input as it stands, normalized_ for those matched
 * after normalisation. Splitting walks a trie and returns stretches that cover the text in order,
 * without gaps. Tries and splits hold pointers into tokens_, so that vector must not change once
 * the tries are filled.
 */
#include "tokenizer/added_vocabulary.h"

#include <stdexcept>

#include "tokenizer/unicode.h"

namespace velto::tokenizer {

namespace {

const std::string kComponent = "added_tokens";

// The last character before `end`, or 0 at the start.
char32_t charBefore(const std::string& text, std::size_t end) {
  if (end == 0) return 0;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte: with "é" as C3 A9 and
  // `end` 2, start goes from 1 to 0.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return unicode::next(text, start);
}


}  // namespace

AddedVocabulary::AddedVocabulary(const nlohmann::json& list, const Normalizer* normalizer,
                                 const Model& model) {
  if (list.is_null()) return;
  if (!list.is_array())
    throw std::invalid_argument("[" + kComponent + "] \"added_tokens\" must be a list");
  tokens_.reserve(list.size());
  for (const auto& entry : list) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer() ||
        entry["id"].get<TokenId>() < 0 || !entry.contains("content") ||
        !entry["content"].is_string())
      throw std::invalid_argument("[" + kComponent +
                                  "] each entry needs an \"id\" >= 0 and a \"content\" text, got " +
                                  entry.dump().substr(0, 80));
    AddedToken token;
    token.content = entry["content"].get<std::string>();
    // Dropped before ids are given out, so an empty entry uses up no id. It also keeps empty
    // patterns away from Matcher::add, which reads pattern[0].
    if (token.content.empty()) continue;
    token.special = field::boolean(entry, "special", kComponent, false);
    token.singleWord = field::boolean(entry, "single_word", kComponent, false);
    token.lstrip = field::boolean(entry, "lstrip", kComponent, false);
    token.rstrip = field::boolean(entry, "rstrip", kComponent, false);
    // Without a "normalized" member, special tokens match raw text and others match normalised
    // text.
    token.normalized = field::boolean(entry, "normalized", kComponent, !token.special);
    token.text = token.content;
    if (token.normalized && normalizer) {
      if (!unicode::isValid(token.text)) token.text = unicode::lossy(token.text);
      normalizer->normalize(token.text);
    }
    tokens_.push_back(std::move(token));
  }
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    AddedToken& token = tokens_[i];
    if (const auto known = model.tokenToId(token.content)) {
      token.id = *known;
    } else if (const auto seen = byContent_.find(token.content); seen != byContent_.end()) {
      token.id = tokens_[seen->second].id;
    } else {
      // New ids start after the model's entries and after the largest added id so far. With 100
      // model entries, a token the model knows as 5 keeps 5 and sets idLimit_ to 6; the next
      // unknown one gets max(6, 100) = 100, the one after it 101.
      token.id = static_cast<TokenId>(std::max(idLimit_, model.entryCount()));
    }
    byId_[token.id] = i;  // a later entry for the same text takes its place
    byContent_[token.content] = i;
    idLimit_ = std::max(idLimit_, static_cast<std::size_t>(token.id) + 1);
  }
  // A later entry with the same content wins, so match each content once.
  for (const auto& [content, index] : byContent_) {
    const AddedToken& token = tokens_[index];
    if (token.content.empty()) continue;
    if (token.normalized) {
      // A normalizer may reduce a token to nothing. Such a token is left out of matching but is
      // still found by id and by content.
      if (!token.text.empty()) normalized_.add(token.text, &token);
    } else {
      raw_.add(token.content, &token);
    }
  }
}

const AddedToken* AddedVocabulary::byId(TokenId id) const {
  const auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : &tokens_[found->second];
}

const AddedToken* AddedVocabulary::byContent(const std::string& content) const {
  const auto found = byContent_.find(content);
  return found == byContent_.end() ? nullptr : &tokens_[found->second];
}

int AddedVocabulary::Matcher::child(int node, unsigned char byte) const {
  for (const auto& [b, next] : nodes_[node].children)
    if (b == byte) return next;
  return -1;
}

// Walks the trie from the root, node 0, adding nodes where the path ends, so patterns with a
// common start share nodes. The pattern must not be empty.
void AddedVocabulary::Matcher::add(const std::string& pattern, const AddedToken* token) {
  int node = 0;
  for (const char ch : pattern) {
    const auto byte = static_cast<unsigned char>(ch);
    int next = child(node, byte);
    if (next < 0) {
      next = static_cast<int>(nodes_.size());
      // This may move the nodes in memory, which is why they are reached by index and no reference
      // is held across it.
      nodes_.emplace_back();
      nodes_[node].children.emplace_back(byte, next);
    }
    node = next;
  }
  nodes_[node].token = token;
  firstBytes_[static_cast<unsigned char>(pattern[0])] = true;
}

std::vector<AddedSplit> AddedVocabulary::Matcher::split(const std::string& text) const {
  std::vector<AddedSplit> out;
  std::size_t plainStart = 0;  // where the current plain stretch begins
  std::size_t at = 0;          // where the search goes on
  while (at < text.size() && nodes_.size() > 1) {
    if (!firstBytes_[static_cast<unsigned char>(text[at])]) {
      ++at;
      continue;
    }
    // The longest token starting here.
    const AddedToken* token = nullptr;
    std::size_t length = 0;
    int node = 0;
    // Goes on past a match to look for a longer one. With "<a>" and "<a>b" as tokens, "<a>bc"
    // first records length 3, then 4, and stops at "c".
    for (std::size_t i = at; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node < 0) break;
      if (nodes_[node].token) {
        token = nodes_[node].token;
        length = i + 1 - at;
      }
    }
    if (!token) {
      ++at;
      continue;
    }
    std::size_t first = at, last = at + length;
    at = last;  // a rejected match still consumes its text for matching
    if (token->singleWord) {
      const bool wordBefore = unicode::isWordChar(charBefore(text, first));
      // unicode::next moves the position it is given, so a copy is used and `last` stays at the
      // end of the match.
      std::size_t pos = last;
      const bool wordAfter = last < text.size() && unicode::isWordChar(unicode::next(text, pos));
      if (wordBefore || wordAfter) continue;
    }
    if (token->lstrip) {
      std::size_t start = first;
      // Stops at plainStart so that whitespace already taken by the previous token is not taken
      // twice. For "hi  <t>" the match begins at 4 and moves back to 2, giving plain 0 to 2 and
      // the token 2 to 7.
      while (start > plainStart) {
        std::size_t before = start - 1;
        while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
        std::size_t pos = before;
        if (!unicode::isWhitespace(unicode::next(text, pos))) break;
        start = before;
      }
      first = start;
    }
    if (token->rstrip) {
      while (last < text.size()) {
        std::size_t pos = last;
        if (!unicode::isWhitespace(unicode::next(text, pos))) break;
        last = pos;
      }
    }
    if (plainStart < first) out.push_back({plainStart, first, nullptr});
    out.push_back({first, last, token});
    plainStart = last;
    at = std::max(at, last);
  }
  // Empty text still gives one stretch, the empty plain one from 0 to 0.
  if (plainStart < text.size() || out.empty()) out.push_back({plainStart, text.size(), nullptr});
  return out;
}

}  // namespace velto::tokenizer

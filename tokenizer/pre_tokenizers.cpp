/*
 * Cuts text into the pieces that later stages work on, using the splitting rule chosen by the
 * node's type in makePreTokenizer. Each pre-tokenizer rewrites a vector of Piece in place, so
 * several can be chained by Sequence. Most rules come down to splitAll: a finder returns sorted
 * byte spans for one piece, and splitPiece turns those spans and the gaps between them into new
 * pieces according to a Behaviour. Whitespace does its own scan instead. Throughout, atStart must
 * survive only on the part that begins at offset 0 of a piece that already had it, since Metaspace
 * relies on it.
 */
#include <functional>
#include <stdexcept>

#include "tokenizer/byte_level.h"
#include "tokenizer/components.h"
#include "tokenizer/regex.h"
#include "tokenizer/unicode.h"

namespace velto::tokenizer {

namespace {

const std::string kComponent = "pre_tokenizer";

// How matched stretches take part in the split.
enum class Behaviour { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

// Names are matched exactly, including case. The component is used just to label the error.
Behaviour parseBehaviour(const std::string& name, const std::string& component) {
  if (name == "Removed") return Behaviour::removed;
  if (name == "Isolated") return Behaviour::isolated;
  if (name == "MergedWithPrevious") return Behaviour::mergedWithPrevious;
  if (name == "MergedWithNext") return Behaviour::mergedWithNext;
  if (name == "Contiguous") return Behaviour::contiguous;
  throw std::invalid_argument("[" + component + "] unknown split behavior '" + name +
                              "', expected Removed, Isolated, MergedWithPrevious, "
                              "MergedWithNext or Contiguous");
}

// A half-open byte range [first, last) of the piece. The match flag already has inversion applied,
// so the merging below need not know about it.
struct Segment {
  std::size_t first, last;
  bool match;
};

// Splits `piece` at `matches` (sorted, non-overlapping) and appends the
// non-empty parts to `out`.
void splitPiece(const Piece& piece, const std::vector<Span>& matches,
                Behaviour behaviour, bool invert, std::vector<Piece>& out) {
  const std::string& text = piece.text;
  std::vector<Segment> segments;
  // n matches have at most n + 1 gaps around them, hence 2n + 1 segments.
  segments.reserve(matches.size() * 2 + 1);
  std::size_t at = 0;
  // Segments cover the text from end to end without overlap. For "a-b" with a match at [1, 2) they
  // are [0, 1), [1, 2) and [2, 3), flagged false, true, false, or the opposite when inverted.
  for (const auto& [first, last] : matches) {
    if (at != first) segments.push_back({at, first, invert});
    segments.push_back({first, last, !invert});
    at = last;
  }
  // With no matches at all, the whole text becomes one segment flagged with invert, so Removed
  // combined with invert drops such a piece entirely.
  if (at != text.size()) segments.push_back({at, text.size(), invert});

  std::vector<Segment> merged;
  merged.reserve(segments.size());
  switch (behaviour) {
    case Behaviour::isolated:
      merged = segments;
      break;
    case Behaviour::removed:
      for (const auto& s : segments)
        if (!s.match) merged.push_back(s);
      break;
    // Just the first match of a run joins the text before it: "a--b" with each '-' a match gives
    // "a-", "-", "b". A match at the very start has nothing to join and stands alone.
    case Behaviour::mergedWithPrevious: {
      bool previousMatch = false;
      for (const auto& s : segments) {
        if (s.match && !previousMatch && !merged.empty()) merged.back().last = s.last;
        else merged.push_back(s);
        previousMatch = s.match;
      }
      break;
    }
    // The mirror image, walked from the end so that the following segment is already in merged:
    // "a--b" gives "a", "-", "-b". The final reverse restores text order.
    case Behaviour::mergedWithNext: {
      bool previousMatch = false;
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->match && !previousMatch && !merged.empty()) merged.back().first = it->first;
        else merged.push_back(*it);
        previousMatch = it->match;
      }
      std::reverse(merged.begin(), merged.end());
      break;
    }
    // Neighbours with the same flag fuse, so "a--b" gives "a", "--", "b". The empty check keeps
    // the initial false from being taken for a real previous segment.
    case Behaviour::contiguous: {
      bool previousMatch = false;
      for (const auto& s : segments) {
        if (s.match == previousMatch && !merged.empty()) merged.back().last = s.last;
        else merged.push_back(s);
        previousMatch = s.match;
      }
      break;
    }
  }
  for (const auto& s : merged) {
    // A regular expression can match the empty string. Such a segment yields no piece, yet it has
    // already cut the text: under Isolated, an empty match at 1 splits "ab" into "a" and "b".
    if (s.first == s.last) continue;
    out.push_back({text.substr(s.first, s.last - s.first), piece.atStart && s.first == 0});
  }
}

// Every character for which `predicate` holds is one match.
std::vector<Span> charMatches(const std::string& text,
                              const std::function<bool(char32_t)>& predicate) {
  std::vector<Span> matches;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next moves pos past one character, so the start must be saved first. Spans count bytes: in
    // "é1" the digit is [2, 3), not [1, 2).
    const std::size_t start = pos;
    if (predicate(unicode::next(text, pos))) matches.emplace_back(start, pos);
  }
  return matches;
}

// Each piece is searched on its own, so a match cannot cross an earlier split and lookaround sees
// the piece's edges as the text's edges. The input is replaced at the end, so it stays as it was
// if find throws.
void splitAll(std::vector<Piece>& pieces,
              const std::function<std::vector<Span>(const std::string&)>& find,
              Behaviour behaviour, bool invert) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (const auto& piece : pieces) splitPiece(piece, find(piece.text), behaviour, invert, out);
  pieces = std::move(out);
}

class Split : public PreTokenizer {
 public:
  // A missing pattern is passed on as null, which the Pattern constructor rejects with an error
  // naming this component.
  explicit Split(const nlohmann::json& node)
      : pattern_(node.value("pattern", nlohmann::json()), kComponent + " Split"),
        behaviour_(parseBehaviour(
            field::string(node, "behavior", kComponent + " Split", "Isolated"),
            kComponent + " Split")),
        invert_(field::boolean(node, "invert", kComponent + " Split", false)) {}
  void preTokenize(std::vector<Piece>& pieces) const override {
    splitAll(pieces, [&](const std::string& t) { return pattern_.findAll(t); },
             behaviour_, invert_);
  }

 private:
  Pattern pattern_;
  Behaviour behaviour_;
  bool invert_;
};

class ByteLevel : public PreTokenizer {
 public:
  explicit ByteLevel(const nlohmann::json& node)
      : addPrefixSpace_(field::boolean(node, "add_prefix_space", kComponent + " ByteLevel", true)) {
    // The lookahead leaves the last space of a run to the word after it: "a  b" splits into "a", "
    // ", " b".
    if (field::boolean(node, "use_regex", kComponent + " ByteLevel", true))
      regex_ = std::make_unique<Regex>(
          "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+",
          kComponent + " ByteLevel");
  }
  // The order matters. The space goes in first so that the expression can attach it to the word,
  // and byte encoding comes last because the expression must see the original characters. "Hi you"
  // is cut into " Hi" and " you" before encoding.
  void preTokenize(std::vector<Piece>& pieces) const override {
    // Applies to each non-empty piece, wherever it stands in the text, so words separated by an
    // earlier step each gain a space.
    if (addPrefixSpace_)
      for (auto& piece : pieces)
        if (!piece.text.empty() && piece.text[0] != ' ') piece.text.insert(0, " ");
    if (regex_)
      splitAll(pieces, [&](const std::string& t) { return regex_->findAll(t); },
               Behaviour::isolated, false);
    for (auto& piece : pieces) piece.text = byte_level::encode(piece.text);
  }

 private:
  bool addPrefixSpace_;
  // Null when use_regex is off; the pieces are then encoded without being split.
  std::unique_ptr<Regex> regex_;
};

class Metaspace : public PreTokenizer {
 public:
  enum class Prepend { always, first, never };
  explicit Metaspace(const nlohmann::json& node) {
    const std::string c = kComponent + " Metaspace";
    replacement_ = field::string(node, "replacement", c, "\xE2\x96\x81");
    // The length implied by the first byte must equal the whole string's length. The default takes
    // three bytes; doubled, it would be six and be refused.
    if (replacement_.empty() ||
        unicode::sequenceLength(static_cast<unsigned char>(replacement_[0])) !=
            replacement_.size())
      throw std::invalid_argument("[" + c + "] \"replacement\" must be one character, got '" +
                                  replacement_ + "'");
    // An explicit prepend_scheme wins; add_prefix_space merely supplies the default when the
    // scheme is absent.
    const std::string scheme = field::string(
        node, "prepend_scheme", c,
        field::boolean(node, "add_prefix_space", c, true) ? "always" : "never");
    if (scheme == "always") prepend_ = Prepend::always;
    else if (scheme == "first") prepend_ = Prepend::first;
    else if (scheme == "never") prepend_ = Prepend::never;
    else
      throw std::invalid_argument("[" + c + "] unknown prepend_scheme '" + scheme +
                                  "', expected always, first or never");
    split_ = field::boolean(node, "split", c, true);
  }
  void preTokenize(std::vector<Piece>& pieces) const override {
    for (auto& piece : pieces) {
      std::string text;
      text.reserve(piece.text.size() + replacement_.size());
      // Going byte by byte is sound in UTF-8, because the byte for a space never occurs inside a
      // multi-byte character.
      for (const char ch : piece.text) {
        if (ch == ' ') text += replacement_;
        else text += ch;
      }
      // Tested after the replacement, so a piece that began with a space already carries the mark
      // and does not get a second one. Empty pieces stay empty.
      const bool startsWith = text.compare(0, replacement_.size(), replacement_) == 0;
      if (!startsWith && !text.empty() && (prepend_ == Prepend::always ||
                          (prepend_ == Prepend::first && piece.atStart)))
        text.insert(0, replacement_);
      piece.text = std::move(text);
    }
    if (split_) {
      // Each mark opens the piece that follows it: with '_' as replacement, "_Hi_you" becomes
      // "_Hi" and "_you", and "__a" becomes "_" and "_a".
      const Pattern pattern(nlohmann::json{{"String", replacement_}}, kComponent);
      splitAll(pieces, [&](const std::string& t) { return pattern.findAll(t); },
               Behaviour::mergedWithNext, false);
    }
  }

 private:
  std::string replacement_;
  Prepend prepend_ = Prepend::always;
  bool split_ = true;
};

// Splits on characters that satisfy a predicate.
class CharSplit : public PreTokenizer {
 public:
  CharSplit(std::function<bool(char32_t)> predicate, Behaviour behaviour)
      : predicate_(std::move(predicate)), behaviour_(behaviour) {}
  void preTokenize(std::vector<Piece>& pieces) const override {
    splitAll(pieces, [&](const std::string& t) { return charMatches(t, predicate_); },
             behaviour_, false);
  }

 private:
  std::function<bool(char32_t)> predicate_;
  Behaviour behaviour_;
};

// Runs of word characters and runs of other non-space characters, as the
// pattern \w+|[^\w\s]+ with Unicode's definition of word characters
// (alphabetic, marks, decimal digits, connector punctuation, joiners).
class Whitespace : public PreTokenizer {
 public:
  void preTokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    for (const auto& piece : pieces) {
      const std::string& text = piece.text;
      std::size_t pos = 0, runStart = 0;
      int runKind = -1;  // 0 word, 1 other, -1 none
      // Reads runStart and runKind by reference, so it must be called before they are updated for
      // the next run. Whitespace runs have kind -1 and are dropped here.
      const auto flush = [&](std::size_t end) {
        if (runKind >= 0 && end > runStart)
          out.push_back({text.substr(runStart, end - runStart), piece.atStart && runStart == 0});
      };
      while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = unicode::next(text, pos);
        // "Hi, you" gives "Hi" at [0, 2), "," at [2, 3) and "you" at [4, 7).
        const int kind = unicode::isWordChar(c) ? 0 : unicode::isWhitespace(c) ? -1 : 1;
        if (kind != runKind) {
          flush(start);
          runStart = start;
          runKind = kind;
        }
      }
      // The last run has no change of kind after it to trigger its output.
      flush(text.size());
    }
    pieces = std::move(out);
  }
};

class Sequence : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps)
      : steps_(std::move(steps)) {}
  void preTokenize(std::vector<Piece>& pieces) const override {
    for (const auto& step : steps_) step->preTokenize(pieces);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// Both tests are needed because Unicode classes ASCII characters such as '$' and '+' as symbols
// rather than punctuation.
bool isPunctuationChar(char32_t c) {
  return unicode::isAsciiPunctuation(c) || unicode::isPunctuation(c);
}

}  // namespace

std::unique_ptr<PreTokenizer> makePreTokenizer(const nlohmann::json& node,
                                               const BuildOptions& options) {
  if (node.is_null()) return nullptr;
  const std::string type = field::type(node, kComponent);
  if (type == "Split") return std::make_unique<Split>(node);
  if (type == "ByteLevel") return std::make_unique<ByteLevel>(node);
  if (type == "Metaspace") return std::make_unique<Metaspace>(node);
  // "a12" becomes "a", "1", "2" with individual_digits and "a", "12" without.
  if (type == "Digits")
    return std::make_unique<CharSplit>(
        unicode::isNumeric,
        field::boolean(node, "individual_digits", kComponent + " Digits", false)
            ? Behaviour::isolated
            : Behaviour::contiguous);
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  // Unlike Whitespace, this leaves punctuation attached: "Hi, you" gives "Hi," and "you".
  if (type == "WhitespaceSplit")
    return std::make_unique<CharSplit>(unicode::isWhitespace, Behaviour::removed);
  if (type == "Punctuation")
    return std::make_unique<CharSplit>(
        isPunctuationChar,
        parseBehaviour(field::string(node, "behavior", kComponent + " Punctuation", "Isolated"),
                       kComponent + " Punctuation"));
  // Whitespace is removed first, then punctuation is cut off within each word: "Hi, you" goes
  // through "Hi,", "you" to "Hi", ",", "you".
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    steps.push_back(std::make_unique<CharSplit>(unicode::isWhitespace, Behaviour::removed));
    steps.push_back(std::make_unique<CharSplit>(isPunctuationChar, Behaviour::isolated));
    return std::make_unique<Sequence>(std::move(steps));
  }
  if (type == "CharDelimiterSplit") {
    const std::string delimiter =
        field::string(node, "delimiter", kComponent + " CharDelimiterSplit", "");
    std::size_t pos = 0;
    // The comma expression decodes one character and then checks that it used up the string.
    // Emptiness is tested first so that next has something to read.
    if (delimiter.empty() || (unicode::next(delimiter, pos), pos != delimiter.size()))
      throw std::invalid_argument("[" + kComponent +
                                  " CharDelimiterSplit] \"delimiter\" must be one character");
    // The check above moved pos to the end, so it is reset before decoding again. The lambda
    // copies d because it outlives this function.
    pos = 0;
    const char32_t d = unicode::next(delimiter, pos);
    return std::make_unique<CharSplit>([d](char32_t c) { return c == d; },
                                       Behaviour::removed);
  }
  if (type == "Sequence") {
    // Stays in scope across the recursive calls below, one guard for each level of nested
    // Sequence.
    const field::NestingGuard guard(kComponent + " Sequence");
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    for (const auto& step : field::array(node, "pretokenizers", kComponent + " Sequence"))
      if (auto made = makePreTokenizer(step, options)) steps.push_back(std::move(made));
    return std::make_unique<Sequence>(std::move(steps));
  }
  // An unknown type stops construction, since skipping it would silently change how text is split.
  throw std::invalid_argument("[" + kComponent + "] unsupported pre-tokenizer type '" +
                              type + "'");
}

}  // namespace velto::tokenizer

/*
 * Rewrites text in place before it is split into pieces, with one small class per rule and a
 * factory that picks the class by the node's type text. Several rules walk the text one code point
 * at a time with unicode::next, which moves the position on, and copy the bytes they keep into a
 * new string that replaces the input at the end. Sequences are built by recursion through the
 * factory. Settings are read at construction, so a field of the wrong type fails while loading and
 * not while encoding.
 */
#include <stdexcept>

#include "tokenizer/byte_level.h"
#include "tokenizer/components.h"
#include "tokenizer/regex.h"
#include "tokenizer/unicode.h"

namespace velto::tokenizer {

namespace {

const std::string kComponent = "normalizer";

class UnicodeNormalizer : public Normalizer {
 public:
  explicit UnicodeNormalizer(unicode::NormalForm form) : form_(form) {}
  void normalize(std::string& text) const override {
    text = unicode::normalize(text, form_);
  }

 private:
  unicode::NormalForm form_;
};

class Lowercase : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    text = unicode::lowercase(text);
  }
};

class Replace : public Normalizer {
 public:
  // A missing pattern is passed on to Pattern as null, while missing content becomes the empty
  // string, so matches are deleted.
  Replace(const nlohmann::json& node)
      : pattern_(node.value("pattern", nlohmann::json()), kComponent + " Replace"),
        content_(field::string(node, "content", kComponent + " Replace", "")) {}
  void normalize(std::string& text) const override {
    const auto matches = pattern_.findAll(text);
    if (matches.empty()) return;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const auto& [first, last] : matches) {
      // Copies the gap before each match, then the content, which relies on matches that ascend
      // and don't overlap. For "a,b,c" with matches (1,2) and (3,4) and content "-" this builds
      // "a-b-", and the append after the loop adds the "c".
      out.append(text, at, first - at);
      out += content_;
      at = last;
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    // Empty text stays empty, so the prefix never stands alone.
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class Strip : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& text) const override {
    std::size_t first = 0, last = text.size();
    if (left_) {
      while (first < last) {
        std::size_t pos = first;
        if (!unicode::isWhitespace(unicode::next(text, pos))) break;
        first = pos;
      }
    }
    if (right_) {
      while (last > first) {
        std::size_t start = last - 1;
        // Walks back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, since decoding
        // only goes forward. U+3000 is E3 80 80: from the last byte this steps back twice to E3,
        // and all three bytes are then removed together.
        while (start > first && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
          --start;
        std::size_t pos = start;
        if (!unicode::isWhitespace(unicode::next(text, pos))) break;
        last = start;
      }
    }
    text = text.substr(first, last - first);
  }

 private:
  bool left_, right_;
};

class StripAccents : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      // Drops marks that are code points of their own. A precomposed é (U+00E9) is a letter and
      // stays, unless an earlier step decomposed the text.
      if (!unicode::isMark(unicode::next(text, pos)))
        out.append(text, start, pos - start);
    }
    text = std::move(out);
  }
};

// The normaliser of BERT-style tokenizers.
class BertNormalizer : public Normalizer {
 public:
  explicit BertNormalizer(const nlohmann::json& node) {
    const std::string c = kComponent + " BertNormalizer";
    cleanText_ = field::boolean(node, "clean_text", c, true);
    chineseChars_ = field::boolean(node, "handle_chinese_chars", c, true);
    lowercase_ = field::boolean(node, "lowercase", c, true);
    // Follows lowercase when absent or null, so lowercase_ has to be read before it.
    stripAccents_ = field::boolean(node, "strip_accents", c, lowercase_);
  }
  void normalize(std::string& text) const override {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const char32_t c = unicode::next(text, pos);
      if (cleanText_) {
        // Control characters go first (U+0085 too, though it is a space),
        // then every remaining whitespace character becomes a space.
        const bool tabOrNewline = c == '\t' || c == '\n' || c == '\r';
        // Tab, line feed and carriage return are control characters too, so they are excepted here
        // and become spaces below.
        if (c == 0 || c == 0xFFFD || (!tabOrNewline && unicode::isControl(c))) continue;
        if (tabOrNewline || unicode::isWhitespace(c)) {
          out += ' ';
          continue;
        }
      }
      // Spaces on both sides let a later whitespace split treat each such character as a word:
      // "a中b" becomes "a 中 b", and two in a row get two spaces between them.
      if (chineseChars_ && isChinese(c)) {
        out += ' ';
        out.append(text, start, pos - start);
        out += ' ';
        continue;
      }
      out.append(text, start, pos - start);
    }
    // Decomposing first is what frees the accents: É becomes E and U+0301, the mark goes, and
    // lowercasing gives e. What remains is not recomposed.
    if (stripAccents_) {
      // Only non-spacing marks go here (StripAccents drops every mark).
      out = unicode::normalize(out, unicode::NormalForm::nfd);
      std::string kept;
      std::size_t pos = 0;
      while (pos < out.size()) {
        const std::size_t start = pos;
        if (!unicode::isNonSpacingMark(unicode::next(out, pos))) kept.append(out, start, pos - start);
      }
      out = std::move(kept);
    }
    if (lowercase_) out = unicode::lowercase(out);
    text = std::move(out);
  }

 private:
  // Covers Han ideographs only; kana (U+3040 to U+30FF) and Hangul syllables (from U+AC00) fall
  // outside and get no spaces.
  static bool isChinese(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
           (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
  }
  bool cleanText_, chineseChars_, lowercase_, stripAccents_;
};

// Every byte becomes its byte-level character.
class ByteLevel : public Normalizer {
 public:
  void normalize(std::string& text) const override { text = byte_level::encode(text); }
};

// The clean-up of NMT-style normalisation: most control characters go, tabs,
// line breaks and a few invisible or separator characters become spaces.
class Nmt : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const char32_t c = unicode::next(text, pos);
      // Tab, line feed, form feed and carriage return are left out of these ranges because the
      // space test below handles them. U+0000 is in neither test and is kept.
      const bool dropped = (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) ||
                           c == 0x7F || c == 0x8F || c == 0x9F;
      if (dropped) continue;
      const bool space = c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 ||
                         (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 ||
                         c == 0x2581 || c == 0xFEFF || c == 0xFFFD;
      if (space) out += ' ';
      else out.append(text, start, pos - start);
    }
    text = std::move(out);
  }
};

class Sequence : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps)
      : steps_(std::move(steps)) {}
  // Each step works on the result of the one before, so list order matters; an empty list leaves
  // the text as it is.
  void normalize(std::string& text) const override {
    for (const auto& step : steps_) step->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> makeNormalizer(const nlohmann::json& node,
                                           const BuildOptions& options) {
  // Null means no normalizer, so callers must check the pointer.
  if (node.is_null()) return nullptr;
  const std::string type = field::type(node, kComponent);
  if (type == "NFC") return std::make_unique<UnicodeNormalizer>(unicode::NormalForm::nfc);
  if (type == "NFD") return std::make_unique<UnicodeNormalizer>(unicode::NormalForm::nfd);
  if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(unicode::NormalForm::nfkc);
  if (type == "NFKD") return std::make_unique<UnicodeNormalizer>(unicode::NormalForm::nfkd);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "Replace") return std::make_unique<Replace>(node);
  if (type == "Prepend")
    return std::make_unique<Prepend>(field::string(node, "prepend", kComponent + " Prepend", ""));
  if (type == "Strip")
    return std::make_unique<Strip>(
        field::boolean(node, "strip_left", kComponent + " Strip", true),
        field::boolean(node, "strip_right", kComponent + " Strip", true));
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "BertNormalizer") return std::make_unique<BertNormalizer>(node);
  if (type == "ByteLevel") return std::make_unique<ByteLevel>();
  if (type == "Nmt") return std::make_unique<Nmt>();
  if (type == "Sequence") {
    // The guard needs a name: a temporary would be destroyed at once, and the depth would not be
    // counted during the recursive calls below.
    const field::NestingGuard guard(kComponent + " Sequence");
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (const auto& step : field::array(node, "normalizers", kComponent + " Sequence"))
      if (auto made = makeNormalizer(step, options)) steps.push_back(std::move(made));
    return std::make_unique<Sequence>(std::move(steps));
  }
  throw std::invalid_argument("[" + kComponent + "] unsupported normalizer type '" +
                              type + "'");
}

}  // namespace velto::tokenizer

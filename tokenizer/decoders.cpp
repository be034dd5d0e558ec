/*
 * Turns the texts of decoded tokens into readable text. makeDecoder builds one step, or a Sequence
 * of steps, from its JSON description, and a step rewrites the token list in place for the next
 * one. Some steps change the number of tokens: ByteLevel and Fuse leave exactly one. Since other
 * steps treat the first or last token apart, the order of steps in a Sequence affects the result.
 */
#include <stdexcept>

#include "tokenizer/byte_level.h"
#include "tokenizer/components.h"
#include "tokenizer/regex.h"
#include "tokenizer/unicode.h"

namespace velto::tokenizer {

namespace {

const std::string kComponent = "decoder";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty `from` would be found again at the same place and the loop would not end.
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text, so replacements are not searched again: "aa" to "a" turns
    // "aaaa" into "aa".
    at += to.size();
  }
}

// Maps byte-level characters back to bytes and reads them as UTF-8.
class ByteLevel : public Decoder {
 public:
  // Gathers the bytes of all tokens before reading them as UTF-8, because one character may be
  // spread over several tokens: C3 from one and A9 from the next make "é". The list ends up with
  // one text, even if it was empty.
  void decodeChain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const auto& token : tokens) {
      std::size_t pos = 0;
      while (pos < token.size()) {
        const std::size_t start = pos;
        const int byte = byte_level::byteOf(unicode::next(token, pos));
        // Characters outside the byte alphabet are copied with their own UTF-8 bytes.
        if (byte >= 0) bytes += static_cast<char>(byte);
        else bytes.append(token, start, pos - start);
      }
    }
    tokens.assign(1, unicode::lossy(bytes));
  }
};

class Replace : public Decoder {
 public:
  explicit Replace(const nlohmann::json& node)
      : pattern_(node.value("pattern", nlohmann::json()), kComponent + " Replace"),
        content_(field::string(node, "content", kComponent + " Replace", "")) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (auto& token : tokens) {
      const auto matches = pattern_.findAll(token);
      if (matches.empty()) continue;
      std::string out;
      std::size_t at = 0;
      for (const auto& [first, last] : matches) {
        // Copies the text between the previous match and this one, then puts content_ in
        // literally. In "a_b" a match from 1 to 2 with content " " gives "a b".
        out.append(token, at, first - at);
        out += content_;
        at = last;
      }
      out.append(token, at, std::string::npos);
      token = std::move(out);
    }
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Turns runs of <0xNN> tokens into the text of their bytes.
class ByteFallback : public Decoder {
 public:
  void decodeChain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    std::size_t count = 0;
    // Ends the current run of byte tokens. The run is judged as a whole: <0x41><0xFF> is not valid
    // UTF-8, so it gives two U+FFFD and the "A" is not kept.
    const auto flush = [&] {
      if (count == 0) return;
      if (unicode::isValid(bytes)) {
        out.push_back(bytes);
      } else {
        // Bytes that do not form text stand for one U+FFFD each.
        for (std::size_t i = 0; i < count; ++i) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      count = 0;
    };
    for (auto& token : tokens) {
      const int byte = byteToken(token);
      if (byte >= 0) {
        bytes += static_cast<char>(byte);
        ++count;
      } else {
        // The run must come out before the ordinary token that ends it, or the text would change
        // order.
        flush();
        out.push_back(std::move(token));
      }
    }
    // A run at the end of the list has no later token to end it.
    flush();
    tokens = std::move(out);
  }

 private:
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  // Gives the value of a token of exactly six characters in the form <0xNN>, or -1 for other text:
  // "<0x41>" is 4 * 16 + 1 = 65.
  static int byteToken(const std::string& token) {
    if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return -1;
    const int high = hexDigit(token[3]), low = hexDigit(token[4]);
    if (high < 0 || low < 0) return -1;
    return high * 16 + low;
  }
};

// Joins the tokens into one, so that later steps see the whole text as a single token; an empty
// list becomes one empty token.
class Fuse : public Decoder {
 public:
  void decodeChain(std::vector<std::string>& tokens) const override {
    std::string joined;
    for (const auto& token : tokens) joined += token;
    tokens.assign(1, std::move(joined));
  }
};

// Removes content_ from both ends of each token, at most start_ times in front and stop_ times
// behind. Both counts default to 0, which removes nothing.
class Strip : public Decoder {
 public:
  explicit Strip(const nlohmann::json& node) {
    const std::string c = kComponent + " Strip";
    content_ = field::string(node, "content", c, " ");
    start_ = field::integer(node, "start", c, 0);
    stop_ = field::integer(node, "stop", c, 0);
    if (content_.empty() || start_ < 0 || stop_ < 0)
      throw std::invalid_argument("[" + c + "] needs a content character and counts >= 0");
  }
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (auto& token : tokens) {
      // The two ends may not cross. A token " " with both counts at 1 loses its space in front,
      // first and last are then both 1, and the second loop does not run.
      std::size_t first = 0, last = token.size();
      for (std::int64_t i = 0; i < start_ && token.compare(first, content_.size(), content_) == 0 &&
                               first + content_.size() <= last;
           ++i)
        first += content_.size();
      for (std::int64_t i = 0; i < stop_ && last >= first + content_.size() &&
                               token.compare(last - content_.size(), content_.size(), content_) == 0;
           ++i)
        last -= content_.size();
      token = token.substr(first, last - first);
    }
  }

 private:
  std::string content_;
  std::int64_t start_, stop_;
};

class Metaspace : public Decoder {
 public:
  explicit Metaspace(const nlohmann::json& node) {
    const std::string c = kComponent + " Metaspace";
    replacement_ = field::string(node, "replacement", c, "\xE2\x96\x81");
    // An explicit "prepend_scheme" decides; "add_prefix_space" only supplies the fallback,
    // "always" when it is true or absent.
    const std::string scheme = field::string(
        node, "prepend_scheme", c,
        field::boolean(node, "add_prefix_space", c, true) ? "always" : "never");
    if (scheme != "always" && scheme != "first" && scheme != "never")
      throw std::invalid_argument("[" + c + "] unknown prepend_scheme '" + scheme +
                                  "', expected always, first or never");
    stripFirst_ = scheme != "never";
  }
  void decodeChain(std::vector<std::string>& tokens) const override {
    // In the first token the replacement stands for the prepended space
    // only, so it is dropped there rather than turned into a space.
    for (std::size_t i = 0; i < tokens.size(); ++i)
      replaceAll(tokens[i], replacement_, i == 0 && stripFirst_ ? "" : " ");
  }

 private:
  std::string replacement_;
  bool stripFirst_ = true;
};

class WordPiece : public Decoder {
 public:
  explicit WordPiece(const nlohmann::json& node) {
    prefix_ = field::string(node, "prefix", kComponent + " WordPiece", "##");
    cleanup_ = field::boolean(node, "cleanup", kComponent + " WordPiece", true);
  }
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& token = tokens[i];
      // The first token gets no space and keeps its prefix. "play", "##ing", "now" become "play",
      // "ing", " now", which join to "playing now".
      if (i != 0) {
        if (token.compare(0, prefix_.size(), prefix_) == 0) token.erase(0, prefix_.size());
        else token.insert(0, " ");
      }
      // Must follow the insertion of the space: the token "." is " ." by now, and the first rule
      // turns it back into ".". The rules see one token at a time, so they do not match across
      // two.
      if (cleanup_) {
        static const std::pair<const char*, const char*> rules[] = {
            {" .", "."},      {" ?", "?"},     {" !", "!"},       {" ,", ","},
            {" ' ", "'"},     {" n't", "n't"}, {" 'm", "'m"},     {" do not", " don't"},
            {" 's", "'s"},    {" 've", "'ve"}, {" 're", "'re"}};
        for (const auto& [from, to] : rules) replaceAll(token, from, to);
      }
    }
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

// The suffix marks the end of a word, so it becomes a space, except in the last token, where it is
// removed: "lo", "w</w>", "er</w>" give "lo", "w ", "er".
class BpeDecoder : public Decoder {
 public:
  explicit BpeDecoder(const nlohmann::json& node)
      : suffix_(field::string(node, "suffix", kComponent + " BPEDecoder", "</w>")) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      replaceAll(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
  }

 private:
  std::string suffix_;
};

class Sequence : public Decoder {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    // A step works on what the one before it left. Strip after Fuse trims the joined text once;
    // before Fuse it trims each token.
    for (const auto& step : steps_) step->decodeChain(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

}  // namespace

std::unique_ptr<Decoder> makeDecoder(const nlohmann::json& node, const BuildOptions& options) {
  if (node.is_null()) return nullptr;
  const std::string type = field::type(node, kComponent);
  if (type == "ByteLevel") return std::make_unique<ByteLevel>();
  if (type == "Replace") return std::make_unique<Replace>(node);
  if (type == "ByteFallback") return std::make_unique<ByteFallback>();
  if (type == "Fuse") return std::make_unique<Fuse>();
  if (type == "Strip") return std::make_unique<Strip>(node);
  if (type == "Metaspace") return std::make_unique<Metaspace>(node);
  if (type == "WordPiece") return std::make_unique<WordPiece>(node);
  if (type == "BPEDecoder") return std::make_unique<BpeDecoder>(node);
  if (type == "Sequence") {
    // Lives until the Sequence is built, so the recursive makeDecoder calls below run while this
    // level is counted.
    const field::NestingGuard guard(kComponent + " Sequence");
    std::vector<std::unique_ptr<Decoder>> steps;
    // Null entries are skipped, which keeps steps_ free of null pointers for decodeChain to
    // follow.
    for (const auto& step : field::array(node, "decoders", kComponent + " Sequence"))
      if (auto made = makeDecoder(step, options)) steps.push_back(std::move(made));
    return std::make_unique<Sequence>(std::move(steps));
  }
  throw std::invalid_argument("[" + kComponent + "] unsupported decoder type '" + type + "'");
}

}  // namespace velto::tokenizer

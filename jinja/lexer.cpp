/*
 * Scans the source once from left to right and turns it into a flat token list that ends with Eof.
 * The constructor first normalises newlines and records where lines start, so positions in tokens
 * and errors refer to the normalised text. run then alternates between plain text and tags: it
 * finds the next opening, trims the text before it, emits that text, and lets the comment, raw or
 * tag branch return the position to go on from. That position already lies past any whitespace the
 * closing marker removes, so the branches never have to touch text that comes later.
 */
#include "jinja/lexer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "jinja/jinja.h"
#include "jinja/text.h"

namespace velto::jinja {
namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Bytes of 0x80 and above count as identifier characters, so UTF-8 names are taken whole without
// decoding.
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool isIdent(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigitC(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(const std::string& source) {
    // Newlines become \n and one trailing newline is dropped, as jinja2 does by default.
    src_.reserve(source.size());
    // Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" is stored as "a\nb\nc".
    for (std::size_t k = 0; k < source.size(); ++k) {
      if (source[k] == '\r') {
        src_.push_back('\n');
        if (k + 1 < source.size() && source[k + 1] == '\n') ++k;
      } else {
        src_.push_back(source[k]);
      }
    }
    if (!src_.empty() && src_.back() == '\n') src_.pop_back();
    // Holds the offset of the first character of each line, in rising order, which the binary
    // search in setPos relies on. The leading 0 guarantees that a line is found for any position.
    lineStarts_.push_back(0);
    for (std::size_t k = 0; k < src_.size(); ++k)
      if (src_[k] == '\n') lineStarts_.push_back(k + 1);
  }

  std::vector<Token> run() {
    std::size_t pos = 0;
    bool lineStarting = true;
    const std::size_t n = src_.size();
    while (pos < n) {
      std::size_t start = findTagStart(pos);
      if (start == std::string::npos) {
        emitText(src_.substr(pos), pos);
        break;
      }
      char kind = src_[start + 1];
      // A '-' or '+' right after the opening is a whitespace marker and not part of the content; 0
      // means there is none.
      char marker = start + 2 < n && (src_[start + 2] == '-' || src_[start + 2] == '+') ? src_[start + 2] : 0;
      std::size_t inner = start + 2 + (marker ? 1 : 0);
      std::string text = src_.substr(pos, start - pos);
      std::size_t rawBodyStart = 0;
      bool raw = kind == '%' && isRawBegin(inner, rawBodyStart);
      // Trimming has to happen before the text is emitted, because the marker belongs to the tag
      // that follows it. Expression tags pass false for blockOrComment, so their indentation stays
      // unless '-' asks for its removal.
      applyLeftControl(text, marker, kind != '{', lineStarting);
      emitText(std::move(text), pos);
      if (kind == '#') {
        std::size_t end = src_.find("#}", inner);
        if (end == std::string::npos) fail(start, "comment is not closed with '#}'");
        // The end > inner test keeps one character from serving as both markers: in {#-#} the '-'
        // was already taken by the opening, and end equals inner.
        char endMarker = end > inner && (src_[end - 1] == '-' || src_[end - 1] == '+') ? src_[end - 1] : 0;
        pos = afterTag(end + 2, endMarker, true);
      } else if (raw) {
        pos = lexRaw(start, rawBodyStart);
      } else {
        pos = lexTag(start, inner, kind == '%');
      }
      // Tells the next round whether its text begins at the start of a line. It looks at the
      // character before pos, so a newline swallowed by the tag just lexed counts too.
      lineStarting = pos > 0 && src_[pos - 1] == '\n';
    }
    Token eof;
    eof.type = Tok::Eof;
    setPos(eof, n);
    tokens_.push_back(eof);
    // Moves the tokens out, so run can be called only once on a Lexer.
    return std::move(tokens_);
  }

 private:
  std::string src_;
  std::vector<std::size_t> lineStarts_;
  std::vector<Token> tokens_;

  void setPos(Token& t, std::size_t pos) const {
    auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), pos);
    std::size_t line = static_cast<std::size_t>(it - lineStarts_.begin());
    t.line = static_cast<int>(line);
    t.col = static_cast<int>(pos - lineStarts_[line - 1] + 1);
  }

  [[noreturn]] void fail(std::size_t pos, const std::string& what) const {
    Token t;
    setPos(t, pos);
    throw Error("[jinja] syntax error at line " + std::to_string(t.line) + ", column " + std::to_string(t.col) +
                ": " + what);
  }

  std::size_t findTagStart(std::size_t pos) const {
    while (true) {
      std::size_t at = src_.find('{', pos);
      // A '{' that is the last character cannot open a tag, so it stays text.
      if (at == std::string::npos || at + 1 >= src_.size()) return std::string::npos;
      char c = src_[at + 1];
      if (c == '{' || c == '%' || c == '#') return at;
      pos = at + 1;
    }
  }

  void emitText(std::string text, std::size_t pos) {
    if (text.empty()) return;
    Token t;
    t.type = Tok::Text;
    t.value = std::move(text);
    setPos(t, pos);
    tokens_.push_back(std::move(t));
  }

  // Whitespace control for the text before a tag: "-" strips all trailing
  // whitespace; otherwise lstrip_blocks removes the indentation before a block
  // or comment tag that is alone on its line so far.
  static void applyLeftControl(std::string& text, char marker, bool blockOrComment, bool lineStarting) {
    if (marker == '-') {
      text = text::strip(text, false, true, nullptr);
      return;
    }
    if (marker == '+' || !blockOrComment) return;
    std::size_t nl = text.rfind('\n');
    std::size_t lpos = nl == std::string::npos ? 0 : nl + 1;
    // The text has no newline and did not begin at a line start, so something else precedes the
    // tag on this line and the spaces must stay.
    if (lpos == 0 && !lineStarting) return;
    if (lpos >= text.size()) return;
    auto tail = text::decode(std::string_view(text).substr(lpos));
    // Cuts only back to the start of the line, and only if everything after it is whitespace: "x\n
    // " becomes "x\n", while "x\n  y " is left as it is.
    if (std::all_of(tail.begin(), tail.end(), [](char32_t c) { return text::isSpace(c); })) text.resize(lpos);
  }

  // Whitespace control after a tag that ends just before `pos`.
  std::size_t afterTag(std::size_t pos, char endMarker, bool trim) const {
    // '-' eats all whitespace that follows, newlines included. Without a marker only one newline
    // directly after the tag goes, and only when trim is set; '+' keeps even that.
    if (endMarker == '-') return skipSpaces(pos);
    if (endMarker == '+' || !trim) return pos;
    if (pos < src_.size() && src_[pos] == '\n') return pos + 1;
    return pos;
  }

  std::size_t skipSpaces(std::size_t pos) const {
    while (pos < src_.size()) {
      auto c = static_cast<unsigned char>(src_[pos]);
      if (c < 0x80) {
        if (!text::isSpace(c)) break;
        ++pos;
        continue;
      }
      // The lead byte gives the length of the UTF-8 sequence, so Unicode spaces are recognised and
      // skipped as whole characters.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      auto cps = text::decode(std::string_view(src_).substr(pos, len));
      if (cps.size() != 1 || !text::isSpace(cps[0])) break;
      pos += len;
    }
    return pos;
  }

  std::size_t skipWs(std::size_t p) const {
    while (p < src_.size() && isWs(src_[p])) ++p;
    return p;
  }

  // Matches "raw" then optional whitespace and the tag end after "{%" or "{%-".
  bool isRawBegin(std::size_t inner, std::size_t& bodyStart) const {
    std::size_t p = skipWs(inner);
    if (src_.compare(p, 3, "raw") != 0) return false;
    p = skipWs(p + 3);
    if (src_.compare(p, 3, "-%}") == 0) {
      // Only "-%}" strips the start of the raw body; after a plain "%}" the body keeps its first
      // newline, unlike the text after other block tags.
      bodyStart = skipSpaces(p + 3);
      return true;
    }
    if (src_.compare(p, 2, "%}") == 0) {
      bodyStart = p + 2;
      return true;
    }
    return false;
  }

  // Emits everything up to the matching endraw tag as one text token. Any other "{%" in the body
  // is stepped over, so tags inside come out literally. Returns the position after the closing
  // tag; errors point at the opening one.
  std::size_t lexRaw(std::size_t start, std::size_t body) {
    std::size_t search = body;
    while (true) {
      std::size_t at = src_.find("{%", search);
      if (at == std::string::npos) fail(start, "raw block is not closed with '{% endraw %}'");
      char marker = at + 2 < src_.size() && (src_[at + 2] == '-' || src_[at + 2] == '+') ? src_[at + 2] : 0;
      std::size_t p = skipWs(at + 2 + (marker ? 1 : 0));
      if (src_.compare(p, 6, "endraw") == 0) {
        p = skipWs(p + 6);
        char endMarker = 0;
        if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) endMarker = src_[p++];
        if (src_.compare(p, 2, "%}") == 0) {
          std::string content = src_.substr(body, at - body);
          // The body's own first character decides whether its first line may be stripped, as
          // lineStarting does in run.
          bool starting = body > 0 && src_[body - 1] == '\n';
          applyLeftControl(content, marker, true, starting);
          emitText(std::move(content), body);
          return afterTag(p + 2, endMarker, true);
        }
      }
      search = at + 2;
    }
  }

  std::size_t lexTag(std::size_t start, std::size_t p, bool block) {
    Token begin;
    begin.type = block ? Tok::BlockBegin : Tok::VarBegin;
    setPos(begin, start);
    tokens_.push_back(begin);
    // Counts open brackets, so that a "}}" closing nested dicts is not taken for the end of the
    // tag: in {{ {'a': {}} }} the first "}}" is met at depth 2 and read as two operators.
    int depth = 0;
    const std::size_t n = src_.size();
    while (true) {
      p = skipWs(p);
      if (p >= n) fail(start, block ? "tag is not closed with '%}'" : "expression is not closed with '}}'");
      if (depth == 0) {
        const char* close = block ? "%}" : "}}";
        char endMarker = 0;
        std::size_t q = p;
        // The marker is only tentative. If the closing delimiter does not follow, p has not moved
        // and the '-' or '+' is lexed below as an operator, so {{ a - b }} still subtracts. An
        // expression tag accepts only '-' here.
        if (src_[q] == '-' || (block && src_[q] == '+')) {
          endMarker = src_[q];
          ++q;
        }
        if (src_.compare(q, 2, close) == 0) {
          Token end;
          end.type = block ? Tok::BlockEnd : Tok::VarEnd;
          setPos(end, p);
          tokens_.push_back(end);
          return afterTag(q + 2, endMarker, block);
        }
      }
      Token t;
      setPos(t, p);
      char c = src_[p];
      if (isDigitC(c)) {
        p = lexNumber(p, t);
      } else if (isIdentStart(c)) {
        std::size_t b = p;
        while (p < n && isIdent(src_[p])) ++p;
        t.type = Tok::Name;
        t.value = src_.substr(b, p - b);
      } else if (c == '\'' || c == '"') {
        p = lexString(p, t);
      } else {
        // Two-character operators are tried first; otherwise "//" would be read as two divisions.
        static const char* twoChar[] = {"//", "**", "==", "!=", ">=", "<="};
        bool matched = false;
        for (const char* op : twoChar) {
          if (src_.compare(p, 2, op) == 0) {
            t.value = op;
            p += 2;
            matched = true;
            break;
          }
        }
        if (!matched) {
          static const std::string singles = "+-*/%~[](){}<>=.:|,;";
          if (singles.find(c) == std::string::npos) fail(p, std::string("unexpected character '") + c + "'");
          t.value = std::string(1, c);
          ++p;
          if (c == '(' || c == '[' || c == '{') ++depth;
          // An unmatched closing bracket leaves depth at 0 and is still emitted as a token.
          if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        }
        t.type = Tok::Op;
      }
      tokens_.push_back(std::move(t));
    }
  }

  std::size_t lexNumber(std::size_t p, Token& t) {
    const std::size_t n = src_.size();
    std::size_t b = p;
    // Accepts an underscore only when another digit follows, so 1_000 is read whole while in 1_
    // the number stops before the underscore.
    auto digitsWithUnderscores = [&](std::size_t q, auto pred) {
      while (q < n && (pred(src_[q]) || (src_[q] == '_' && q + 1 < n && pred(src_[q + 1])))) ++q;
      return q;
    };
    if (src_[p] == '0' && p + 1 < n && std::string("bBoOxX").find(src_[p + 1]) != std::string::npos) {
      // Setting bit 0x20 turns the ASCII letter into lower case, so 0X1F and 0x1f take the same
      // path.
      char base = static_cast<char>(src_[p + 1] | 0x20);
      int radix = base == 'b' ? 2 : base == 'o' ? 8 : 16;
      auto pred = [radix](char c) {
        if (radix == 2) return c == '0' || c == '1';
        if (radix == 8) return c >= '0' && c <= '7';
        return isDigitC(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      };
      std::size_t q = p + 2;
      // One underscore may stand right after the prefix, as in 0x_ff.
      if (q < n && src_[q] == '_') ++q;
      std::size_t e = digitsWithUnderscores(q, pred);
      if (e == q) fail(p, "invalid number literal");
      std::string digits;
      for (std::size_t k = q; k < e; ++k)
        if (src_[k] != '_') digits.push_back(src_[k]);
      errno = 0;
      t.type = Tok::Int;
      t.ival = static_cast<std::int64_t>(std::strtoull(digits.c_str(), nullptr, radix));
      if (errno) fail(p, "integer literal is too large");
      return e;
    }
    std::size_t e = digitsWithUnderscores(p, isDigitC);
    bool isFloat = false;
    // After a dot the digits are an index, not the start of a fraction: x.1.5 must give the
    // integers 1 and 5 with a dot between them, not the float 1.5.
    bool afterDot = b > 0 && src_[b - 1] == '.';
    // A digit must follow the dot, which leaves something like 1.foo as an integer, a dot and a
    // name.
    if (!afterDot && e + 1 < n && src_[e] == '.' && isDigitC(src_[e + 1])) {
      e = digitsWithUnderscores(e + 1, isDigitC);
      isFloat = true;
    }
    if (!afterDot && e < n && (src_[e] == 'e' || src_[e] == 'E')) {
      std::size_t q = e + 1;
      if (q < n && (src_[q] == '+' || src_[q] == '-')) ++q;
      // The exponent is taken only if it has a digit; otherwise e stays put and the letter starts
      // the next token.
      if (q < n && isDigitC(src_[q])) {
        e = digitsWithUnderscores(q, isDigitC);
        isFloat = true;
      }
    }
    std::string digits;
    for (std::size_t k = b; k < e; ++k)
      if (src_[k] != '_') digits.push_back(src_[k]);
    if (isFloat) {
      t.type = Tok::Float;
      t.fval = std::strtod(digits.c_str(), nullptr);
    } else {
      // Leading zeros are refused for decimal integers, as Python does, unless all digits are
      // zero: 007 fails, 000 is 0. Floats such as 01.5 are not tested.
      if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos)
        fail(b, "invalid number literal");
      // strtoll reports overflow only through errno and never clears it, so an old value must be
      // reset first.
      errno = 0;
      t.type = Tok::Int;
      t.ival = static_cast<std::int64_t>(std::strtoll(digits.c_str(), nullptr, 10));
      if (errno) fail(b, "integer literal is too large");
    }
    return e;
  }

  // Decodes a literal that starts at the quote p and returns the position after the closing quote.
  // The other kind of quote is ordinary text inside it, and errors for a missing end point at the
  // opening quote.
  std::size_t lexString(std::size_t p, Token& t) {
    const std::size_t n = src_.size();
    char q = src_[p];
    std::size_t k = p + 1;
    std::string out;
    while (true) {
      if (k >= n) fail(p, "string literal is not closed");
      char c = src_[k];
      if (c == q) break;
      if (c != '\\') {
        out.push_back(c);
        ++k;
        continue;
      }
      if (k + 1 >= n) fail(p, "string literal is not closed");
      char e = src_[k + 1];
      k += 2;
      switch (e) {
        // A backslash before a newline joins the lines: neither character reaches the value.
        case '\n': break;
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case 'x': case 'u': case 'U': {
          std::size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (k + len > n) fail(k - 2, "truncated \\" + std::string(1, e) + " escape in string literal");
          std::string hex = src_.substr(k, len);
          // The digits are checked first because strtoul would stop quietly at the first bad
          // character, and would accept a sign or leading space.
          if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            fail(k - 2, "truncated \\" + std::string(1, e) + " escape in string literal");
          auto cp = static_cast<char32_t>(std::strtoul(hex.c_str(), nullptr, 16));
          if (cp > 0x10FFFF) fail(k - 2, "escape in string literal is out of range");
          text::appendUtf8(out, cp);
          k += len;
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            // Takes up to three octal digits in all, so \101 is 1 * 64 + 0 * 8 + 1 = 65, the
            // letter A.
            for (int d = 0; d < 2 && k < n && src_[k] >= '0' && src_[k] <= '7'; ++d) v = v * 8 + (src_[k++] - '0');
            text::appendUtf8(out, v);
          } else {
            // Unknown escapes keep their backslash, as in Python: \d stays two characters.
            out.push_back('\\');
            out.push_back(e);
          }
      }
    }
    t.type = Tok::String;
    t.value = std::move(out);
    return k + 1;
  }
};

}  // namespace

std::vector<Token> lex(const std::string& source) { return Lexer(source).run(); }

}  // namespace velto::jinja

// Python's printf-style "%" formatting, str.format, and int()/float() conversions.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>

#include "jinja/jinja.h"
#include "jinja/render.h"
#include "jinja/text.h"

namespace velto::jinja {

namespace {

// Python's int(text, base): optional sign, a 0x/0o/0b prefix matching the base
// (or any prefix for base 0), digits with single underscores between them.
// Unicode decimal digits count as digits, as in Python.
// The text stripped of surrounding whitespace, with Unicode decimal digits as ASCII digits.
std::string asciiDigits(const std::string& raw) {
  // Every byte below 0x80 means one byte is one character, so the whitespace can be trimmed with
  // plain indices and nothing needs converting.
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII text, the usual case, without decoding it.
    std::size_t b = 0, e = raw.size();
    while (b < e && text::isSpace(static_cast<unsigned char>(raw[b]))) ++b;
    while (e > b && text::isSpace(static_cast<unsigned char>(raw[e - 1]))) --e;
    // Blank or empty input ends with b equal to e and gives an empty string, which parsePyInt and
    // toFloat then reject.
    return raw.substr(b, e - b);
  }
  // Other text is rebuilt character by character. An Arabic-Indic three becomes '3', while
  // anything that is not a decimal digit is copied through and left for the callers to refuse.
  std::string s;
  for (char32_t c : text::decode(text::strip(raw, true, true, nullptr))) {
    int d = u_charDigitValue(static_cast<UChar32>(c));
    // u_charDigitValue alone is not enough, so the character type is checked as well. ASCII
    // characters skip this branch because they need no mapping.
    if (c >= 0x80 && d >= 0 && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) s.push_back(static_cast<char>('0' + d));
    else text::appendUtf8(s, c);
  }
  return s;
}

// Returns false and leaves out untouched unless the whole text is a valid integer that fits 64
// bits. The sign is read first, then the prefix, then the digits, all through the one cursor k.
bool parsePyInt(const std::string& raw, int base, std::int64_t& out) {
  std::string s = asciiDigits(raw);
  std::size_t k = 0;
  bool neg = false;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) neg = s[k++] == '-';
  // OR-ing 0x20 lowers an ASCII letter, so 0X works like 0x. The result 0 means the character is
  // no prefix letter.
  auto prefixBase = [&](char c) { c = static_cast<char>(c | 0x20); return c == 'x' ? 16 : c == 'o' ? 8 : c == 'b' ? 2 : 0; };
  bool prefixed = false;
  // A prefix counts only if it agrees with the base. With base 16, "0b1" is not binary: b and 1
  // are read as hex digits, giving 11 * 16 + 1 = 177.
  if (k + 1 < s.size() && s[k] == '0' && prefixBase(s[k + 1]) && (base == 0 || base == prefixBase(s[k + 1]))) {
    base = prefixBase(s[k + 1]);
    k += 2;
    prefixed = true;
  }
  if (base == 0) {
    base = 10;
    // With base 0 a leading zero is accepted only if the rest is zeros and underscores, so "00"
    // passes and "010" fails instead of being taken as octal or decimal.
    if (s.size() - k > 1 && s[k] == '0' && s.find_first_not_of("0_", k) != std::string::npos) return false;
  }
  if (base < 2 || base > 36) return false;
  // The 128-bit accumulator leaves room for one more multiply and add before the range check
  // below, even with base 36.
  unsigned __int128 value = 0;
  bool any = false, lastUnderscore = prefixed;  // "0x_1f" is valid, "_1" is not
  if (!prefixed && k < s.size() && s[k] == '_') return false;
  for (; k < s.size(); ++k) {
    char c = s[k];
    if (c == '_') {
      if (lastUnderscore && any) return false;
      if (!any && !prefixed) return false;
      lastUnderscore = true;
      continue;
    }
    // 99 is above the largest base, 36, so a character that is neither digit nor letter fails the
    // same test as a digit too big for the base.
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10 : 99;
    if (d >= base) return false;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // The limit is 2^63, one more than INT64_MAX, because the magnitude of INT64_MIN must get
    // through. Checking on each digit keeps value small enough for the next multiplication.
    if (value > static_cast<unsigned __int128>(INT64_MAX) + 1) return false;
    any = true;
    lastUnderscore = false;
  }
  // Refuses text without digits, such as "", "-" or "0x", and a trailing underscore, such as "1_".
  if (!any || lastUnderscore) return false;
  // 2^63 itself is valid only with a minus sign.
  if (!neg && value > static_cast<unsigned __int128>(INT64_MAX)) return false;
  // The negation is done in 128 bits because 2^63 does not fit a positive std::int64_t.
  out = neg ? static_cast<std::int64_t>(-static_cast<__int128>(value)) : static_cast<std::int64_t>(value);
  return true;
}

}  // namespace

// Failure is reported only through ok, together with a default Value, so callers must test ok
// before using the result. base matters only for strings.
Value toInt(const Value& v, bool& ok, int base) {
  ok = true;
  switch (v.kind) {
    case Kind::Int: return v;
    case Kind::Bool: return Value::integer(v.b ? 1 : 0);
    case Kind::Float:
      // Casting a double outside the 64-bit range is undefined. 9.2e18 lies a little under 2^63,
      // so whatever passes can be cast, and the cast drops the fraction toward zero.
      if (!std::isfinite(v.f) || std::fabs(v.f) >= 9.2e18) break;
      return Value::integer(static_cast<std::int64_t>(v.f));
    case Kind::String: {
      std::int64_t x = 0;
      if (parsePyInt(v.s, base, x)) return Value::integer(x);
      bool fok = false;
      // Text that is no integer gets a second chance as a float: "3.9" gives 3 and "1e3" gives
      // 1000. The given base plays no part here, and "inf" still fails in the Float case.
      Value f = toFloat(v, fok);
      if (fok) return toInt(f, ok, 10);
      break;
    }
    default: break;
  }
  ok = false;
  return {};
}

Value toFloat(const Value& v, bool& ok) {
  ok = true;
  switch (v.kind) {
    case Kind::Float: return v;
    case Kind::Int: case Kind::Bool: return Value::real(v.asDouble());
    case Kind::String: {
      std::string s = asciiDigits(v.s);
      std::string clean;
      for (std::size_t k = 0; k < s.size(); ++k) {
        // Only an underscore between two digits is dropped, so "1_000.5" becomes "1000.5". One in
        // any other place stays in the text and fails the character check below.
        if (s[k] == '_' && k > 0 && k + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[k - 1])) &&
            std::isdigit(static_cast<unsigned char>(s[k + 1])))
          continue;
        clean.push_back(s[k]);
      }
      std::string low = text::lower(clean);
      // The sign is split off so that the special words are compared once, without regard to sign
      // or case.
      std::string body = (!low.empty() && (low[0] == '+' || low[0] == '-')) ? low.substr(1) : low;
      double sign = (!low.empty() && low[0] == '-') ? -1.0 : 1.0;
      if (body == "inf" || body == "infinity") return Value::real(sign * INFINITY);
      if (body == "nan") return Value::real(NAN);
      // strtod also accepts forms that Python's float() does not, such as hexadecimal "0x10".
      // Limiting the characters beforehand keeps those out.
      if (body.empty() || body.find_first_not_of("0123456789.e+-") != std::string::npos) break;
      char* end = nullptr;
      double d = std::strtod(clean.c_str(), &end);
      // Anything left unread means the text was not one whole number, as in "1.2.3" or "1e".
      if (*end) break;
      return Value::real(d);
    }
    default: break;
  }
  ok = false;
  return {};
}

namespace {

// One parsed conversion, filled by both percentFormat and braceFormat. A width or precision of -1
// and a 0 in align, sign, type or group mean "not given". percentFormat also builds one by
// position, so the order of the fields matters.
struct Spec {
  char fill = ' ';
  char align = 0;  // '<', '>', '^', '='
  char sign = 0;
  bool alt = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
  char type = 0;
  char group = 0;  // ',' or '_' between groups of three digits
};

// Separates an optional sign, the leading run of digits and the rest, and groups only the digits:
// "-1234567.5" becomes "-1,234,567.5". Text without leading digits, such as "inf", comes back
// unchanged.
std::string groupDigits(const std::string& body, char sep) {
  std::size_t b = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
  std::size_t e = body.find_first_not_of("0123456789", b);
  if (e == std::string::npos) e = body.size();
  std::string digits = body.substr(b, e - b), grouped;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    // A separator goes in wherever the number of digits still to come is a multiple of three;
    // testing k keeps it from appearing in front of the first digit.
    if (k && (digits.size() - k) % 3 == 0) grouped += sep;
    grouped += digits[k];
  }
  return body.substr(0, b) + grouped + body.substr(e);
}

// The width is a minimum: longer text is returned whole, never cut. defaultAlign applies only if
// the spec names no alignment.
std::string padTo(const std::string& body, const Spec& sp, char defaultAlign) {
  auto len = static_cast<int>(text::length(body));
  if (sp.width <= len) return body;
  int total = sp.width - len;
  char align = sp.align ? sp.align : defaultAlign;
  std::string fill(1, sp.fill);
  auto rep = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += fill;
    return s;
  };
  if (align == '<') return body + rep(total);
  // An odd remainder goes to the right: "abc" centred in 10 gets 3 fills before it and 4 after.
  if (align == '^') return rep(total / 2) + body + rep(total - total / 2);
  // '=' puts the fill between sign and digits, so "-5" with width 5 and fill '0' gives "-0005".
  // Without a sign it falls through to plain right alignment.
  if (align == '=' && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' '))
    return body.substr(0, 1) + rep(total) + body.substr(1);
  return rep(total) + body;
}

// Builds the digits first, then adds grouping, sign and padding. sp is taken by value because zero
// padding rewrites its fill and alignment.
std::string formatNumber(Renderer& r, const Value& v, Spec sp, bool printf) {
  char type = sp.type;
  bool isFloatType = type == 'f' || type == 'F' || type == 'e' || type == 'E' || type == 'g' || type == 'G' || type == '%';
  std::string body;
  if (isFloatType || (type == 0 && v.kind == Kind::Float)) {
    double d = v.asDouble();
    if (type == 0) {
      body = sp.precision < 0 ? floatRepr(d) : [&] {
        char b[512];
        std::snprintf(b, sizeof b, "%.*g", sp.precision, d);
        return std::string(b);
      }();
    } else {
      double x = type == '%' ? d * 100 : d;
      char ct = type == '%' ? 'f' : type;
      // The cap keeps the text inside the buffer: the largest double has 309 integer digits, which
      // with a point and 300 decimals is 610 characters, well under 1024.
      int prec = sp.precision < 0 ? 6 : std::min(sp.precision, 300);
      char f[16];
      std::snprintf(f, sizeof f, "%%%s.%d%c", sp.alt ? "#" : "", prec, ct);
      char b[1024];
      std::snprintf(b, sizeof b, f, std::fabs(x));
      body = b;
      // The digits come from the absolute value and the sign is put back here. signbit keeps the
      // minus of -0.0, and NaN never gets one.
      if (std::signbit(x) && !std::isnan(x)) body = "-" + body;
      if (type == '%') body += "%";
    }
  } else {
    if (!v.isIntegral()) {
      bool ok = false;
      Value iv = toInt(v, ok);
      // toInt delivers an integer, so this recursion goes one level deep and ends in the integer
      // branch below.
      if (ok) return formatNumber(r, iv, sp, printf);
      if (v.kind != Kind::Float || !std::isfinite(v.f) || (type != 'd' && type != 0))
        r.fail("a real number is required, not " + typeName(v));
      // Beyond 64 bits: the integral part of a double prints exactly with %.0f.
      char b[400];
      // 309 digits and a minus sign are the longest possible result, so 400 bytes are enough.
      std::snprintf(b, sizeof b, "%.0f", std::trunc(v.f));
      body = b;
      if (body[0] != '-' && sp.sign) body = std::string(1, sp.sign) + body;
      if (sp.group) body = groupDigits(body, sp.group);
      if (sp.zero && !sp.align) {
        sp.fill = '0';
        sp.align = '=';
      }
      return padTo(body, sp, '>');
    }
    std::int64_t x = v.asInt();
    // Subtracting in unsigned arithmetic gives the right magnitude even for INT64_MIN, where
    // negating the signed value would overflow.
    unsigned long long mag = x < 0 ? 0ULL - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
    char b[80];
    switch (type) {
      case 'x': std::snprintf(b, sizeof b, "%llx", mag); break;
      case 'X': std::snprintf(b, sizeof b, "%llX", mag); break;
      case 'o': std::snprintf(b, sizeof b, "%llo", mag); break;
      // Bits come out lowest first, so each goes in at the front: 6 gives "110". Zero never enters
      // the loop and needs its own "0". At most 64 characters result, which b can hold.
      case 'b': {
        std::string bits;
        for (unsigned long long m = mag; m; m >>= 1) bits.insert(bits.begin(), static_cast<char>('0' + (m & 1)));
        std::snprintf(b, sizeof b, "%s", bits.empty() ? "0" : bits.c_str());
        break;
      }
      // A character leaves here directly, so number signs, prefixes and grouping do not touch it.
      case 'c': {
        std::string s;
        text::appendUtf8(s, static_cast<char32_t>(x));
        return padTo(s, sp, '<');
      }
      default: std::snprintf(b, sizeof b, "%llu", mag);
    }
    body = b;
    if (sp.alt && (type == 'x' || type == 'X' || type == 'o' || type == 'b'))
      body = std::string("0") + (printf && type == 'o' ? "o" : std::string(1, type)) + body;
    // The minus goes on after the base prefix so that it stands in front of it: -255 with '#' and
    // 'x' gives "-0xff".
    if (x < 0) body = "-" + body;
  }
  if (sp.group && type != 'x' && type != 'X' && type != 'o' && type != 'b') body = groupDigits(body, sp.group);
  if (body[0] != '-' && sp.sign) body = std::string(1, sp.sign) + body;
  // Zero padding is turned into fill '0' with '=' alignment, so the zeros follow the sign: -42 in
  // width 6 gives "-00042".
  if (sp.zero && !sp.align) {
    sp.fill = '0';
    sp.align = '=';
  }
  return padTo(body, sp, '>');
}

std::string formatOne(Renderer& r, const Value& v, const Spec& sp, bool printf) {
  char t = sp.type;
  if (t == 's' || t == 'r' || t == 'a' || (t == 0 && !v.isNumber())) {
    std::string s = t == 'r' || t == 'a' ? repr(v) : str(v);
    // For text the precision is a maximum length. Cutting the decoded code points instead of the
    // bytes keeps a multi-byte character from being split.
    if (sp.precision >= 0) {
      auto cps = text::decode(s);
      if (static_cast<std::size_t>(sp.precision) < cps.size()) s = text::encode(cps, 0, static_cast<std::size_t>(sp.precision));
    }
    Spec s2 = sp;
    if (printf) s2.zero = false;
    return padTo(s, s2, '<');
  }
  if (!v.isNumber()) r.fail(std::string("format code '") + t + "' requires a number, not " + typeName(v));
  return formatNumber(r, v, sp, printf);
}

}  // namespace

std::string percentFormat(Renderer& r, const std::string& fmt, const Value& args) {
  std::vector<Value> pos;
  const Value* mapping = nullptr;
  if (args.kind == Kind::Tuple) pos = *args.list;
  else if (args.kind == Kind::Dict) mapping = &args;
  else pos.push_back(args);
  // Index of the next positional argument. '*' widths and converted values draw from the same
  // counter, in the order they appear.
  std::size_t next = 0;
  std::string out;
  for (std::size_t k = 0; k < fmt.size(); ++k) {
    char c = fmt[k];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++k >= fmt.size()) r.fail("incomplete format");
    if (fmt[k] == '%') {
      out += '%';
      continue;
    }
    // Stays null unless the conversion names a key; a null pointer later means that the value
    // comes from the positional arguments.
    const Value* value = nullptr;
    Value keyed;
    if (fmt[k] == '(') {
      auto close = fmt.find(')', k);
      if (close == std::string::npos) r.fail("incomplete format key");
      if (!mapping) r.fail("format requires a mapping");
      const Value* found = mapping->dict->find(fmt.substr(k + 1, close - k - 1));
      if (!found) r.fail("KeyError: " + stringRepr(fmt.substr(k + 1, close - k - 1)));
      keyed = *found;
      value = &keyed;
      k = close + 1;
    }
    Spec sp;
    // Flags may come in any order and repeat. '+' beats a space whichever is written first.
    for (; k < fmt.size() && std::string("-+ #0").find(fmt[k]) != std::string::npos; ++k) {
      if (fmt[k] == '-') sp.align = '<';
      else if (fmt[k] == '+') sp.sign = '+';
      else if (fmt[k] == ' ' && sp.sign != '+') sp.sign = ' ';
      else if (fmt[k] == '#') sp.alt = true;
      else if (fmt[k] == '0') sp.zero = true;
    }
    auto takeArg = [&]() -> Value {
      // The code relies on r.fail not returning: the next line would otherwise read past the end
      // of pos.
      if (next >= pos.size()) r.fail("not enough arguments for format string");
      return pos[next++];
    };
    if (k < fmt.size() && fmt[k] == '*') {
      // The width is taken before the value, so "%*d" with (5, 42) prints 42 in five columns.
      Value w = takeArg();
      if (!w.isIntegral()) r.fail("* wants int");
      if (w.asInt() > 100000 || w.asInt() < -100000) r.checkSize(kMaxOutputBytes + 1);
      sp.width = static_cast<int>(w.asInt());
      // A negative '*' width means left alignment with the absolute width, so -5 acts like the
      // flag '-' with width 5.
      if (sp.width < 0) {
        sp.align = '<';
        sp.width = -sp.width;
      }
      ++k;
    } else {
      int w = 0;
      bool any = false;
      for (; k < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[k])); ++k) {
        // Capping at every digit keeps w * 10 from overflowing, however many digits the format
        // contains.
        w = std::min(w * 10 + (fmt[k] - '0'), 100000);
        any = true;
      }
      if (any) sp.width = w;
    }
    if (k < fmt.size() && fmt[k] == '.') {
      ++k;
      int p = 0;
      for (; k < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[k])); ++k) p = std::min(p * 10 + (fmt[k] - '0'), 100000);
      // A point without digits counts as precision 0, not as a missing precision.
      sp.precision = p;
    }
    while (k < fmt.size() && (fmt[k] == 'l' || fmt[k] == 'h' || fmt[k] == 'L')) ++k;
    if (k >= fmt.size()) r.fail("incomplete format");
    char t = fmt[k];
    if (std::string("diouxXeEfFgGcrsa").find(t) == std::string::npos)
      r.fail(std::string("unsupported format character '") + t + "'");
    Value v = value ? *value : takeArg();
    // Left alignment cancels the '0' flag, since zeros after a number would change its value.
    if (sp.align == '<') sp.zero = false;
    sp.type = (t == 'i' || t == 'u') ? 'd' : t;
    if (t == 'd' || t == 'i' || t == 'u') {
      if (!v.isNumber()) r.fail("%" + std::string(1, t) + " format: a real number is required, not " + typeName(v));
      bool ok;
      Value iv = toInt(v, ok);
      // If toInt fails, v stays as it was, and formatNumber then prints a finite double beyond 64
      // bits or reports an error.
      if (ok) v = iv;
    }
    if (sp.precision >= 0 && (sp.type == 'd' || sp.type == 'x' || sp.type == 'X' || sp.type == 'o')) {
      // printf precision on integers is a minimum digit count
      std::string digits = formatOne(r, Value::integer(std::llabs(v.asInt())), Spec{' ', 0, 0, false, false, -1, -1, sp.type}, true);
      // Zeros are added before the sign, so the sign does not count as a digit: -42 with "%.5d"
      // becomes "00042" and then "-00042".
      if (static_cast<int>(digits.size()) < sp.precision) digits = std::string(static_cast<std::size_t>(sp.precision) - digits.size(), '0') + digits;
      if (v.asInt() < 0) digits = "-" + digits;
      else if (sp.sign) digits = std::string(1, sp.sign) + digits;
      out += padTo(digits, sp, '>');
    } else {
      out += formatOne(r, v, sp, true);
    }
    r.checkSize(out.size());
  }
  // Like Python, leftover arguments are an error only for tuples and non-subscriptable values.
  if (!mapping && args.kind != Kind::List && !args.isUndefined() && next < pos.size()) r.fail("not all arguments converted during string formatting");
  return out;
}

// Each replacement field is cut into name, conversion and spec. The name finds a value, the
// conversion may turn it into text, and formatOne applies the spec.
std::string braceFormat(Renderer& r, const std::string& fmt, const CallArgs& args) {
  std::string out;
  std::size_t autoIndex = 0;
  for (std::size_t k = 0; k < fmt.size(); ++k) {
    char c = fmt[k];
    if (c == '}') {
      if (k + 1 < fmt.size() && fmt[k + 1] == '}') ++k;
      else r.fail("Single '}' encountered in format string");
      out += '}';
      continue;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (k + 1 < fmt.size() && fmt[k + 1] == '{') {
      out += '{';
      ++k;
      continue;
    }
    auto close = fmt.find('}', k);
    if (close == std::string::npos) r.fail("Single '{' encountered in format string");
    std::string field = fmt.substr(k + 1, close - k - 1);
    k = close;
    std::string spec, conv;
    // The colon is split off before '!' is looked for, so a '!' used as fill, as in "{:!>5}",
    // stays in the spec.
    auto colon = field.find(':');
    if (colon != std::string::npos) {
      spec = field.substr(colon + 1);
      field = field.substr(0, colon);
    }
    auto bang = field.find('!');
    if (bang != std::string::npos) {
      conv = field.substr(bang + 1);
      field = field.substr(0, bang);
    }
    // The name ends at the first '.' or '['. npos means there is no path, and the lookup loop
    // below is then skipped.
    std::size_t nameEnd = field.find_first_of(".[");
    std::string name = field.substr(0, nameEnd);
    Value v;
    if (name.empty()) {
      if (autoIndex >= args.pos.size()) r.fail("Replacement index " + std::to_string(autoIndex) + " out of range for positional args tuple");
      v = args.pos[autoIndex++];
    } else if (std::all_of(name.begin(), name.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
      std::size_t idx = std::stoul(name);
      if (idx >= args.pos.size()) r.fail("Replacement index " + name + " out of range for positional args tuple");
      v = args.pos[idx];
    } else {
      bool found = false;
      for (auto& [kname, x] : args.kw) {
        if (kname == name) {
          v = x;
          found = true;
        }
      }
      if (!found) r.fail("KeyError: " + stringRepr(name));
    }
    std::size_t p = nameEnd;
    // Follows the path step by step, each result being the base of the next. "{user.tags[0]}"
    // looks up user, then attribute tags, then item 0.
    while (p != std::string::npos && p < field.size()) {
      if (field[p] == '.') {
        auto e = field.find_first_of(".[", p + 1);
        v = r.getAttr(v, field.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1));
        p = e;
      } else {
        auto e = field.find(']', p);
        if (e == std::string::npos) r.fail("Missing ']' in format string");
        std::string key = field.substr(p + 1, e - p - 1);
        // Only an all-digit key becomes an integer, so "[2]" is an index while "[-1]" is looked up
        // as the string "-1".
        bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); });
        v = r.getItem(v, digits ? Value::integer(std::stoll(key)) : Value::string(key));
        p = e + 1;
      }
    }
    // After a conversion v is a string, so the checks below hold the spec to the rules for text
    // even if the value was a number.
    if (conv == "r" || conv == "a") v = Value::string(repr(v));
    else if (conv == "s") v = Value::string(str(v));
    Spec sp;
    std::size_t q = 0;
    auto isAlign = [](char ch) { return ch == '<' || ch == '>' || ch == '^' || ch == '='; };
    // The fill form must be tested first. In "=>5" the '=' is the fill and '>' the alignment;
    // testing spec[0] first would take '=' as the alignment.
    if (spec.size() >= 2 && isAlign(spec[1])) {
      sp.fill = spec[0];
      sp.align = spec[1];
      q = 2;
    } else if (!spec.empty() && isAlign(spec[0])) {
      sp.align = spec[0];
      q = 1;
    }
    if (q < spec.size() && (spec[q] == '+' || spec[q] == '-' || spec[q] == ' ')) {
      if (spec[q] != '-') sp.sign = spec[q];
      ++q;
    }
    if (q < spec.size() && spec[q] == '#') {
      sp.alt = true;
      ++q;
    }
    // Only a zero at the start of the width is a flag: "05" is zero padding with width 5, "10" is
    // simply width 10.
    if (q < spec.size() && spec[q] == '0') {
      sp.zero = true;
      ++q;
    }
    int w = 0;
    bool any = false;
    for (; q < spec.size() && std::isdigit(static_cast<unsigned char>(spec[q])); ++q) {
      w = std::min(w * 10 + (spec[q] - '0'), 100000);
      any = true;
    }
    if (any) sp.width = w;
    // The group sign sits between width and precision: "12,.2f" turns 1234.5 into "1,234.50" with
    // four spaces in front.
    if (q < spec.size() && (spec[q] == ',' || spec[q] == '_')) sp.group = spec[q++];
    if (q < spec.size() && spec[q] == '.') {
      ++q;
      int pr = 0;
      for (; q < spec.size() && std::isdigit(static_cast<unsigned char>(spec[q])); ++q) pr = std::min(pr * 10 + (spec[q] - '0'), 100000);
      sp.precision = pr;
    }
    if (q < spec.size()) sp.type = spec[q++];
    // The parts are read in a fixed order, so characters out of place are left over here and
    // rejected.
    if (q < spec.size()) r.fail("Invalid format specifier '" + spec + "'");
    // Stricter than "%d": 3.7 is an error here, while percentFormat truncates it to 3.
    if (sp.type == 'd' && !v.isIntegral()) r.fail("Unknown format code 'd' for object of type '" + typeName(v) + "'");
    if (v.kind == Kind::String && sp.type != 0 && sp.type != 's')
      r.fail(std::string("Unknown format code '") + sp.type + "' for object of type 'str'");
    if (v.isNumber() && sp.type == 0 && v.kind != Kind::Float) sp.type = 'd';
    // A bool prints as a word only with an empty spec. With any spec it is formatted as a number,
    // so true with width 3 gives "  1".
    if (v.kind == Kind::Bool && spec.empty()) out += str(v);
    else out += formatOne(r, v, sp, false);
    // Checked after each field, so the output cannot keep growing over many wide fields before the
    // limit is noticed.
    r.checkSize(out.size());
  }
  return out;
}

}  // namespace velto::jinja

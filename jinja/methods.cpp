// Methods of str, dict and list values as templates call them (message.content.strip()).
#include <algorithm>

#include "jinja/jinja.h"
#include "jinja/render.h"
#include "jinja/text.h"

namespace velto::jinja {
namespace {

const Value kNone = Value::none();
const Value kUndef;

using Method = Value (*)(Renderer&, const Value& self, CallArgs&);

std::string strArg(Renderer& r, const Value& v, const char* what) {
  if (v.kind != Kind::String) r.fail(std::string(what) + " must be str, not " + typeName(v));
  return v.s;
}

// Returns null when the argument was left out, which the text helpers take as whitespace.
// Otherwise the result points into hold, so the caller must keep hold alive for as long as it uses
// the pointer.
const std::string* optChars(Renderer& r, const Value& v, std::string& hold) {
  if (v.isNone() || v.isUndefined()) return nullptr;
  hold = strArg(r, v, "chars");
  return &hold;
}

std::int64_t optInt(Renderer& r, const Value& v, std::int64_t def) {
  if (v.isNone() || v.isUndefined()) return def;
  if (!v.isIntegral()) r.fail("an integer is required, not " + typeName(v));
  return v.asInt();
}

// Code point offsets [b, e) of an optional start/end pair, Python style.
void span(Renderer& r, const CallArgs& a, std::size_t first, std::int64_t n, std::int64_t& b, std::int64_t& e) {
  // Negative offsets count from the end and are then clamped: with n = 5, start -3 becomes 2 and
  // start -9 becomes 0. Offsets beyond the end become n. The result may still have b > e, which
  // the callers have to handle.
  b = optInt(r, arg(a, first, "start", kNone), 0);
  e = optInt(r, arg(a, first + 1, "end", kNone), n);
  if (b < 0) b = std::max<std::int64_t>(0, b + n);
  if (e < 0) e = std::max<std::int64_t>(0, e + n);
  b = std::min(b, n);
  e = std::min(e, n);
}

Value affix(Renderer& r, const Value& self, CallArgs& a, bool prefix) {
  auto cps = text::decode(self.s);
  std::int64_t b, e;
  span(r, a, 1, static_cast<std::int64_t>(cps.size()), b, e);
  // Offsets are in code points, so the slice is cut from the decoded text and encoded again. After
  // that a byte comparison is enough, because equal UTF-8 text has equal bytes.
  std::string sub = b <= e ? text::encode(cps, static_cast<std::size_t>(b), static_cast<std::size_t>(e)) : std::string();
  const Value& what = arg(a, 0, prefix ? "prefix" : "suffix", kUndef);
  std::vector<std::string> options;
  // A tuple offers several alternatives and one match is enough. A list is not accepted and fails
  // in strArg.
  if (what.kind == Kind::Tuple) {
    for (auto& x : *what.list) options.push_back(strArg(r, x, prefix ? "startswith first arg" : "endswith first arg"));
  } else {
    options.push_back(strArg(r, what, prefix ? "startswith first arg" : "endswith first arg"));
  }
  // An inverted range matches nothing, not even an empty prefix. It is tested after the options
  // are read, so an argument of the wrong type still fails.
  if (b > e) return Value::boolean(false);
  for (auto& o : options) {
    // Besides skipping hopeless candidates, this keeps sub.size() - o.size() from wrapping around
    // in the suffix case.
    if (o.size() > sub.size()) continue;
    if (prefix ? sub.compare(0, o.size(), o) == 0 : sub.compare(sub.size() - o.size(), o.size(), o) == 0)
      return Value::boolean(true);
  }
  return Value::boolean(false);
}

Value mStartswith(Renderer& r, const Value& s, CallArgs& a) { return affix(r, s, a, true); }
Value mEndswith(Renderer& r, const Value& s, CallArgs& a) { return affix(r, s, a, false); }

Value stripImpl(Renderer& r, const Value& s, CallArgs& a, bool left, bool right) {
  std::string hold;
  return Value::string(text::strip(s.s, left, right, optChars(r, arg(a, 0, "chars", kNone), hold)));
}
Value mStrip(Renderer& r, const Value& s, CallArgs& a) { return stripImpl(r, s, a, true, true); }
Value mLstrip(Renderer& r, const Value& s, CallArgs& a) { return stripImpl(r, s, a, true, false); }
Value mRstrip(Renderer& r, const Value& s, CallArgs& a) { return stripImpl(r, s, a, false, true); }

// Shared by split and rsplit; right says from which end maxsplit is used up. A missing separator
// means splitting on whitespace, and the default of -1 sets no limit.
Value splitImpl(Renderer& r, const Value& s, CallArgs& a, bool right) {
  std::string hold;
  const std::string* sep = optChars(r, arg(a, 0, "sep", kNone), hold);
  std::int64_t maxsplit = optInt(r, arg(a, 1, "maxsplit", kNone), -1);
  std::vector<std::string> parts;
  try {
    parts = text::split(s.s, sep, maxsplit, right, kMaxIterations);
  } catch (const std::invalid_argument& e) {
    // Errors thrown by the text helper are passed to r.fail, so they surface as a render failure
    // like the others here.
    r.fail(e.what());
  }
  r.count(parts.size());
  List out;
  out.reserve(parts.size());
  for (auto& p : parts) {
    // The size has to be read before the string is moved away on the next line.
    r.charge(p.size());
    out.push_back(Value::string(std::move(p)));
  }
  return Value::makeList(std::move(out));
}
Value mSplit(Renderer& r, const Value& s, CallArgs& a) { return splitImpl(r, s, a, false); }
Value mRsplit(Renderer& r, const Value& s, CallArgs& a) { return splitImpl(r, s, a, true); }

Value mSplitlines(Renderer& r, const Value& s, CallArgs& a) {
  auto lines = text::splitlines(s.s, truthy(arg(a, 0, "keepends", kNone)), kMaxIterations);
  r.count(lines.size());
  List out;
  out.reserve(lines.size());
  for (auto& p : lines) {
    r.charge(p.size());
    out.push_back(Value::string(std::move(p)));
  }
  return Value::makeList(std::move(out));
}

Value mReplace(Renderer& r, const Value& s, CallArgs& a) {
  std::string from = strArg(r, arg(a, 0, "old", kUndef), "replace() argument 1");
  std::string to = strArg(r, arg(a, 1, "new", kUndef), "replace() argument 2");
  // The size cap goes into replace itself, because a short pattern with a long replacement can
  // multiply the text, and a check afterwards would come too late.
  try {
    return Value::string(text::replace(s.s, from, to, optInt(r, arg(a, 2, "count", kNone), -1), kMaxOutputBytes));
  } catch (const std::length_error& e) {
    r.fail(e.what());
  }
}

Value mUpper(Renderer&, const Value& s, CallArgs&) { return Value::string(text::upper(s.s)); }
Value mLower(Renderer&, const Value& s, CallArgs&) { return Value::string(text::lower(s.s)); }
Value mTitle(Renderer&, const Value& s, CallArgs&) { return Value::string(text::pyTitle(s.s)); }
Value mCapitalize(Renderer&, const Value& s, CallArgs&) { return Value::string(text::capitalize(s.s)); }
Value mCasefold(Renderer&, const Value& s, CallArgs&) { return Value::string(text::lower(s.s)); }

Value mSwapcase(Renderer&, const Value& s, CallArgs&) {
  std::string out;
  for (char32_t c : text::decode(s.s)) {
    // The case helpers take strings, so each code point is wrapped in one first. The result is
    // appended as a string and may be longer than one character.
    std::string one;
    text::appendUtf8(one, c);
    out += text::isUpperCp(c) ? text::lower(one) : text::isLowerCp(c) ? text::upper(one) : one;
  }
  return Value::string(std::move(out));
}

// Finds `sub` in code point range; returns a code point index or -1.
std::int64_t findImpl(Renderer& r, const Value& s, CallArgs& a, bool fromRight) {
  std::string sub = strArg(r, arg(a, 0, "sub", kUndef), "substring");
  auto cps = text::decode(s.s);
  auto needle = text::decode(sub);
  std::int64_t b, e;
  span(r, a, 1, static_cast<std::int64_t>(cps.size()), b, e);
  return fromRight ? text::rfind(cps, needle, b, e) : text::find(cps, needle, b, e);
}

Value mFind(Renderer& r, const Value& s, CallArgs& a) { return Value::integer(findImpl(r, s, a, false)); }
Value mRfind(Renderer& r, const Value& s, CallArgs& a) { return Value::integer(findImpl(r, s, a, true)); }
Value mIndex(Renderer& r, const Value& s, CallArgs& a) {
  auto k = findImpl(r, s, a, false);
  if (k < 0) r.fail("substring not found");
  return Value::integer(k);
}
Value mRindex(Renderer& r, const Value& s, CallArgs& a) {
  auto k = findImpl(r, s, a, true);
  if (k < 0) r.fail("substring not found");
  return Value::integer(k);
}

// Counts matches that do not overlap: after a hit the search goes on m code points further, so
// 'aaaa'.count('aa') finds 0 and 2 and returns 2.
Value mCount(Renderer& r, const Value& s, CallArgs& a) {
  std::string sub = strArg(r, arg(a, 0, "sub", kUndef), "substring");
  auto cps = text::decode(s.s);
  auto needle = text::decode(sub);
  std::int64_t b, e;
  span(r, a, 1, static_cast<std::int64_t>(cps.size()), b, e);
  if (b > e) return Value::integer(0);
  // An empty substring matches at each position including the end, so 'abc'.count('') is 3 - 0 + 1
  // = 4. Without this case m would be 0 and the loop below would never advance.
  if (needle.empty()) return Value::integer(e - b + 1);
  std::int64_t n = 0, m = static_cast<std::int64_t>(needle.size());
  for (std::int64_t k = b; (k = text::find(cps, needle, k, e)) >= 0; k += m) ++n;
  return Value::integer(n);
}

Value mFormat(Renderer& r, const Value& s, CallArgs& a) { return Value::string(braceFormat(r, s.s, a)); }

Value mJoin(Renderer& r, const Value& s, CallArgs& a) {
  std::string out;
  bool first = true;
  for (auto& x : r.iterate(arg(a, 0, "iterable", kUndef))) {
    // Items are not converted: a number in the list fails, as with Python's str.join.
    if (x.kind != Kind::String) r.fail("sequence item: expected str instance, " + typeName(x) + " found");
    if (!first) out += s.s;
    first = false;
    out += x.s;
    // Checked after each item, so a long join stops soon after it passes the limit instead of
    // building the whole string first.
    r.checkSize(out.size());
  }
  return Value::string(std::move(out));
}

// The predicate is a template argument so that each instance is a plain function that fits the
// Method pointer in the table. Empty text gives false, though all_of alone would say true.
template <bool (*Pred)(char32_t)>
Value charClass(Renderer&, const Value& s, CallArgs&) {
  auto cps = text::decode(s.s);
  return Value::boolean(!cps.empty() && std::all_of(cps.begin(), cps.end(), Pred));
}

// One letter of the wrong case decides the answer at once. Otherwise at least one cased character
// is required: 'A1' is upper case, but '12' is neither upper nor lower.
bool caseCheck(const std::string& s, bool upper) {
  bool cased = false;
  for (char32_t c : text::decode(s)) {
    if (upper ? text::isLowerCp(c) : text::isUpperCp(c)) return false;
    if (text::isCased(c)) cased = true;
  }
  return cased;
}
Value mIsupper(Renderer&, const Value& s, CallArgs&) { return Value::boolean(caseCheck(s.s, true)); }
Value mIslower(Renderer&, const Value& s, CallArgs&) { return Value::boolean(caseCheck(s.s, false)); }

// Pads on the right when where is negative, on the left when it is positive, and on both sides
// when it is zero. The width counts code points, and text that is already wide enough comes back
// unchanged.
Value pad(Renderer& r, const Value& s, CallArgs& a, int where) {
  std::int64_t width = optInt(r, arg(a, 0, "width", kUndef), 0);
  std::string fill = " ";
  const Value& f = arg(a, 1, "fillchar", kNone);
  if (f.kind == Kind::String) {
    if (text::length(f.s) != 1) r.fail("The fill character must be exactly one character long");
    fill = f.s;
  }
  auto len = static_cast<std::int64_t>(text::length(s.s));
  if (width <= len) return s;
  // The order matters: the width alone is checked first, so the product with the byte length of
  // the fill character on the next line cannot overflow.
  r.checkSize(static_cast<std::size_t>(width));
  r.checkSize(static_cast<std::size_t>(width) * fill.size());
  std::int64_t total = width - len;
  // When centring leaves an odd number of fills, the extra one goes left only if the width is odd
  // too, as in CPython. Width 5 with length 2 gives total 3 and left 1 + 1 = 2; width 4 with
  // length 1 gives total 3 and left 1.
  std::int64_t left = where < 0 ? 0 : where > 0 ? total : total / 2 + (total & width & 1);
  std::string out;
  for (std::int64_t k = 0; k < left; ++k) out += fill;
  out += s.s;
  for (std::int64_t k = 0; k < total - left; ++k) out += fill;
  return Value::string(std::move(out));
}
Value mLjust(Renderer& r, const Value& s, CallArgs& a) { return pad(r, s, a, -1); }
Value mRjust(Renderer& r, const Value& s, CallArgs& a) { return pad(r, s, a, 1); }
Value mCenter(Renderer& r, const Value& s, CallArgs& a) { return pad(r, s, a, 0); }

Value mZfill(Renderer& r, const Value& s, CallArgs& a) {
  std::int64_t width = optInt(r, arg(a, 0, "width", kUndef), 0);
  auto len = static_cast<std::int64_t>(text::length(s.s));
  if (width <= len) return s;
  r.checkSize(static_cast<std::size_t>(width));
  std::string zeros(static_cast<std::size_t>(width - len), '0');
  // A sign stays in front of the zeros: '-5' with width 4 becomes '-005'.
  if (!s.s.empty() && (s.s[0] == '-' || s.s[0] == '+')) return Value::string(s.s.substr(0, 1) + zeros + s.s.substr(1));
  return Value::string(zeros + s.s);
}

Value mRemoveprefix(Renderer& r, const Value& s, CallArgs& a) {
  std::string p = strArg(r, arg(a, 0, "prefix", kUndef), "prefix");
  // When the prefix matches, the text is at least as long as it, so the substr offset is within
  // range. An empty prefix matches and removes nothing.
  return Value::string(s.s.compare(0, p.size(), p) == 0 ? s.s.substr(p.size()) : s.s.get());
}
Value mRemovesuffix(Renderer& r, const Value& s, CallArgs& a) {
  std::string p = strArg(r, arg(a, 0, "suffix", kUndef), "suffix");
  // The length test must come before the subtraction, which would wrap around for a suffix longer
  // than the text.
  if (!p.empty() && s.s.size() >= p.size() && s.s.compare(s.s.size() - p.size(), p.size(), p) == 0)
    return Value::string(s.s.substr(0, s.s.size() - p.size()));
  return s;
}

Value partitionImpl(Renderer& r, const Value& s, CallArgs& a, bool right) {
  std::string sep = strArg(r, arg(a, 0, "sep", kUndef), "separator");
  if (sep.empty()) r.fail("empty separator");
  auto at = right ? text::rfind(s.s, sep) : text::find(s.s, sep);
  // Without a match the whole text goes first for partition and last for rpartition, so the three
  // parts joined together always give the original.
  if (at == std::string::npos) {
    return right ? Value::makeTuple({Value::string(""), Value::string(""), s})
                 : Value::makeTuple({s, Value::string(""), Value::string("")});
  }
  r.charge(s.s.size());
  // 'a=b=c' splits into 'a', '=', 'b=c' from the left and into 'a=b', '=', 'c' from the right.
  return Value::makeTuple({Value::string(s.s.substr(0, at)), Value::string(sep), Value::string(s.s.substr(at + sep.size()))});
}
Value mPartition(Renderer& r, const Value& s, CallArgs& a) { return partitionImpl(r, s, a, false); }
Value mRpartition(Renderer& r, const Value& s, CallArgs& a) { return partitionImpl(r, s, a, true); }

// dict methods
Value mItems(Renderer& r, const Value& d, CallArgs&) {
  // The items are counted before the list is built, so a render over its loop limit need not pay
  // for the copy. keys and values do the same.
  r.count(d.dict->items.size());
  List out;
  out.reserve(d.dict->items.size());
  for (auto& [k, v] : d.dict->items) out.push_back(Value::makeTuple({k, v}));
  return Value::makeList(std::move(out));
}
Value mKeys(Renderer& r, const Value& d, CallArgs&) {
  r.count(d.dict->items.size());
  List out;
  for (auto& kv : d.dict->items) out.push_back(kv.first);
  return Value::makeList(std::move(out));
}
Value mValues(Renderer& r, const Value& d, CallArgs&) {
  r.count(d.dict->items.size());
  List out;
  for (auto& kv : d.dict->items) out.push_back(kv.second);
  return Value::makeList(std::move(out));
}
Value mGet(Renderer&, const Value& d, CallArgs& a) {
  const Value* v = d.dict->find(arg(a, 0, "key", kUndef));
  // The default is used only when the key is absent; a key stored with the value None gives None.
  return v ? *v : arg(a, 1, "default", kNone);
}
// Makes a shallow copy for dicts and sequences alike. Copying the Value alone would leave both
// sharing one container, so the container is duplicated; nested lists and dicts inside it remain
// shared.
Value mCopy(Renderer& r, const Value& d, CallArgs&) {
  r.count(d.dict ? d.dict->items.size() : d.list ? d.list->size() : 0);
  Value c = d;
  if (d.dict) c.dict = std::make_shared<Dict>(*d.dict);
  if (d.list) c.list = std::make_shared<List>(*d.list);
  return c;
}

// list methods
Value mListIndex(Renderer& r, const Value& l, CallArgs& a) {
  const Value& x = arg(a, 0, "value", kUndef);
  for (std::size_t k = 0; k < l.list->size(); ++k) {
    if (r.same((*l.list)[k], x)) {
      // Only the items looked at are counted: a hit at index 2 costs three steps, a miss costs the
      // whole list.
      r.count(k + 1);
      return Value::integer(static_cast<std::int64_t>(k));
    }
  }
  r.count(l.list->size());
  r.fail(repr(x) + " is not in list");
}
Value mListCount(Renderer& r, const Value& l, CallArgs& a) {
  const Value& x = arg(a, 0, "value", kUndef);
  r.count(l.list->size());
  return Value::integer(std::count_if(l.list->begin(), l.list->end(), [&](const Value& y) { return r.same(x, y); }));
}

struct Entry {
  const char* name;
  Method fn;
};

const Entry kStrMethods[] = {
    {"startswith", mStartswith}, {"endswith", mEndswith}, {"strip", mStrip}, {"lstrip", mLstrip},
    {"rstrip", mRstrip}, {"split", mSplit}, {"rsplit", mRsplit}, {"splitlines", mSplitlines},
    {"replace", mReplace}, {"upper", mUpper}, {"lower", mLower}, {"title", mTitle},
    {"capitalize", mCapitalize}, {"casefold", mCasefold}, {"swapcase", mSwapcase}, {"find", mFind},
    {"rfind", mRfind}, {"index", mIndex}, {"rindex", mRindex}, {"count", mCount}, {"format", mFormat},
    {"join", mJoin}, {"isdigit", charClass<text::isDigit>}, {"isdecimal", charClass<text::isDigit>},
    {"isnumeric", charClass<text::isAlnum>}, {"isalpha", charClass<text::isAlpha>},
    {"isalnum", charClass<text::isAlnum>}, {"isspace", charClass<text::isSpace>}, {"isupper", mIsupper},
    {"islower", mIslower}, {"ljust", mLjust}, {"rjust", mRjust}, {"center", mCenter}, {"zfill", mZfill},
    {"removeprefix", mRemoveprefix}, {"removesuffix", mRemovesuffix}, {"partition", mPartition},
    {"rpartition", mRpartition},
};
const Entry kDictMethods[] = {{"items", mItems}, {"keys", mKeys}, {"values", mValues}, {"get", mGet}, {"copy", mCopy}};
const Entry kListMethods[] = {{"index", mListIndex}, {"count", mListCount}, {"copy", mCopy}};
// These names have no implementation here. They are listed so that getMethod can answer that the
// access is unsafe instead of claiming that the attribute does not exist.
const char* const kDictMutators[] = {"update", "pop", "popitem", "setdefault", "clear"};
const char* const kListMutators[] = {"append", "extend", "insert", "pop", "remove", "reverse", "sort", "clear"};

// The table size is deduced from the array, so adding a row needs no other change. Returns null
// when the name is not listed.
template <std::size_t N>
Method lookup(const Entry (&table)[N], const std::string& name) {
  for (auto& e : table)
    if (name == e.name) return e.fn;
  return nullptr;
}

template <std::size_t N>
bool listed(const char* const (&names)[N], const std::string& name) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

// Looks up the name by the kind of obj and returns a function bound to it. An unknown or refused
// name gives an undefined value carrying the message, not an immediate failure, so a template can
// still test whether the method exists.
Value getMethod(const Value& obj, const std::string& name) {
  Method m = nullptr;
  bool unsafe = false;
  if (obj.kind == Kind::String) {
    m = lookup(kStrMethods, name);
  } else if (obj.kind == Kind::Dict) {
    m = lookup(kDictMethods, name);
    unsafe = listed(kDictMutators, name);
  } else if (obj.isSequence()) {
    m = lookup(kListMethods, name);
    // Tuples share the list methods but have no mutators in Python, so pop on a tuple is reported
    // as a missing attribute.
    unsafe = obj.kind == Kind::List && listed(kListMutators, name);
  }
  if (unsafe) return Value::undefined("access to attribute '" + name + "' of '" + typeName(obj) + "' object is unsafe.");
  if (!m) return Value::undefined("'" + typeName(obj) + " object' has no attribute '" + name + "'");
  // The functions below capture this copy and not the obj reference, which may be gone by the time
  // a template calls the method.
  Value self = obj;
  if (obj.kind == Kind::String && obj.markup) {
    // Methods of markup escape their text arguments and give markup back.
    bool escapesArgs = name == "replace" || name == "format" || name == "join" || name == "center" ||
                       name == "ljust" || name == "rjust";
    return Value::function(name, [m, self, escapesArgs](Renderer& r, CallArgs& a) {
      r.walk(self.s.size());
      if (escapesArgs) {
        // Escapes strings in place and strings one level down in a sequence, which is what join
        // needs for its list of parts. Other values pass unchanged. A sequence is replaced by a
        // new list, so the caller's own list is not altered, and a tuple also arrives as a list.
        auto esc = [&r](Value& x) {
          if (x.kind == Kind::String) x = Value::markupString(escapeForMarkup(x));
          else if (x.isSequence()) {
            r.count(x.list->size());
            List items;
            for (auto& y : *x.list) items.push_back(y.kind == Kind::String ? Value::markupString(escapeForMarkup(y)) : y);
            x = Value::makeList(std::move(items));
          }
        };
        // The arguments are escaped before the method runs, so the text they add is already
        // escaped when the result is marked as markup below.
        for (auto& x : a.pos) esc(x);
        for (auto& kv : a.kw) esc(kv.second);
      }
      Value out = m(r, self, a);
      r.chargeResult(out, self, a);
      if (out.kind == Kind::String) out.markup = true;
      if (out.isSequence()) {
        r.count(out.list->size());
        // Strings inside a returned sequence need the flag as well, so that the pieces of a split
        // stay markup. They are flagged in a copy, which is then wrapped in the kind it had: a
        // list for split, a tuple for partition.
        List items = *out.list;
        for (auto& y : items)
          if (y.kind == Kind::String) y.markup = true;
        out = out.kind == Kind::List ? Value::makeList(std::move(items)) : Value::makeTuple(std::move(items));
      }
      return out;
    });
  }
  return Value::function(name, [m, self](Renderer& r, CallArgs& a) {
    // Text methods read their text whole.
    r.walk(self.s.size());
    Value out = m(r, self, a);
    r.chargeResult(out, self, a);
    return out;
  });
}

}  // namespace velto::jinja

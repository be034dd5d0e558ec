// Filters, tests and global functions, with jinja2's names and defaults.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "jinja/jinja.h"
#include "jinja/builtins.h"
#include "jinja/render.h"
#include "jinja/text.h"

namespace velto::jinja {

// Finds one argument of a filter call: the position wins, then the keyword, then def. If both are
// given, the keyword is ignored. The result is a value, so a caller may bind it to a const
// reference or pass a temporary as the default.
Value arg(const CallArgs& a, std::size_t index, const char* name, const Value& def) {
  if (index < a.pos.size()) return a.pos[index];
  for (auto& [k, v] : a.kw)
    if (k == name) return v;
  return def;
}

namespace {

using namespace builtins;

// An undefined value has length 0 instead of failing. The default branch returns nothing, so this
// function, like others here, depends on r.fail never returning.
Value fLength(Renderer& r, const Value& v, CallArgs&) {
  switch (v.kind) {
    case Kind::String: return Value::integer(static_cast<std::int64_t>(text::length(v.s)));
    case Kind::List: case Kind::Tuple: return Value::integer(static_cast<std::int64_t>(v.list->size()));
    case Kind::Dict: return Value::integer(static_cast<std::int64_t>(v.dict->items.size()));
    case Kind::Undefined: return Value::integer(0);
    case Kind::Loop: return Value::integer(v.loop->length);
    default: r.fail("object of type '" + typeName(v) + "' has no len()");
  }
}

Value fJoin(Renderer& r, const Value& v, CallArgs& a) {
  std::string sep = str(arg(a, 0, "d", kEmpty));
  const Value& attribute = arg(a, 1, "attribute", kNone);
  std::string out;
  bool first = true;
  for (auto& item : r.iterate(v)) {
    if (!first) out += sep;
    first = false;
    out += str(attrOrSelf(r, item, attribute));
    // Checked after each item, so an oversized result stops while it grows and not once it is
    // complete.
    r.checkSize(out.size());
  }
  r.charge(out.size());
  return Value::string(std::move(out));
}

// Text filters keep the markup mark of their input, as markupsafe's str methods do.
Value sameKind(const Value& in, std::string out) {
  Value v = Value::string(std::move(out));
  // Only a string input can pass the mark on; the text made from a number or a list stays
  // unmarked.
  v.markup = in.kind == Kind::String && in.markup;
  return v;
}

Value fUpper(Renderer&, const Value& v, CallArgs&) { return sameKind(v, text::upper(str(v))); }
Value fLower(Renderer&, const Value& v, CallArgs&) { return sameKind(v, text::lower(str(v))); }
Value fCapitalize(Renderer&, const Value& v, CallArgs&) { return sameKind(v, text::capitalize(str(v))); }

// Capitalises each word, words starting after '-', whitespace or an opening bracket.
Value fTitle(Renderer&, const Value& v, CallArgs&) {
  const std::string& source = str(v);
  auto cps = text::decode(source);
  std::string out;
  out.reserve(source.size());
  auto isSep = [](char32_t c) { return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || text::isSpace(c); };
  std::size_t k = 0;
  while (k < cps.size()) {
    std::size_t b = k;
    bool sep = isSep(cps[k]);
    while (k < cps.size() && isSep(cps[k]) == sep) ++k;
    if (std::all_of(cps.begin() + b, cps.begin() + k, [](char32_t c) { return c < 0x80; })) {
      for (std::size_t i = b; i < k; ++i) {  // ASCII, without a case map
        char c = static_cast<char>(cps[i]);
        if (i == b && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (i > b && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        out += c;
      }
      continue;
    }
    out += text::upper(text::encode(cps, b, b + 1));
    out += text::lower(text::encode(cps, b + 1, k));
  }
  return sameKind(v, std::move(out));
}

Value fTrim(Renderer&, const Value& v, CallArgs& a) {
  const Value& chars = arg(a, 0, "chars", kNone);
  std::string c = str(chars);
  // c is filled even when chars is absent, so without this test the printed form of none would be
  // taken as the characters to strip.
  return sameKind(v, text::strip(str(v), true, true, chars.isNone() || chars.isUndefined() ? nullptr : &c));
}

Value fReplace(Renderer& r, const Value& v, CallArgs& a) {
  const Value& cnt = arg(a, 2, "count", kNone);
  std::int64_t count = cnt.isNone() ? -1 : needInt(r, cnt, "count");
  // The output limit goes into text::replace, since a short pattern with a long replacement can
  // multiply the size. Its length_error is turned into a template failure here.
  try {
    return Value::string(text::replace(str(v), str(arg(a, 0, "old", kEmpty)), str(arg(a, 1, "new", kEmpty)), count,
                                       kMaxOutputBytes));
  } catch (const std::length_error& e) {
    r.fail(e.what());
  }
}

Value fDefault(Renderer&, const Value& v, CallArgs& a) {
  bool boolean = truthy(arg(a, 1, "boolean", kFalse));
  // By default only an undefined value is replaced: 0 with a default of 5 stays 0. With boolean
  // set, a falsy value is replaced too, and the same call gives 5.
  if (v.isUndefined() || (boolean && !truthy(v))) return arg(a, 0, "default_value", kEmpty);
  return v;
}

Value fFirst(Renderer& r, const Value& v, CallArgs&) {
  // Lists and tuples are read in place; other kinds are first expanded by iterate. An empty input
  // gives an undefined value, so a later default filter can still replace it.
  if (v.isSequence()) return v.list->empty() ? Value::undefined("No first item, sequence was empty.") : v.list->front();
  List items = r.iterate(v);
  if (items.empty()) return Value::undefined("No first item, sequence was empty.");
  return items.front();
}

Value fLast(Renderer& r, const Value& v, CallArgs&) {
  if (v.isSequence()) return v.list->empty() ? Value::undefined("No last item, sequence was empty.") : v.list->back();
  List items = r.iterate(v);
  if (items.empty()) return Value::undefined("No last item, sequence was empty.");
  return items.back();
}

Value fList(Renderer& r, const Value& v, CallArgs&) { return Value::makeList(r.iterate(v)); }

Value fMap(Renderer& r, const Value& v, CallArgs& a) {
  List out;
  // jinja2 maps (and selects) over nothing when the value is falsy, whatever its type.
  List items = truthy(v) ? r.iterate(v) : List();
  const Value* attribute = nullptr;
  const Value* def = nullptr;
  for (auto& [k, x] : a.kw) {
    if (k == "attribute") attribute = &x;
    if (k == "default") def = &x;
  }
  // With an attribute keyword, map reads that attribute from each item and ignores positional
  // arguments. The default fills in only where the attribute is undefined.
  if (attribute) {
    for (auto& item : items) {
      Value x = attrOrSelf(r, item, *attribute);
      if (x.isUndefined() && def) x = *def;
      out.push_back(std::move(x));
    }
    return Value::makeList(std::move(out));
  }
  if (a.pos.empty()) r.fail("map requires a filter argument");
  std::string name = needString(r, a.pos[0], "filter name");
  FilterFn f = findFilter(name);  // an unknown name fails at the first item, as in jinja2
  // The first positional argument named the filter; the others and the keywords are passed on to
  // it.
  CallArgs rest;
  rest.pos.assign(a.pos.begin() + 1, a.pos.end());
  rest.kw = a.kw;
  out.reserve(items.size());
  for (auto& item : items) {
    // A filter takes its arguments by mutable reference, so each item gets a fresh copy.
    CallArgs copy = rest;
    out.push_back(f ? r.filter(f, item, copy) : r.filter(name, item, copy));
  }
  return Value::makeList(std::move(out));
}

// Shared body of the four select and reject filters: byAttr tests an attribute of the item in
// place of the item, and keep says which test result stays. The list receives the original items,
// not the attribute values.
Value selectImpl(Renderer& r, const Value& v, CallArgs& a, bool byAttr, bool keep) {
  // Position of the test name: 0 for select, 1 after the attribute of selectattr. For
  // selectattr("role", "equalto", "user") the test is pos[1] and only "user" is passed on to it.
  std::size_t off = byAttr ? 1 : 0;
  Value attribute = byAttr ? arg(a, 0, "attribute", kNone) : kNone;
  List out;
  for (auto& item : truthy(v) ? r.iterate(v) : List()) {
    Value subject = byAttr ? attrOrSelf(r, item, attribute) : item;
    bool ok;
    // Without a test name, the truth of the subject decides.
    if (a.pos.size() <= off) {
      ok = truthy(subject);
    } else {
      CallArgs rest;
      rest.pos.assign(a.pos.begin() + static_cast<std::ptrdiff_t>(off) + 1, a.pos.end());
      rest.kw = a.kw;
      ok = r.test(needString(r, a.pos[off], "test name"), subject, rest);
    }
    if (ok == keep) out.push_back(item);
  }
  return Value::makeList(std::move(out));
}

Value fSelect(Renderer& r, const Value& v, CallArgs& a) { return selectImpl(r, v, a, false, true); }
Value fReject(Renderer& r, const Value& v, CallArgs& a) { return selectImpl(r, v, a, false, false); }
Value fSelectAttr(Renderer& r, const Value& v, CallArgs& a) { return selectImpl(r, v, a, true, true); }
Value fRejectAttr(Renderer& r, const Value& v, CallArgs& a) { return selectImpl(r, v, a, true, false); }

// The first item of each key, in order; linear in the items: the keys seen go
// into a KeyIndex, which finds an equal key without comparing it with each.
Value fUnique(Renderer& r, const Value& v, CallArgs& a) {
  bool cs = truthy(arg(a, 0, "case_sensitive", kFalse));
  const Value& attribute = arg(a, 1, "attribute", kNone);
  List out, seen;
  KeyIndex index;
  // The index stores positions in seen, not keys, and resolves them through this function.
  auto keyAt = [&seen](std::size_t k) -> const Value& { return seen[k]; };
  for (auto& item : r.iterate(v)) {
    Value key = sortKey(r, attrOrSelf(r, item, attribute), cs);
    // Refused because these kinds cannot be dictionary keys in Python; a tuple passes this check.
    if (key.kind == Kind::List || key.kind == Kind::Dict || key.kind == Kind::Namespace)
      r.fail("unhashable type: '" + typeName(key) + "'");
    // Keys that share a hash are told apart by comparing them.
    CompareWork work;
    const bool dup = index.find(key, keyAt, &work) != KeyIndex::npos;
    // Charges the comparisons to the renderer, so many keys with the same hash do not go
    // uncounted.
    r.count(work);
    if (!dup) {
      // Has to come before the push: seen.size() is the position the key is about to take, and the
      // key is moved away on the next line.
      index.add(key, seen.size());
      seen.push_back(std::move(key));
      out.push_back(item);
    }
  }
  return Value::makeList(std::move(out));
}

// Turns the attribute argument of sort into a list of paths: "a, b.c" gives "a" and "b.c", with
// the spaces stripped. An integer becomes a single path of its digits. An empty result tells fSort
// to compare the items themselves.
std::vector<std::string> splitAttributes(const Value& attribute) {
  std::vector<std::string> parts;
  if (attribute.isNone() || attribute.isUndefined()) return parts;
  if (attribute.isIntegral()) return {std::to_string(attribute.asInt())};
  std::string s = str(attribute);
  std::size_t pos = 0;
  while (true) {
    auto comma = s.find(',', pos);
    parts.push_back(text::strip(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), true, true, nullptr));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return parts;
}

Value fSort(Renderer& r, const Value& v, CallArgs& a) {
  bool reverse = truthy(arg(a, 0, "reverse", kFalse));
  bool cs = truthy(arg(a, 1, "case_sensitive", kFalse));
  auto attrs = splitAttributes(arg(a, 2, "attribute", kNone));
  List items = r.iterate(v);
  // Each key is computed once and paired with the item's original position, so sorting moves keys
  // and positions and leaves the items in place.
  std::vector<std::pair<Value, std::size_t>> keyed;
  for (std::size_t k = 0; k < items.size(); ++k) {
    Value key;
    if (attrs.empty()) {
      key = sortKey(r, items[k], cs);
    } else if (attrs.size() == 1) {
      key = sortKey(r, attrPath(r, items[k], attrs[0]), cs);
    } else {
      List parts;
      for (auto& at : attrs) parts.push_back(sortKey(r, attrPath(r, items[k], at), cs));
      // With several attributes the key is a tuple, so a later attribute matters only where the
      // earlier ones are equal.
      key = Value::makeTuple(std::move(parts));
    }
    keyed.emplace_back(std::move(key), k);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    // Reverse swaps the operands instead of turning the result round, so equal items keep their
    // input order, as with Python's sorted. Keys 2, 1, 2 come out as the first 2, the second 2,
    // then 1.
    return reverse ? sortLess(r, y.first, x.first) : sortLess(r, x.first, y.first);
  });
  List out;
  for (auto& [key, k] : keyed) out.push_back(items[k]);
  return Value::makeList(std::move(out));
}

Value fReverse(Renderer& r, const Value& v, CallArgs&) {
  if (v.kind == Kind::String) {
    // Reversed by code point; reversing the bytes would break multi-byte characters.
    auto cps = text::decode(v.s);
    std::reverse(cps.begin(), cps.end());
    return Value::string(text::encode(cps, 0, cps.size()));
  }
  List items = r.iterate(v);
  std::reverse(items.begin(), items.end());
  return Value::makeList(std::move(items));
}

Value fItems(Renderer& r, const Value& v, CallArgs&) {
  if (v.isUndefined()) return Value::makeList();
  if (v.kind != Kind::Dict) r.fail("Can only get item pairs from a mapping.");
  // Counted before the pairs are built, so a limit on the work can stop a large mapping first.
  r.count(v.dict->items.size());
  List out;
  for (auto& [k, x] : v.dict->items) out.push_back(Value::makeTuple({k, x}));
  return Value::makeList(std::move(out));
}

Value fDictsort(Renderer& r, const Value& v, CallArgs& a) {
  if (v.kind != Kind::Dict) r.fail("dictsort expects a mapping, not " + typeName(v));
  bool cs = truthy(arg(a, 0, "case_sensitive", kFalse));
  std::string by = str(arg(a, 1, "by", Value::string("key")));
  bool reverse = truthy(arg(a, 2, "reverse", kFalse));
  // 0 sorts by key and 1 by value; -1 marks another word, which fails below.
  int pos = by == "key" ? 0 : by == "value" ? 1 : -1;
  if (pos < 0) r.fail("You can only sort by either \"key\" or \"value\"");
  r.count(v.dict->items.size());
  // The keys once per pair, not once per comparison.
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(v.dict->items.size());
  for (auto& [k, x] : v.dict->items) keyed.emplace_back(sortKey(r, pos == 0 ? k : x, cs), Value::makeTuple({k, x}));
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    // Swapped operands keep equal pairs in insertion order, as in fSort.
    return reverse ? sortLess(r, y.first, x.first) : sortLess(r, x.first, y.first);
  });
  List pairs;
  pairs.reserve(keyed.size());
  for (auto& kp : keyed) pairs.push_back(std::move(kp.second));
  return Value::makeList(std::move(pairs));
}

Value fToJson(Renderer& r, const Value& v, CallArgs& a) {
  JsonOptions o;
  o.ensureAscii = truthy(arg(a, 0, "ensure_ascii", kFalse));
  const Value& indent = arg(a, 1, "indent", kNone);
  if (indent.isIntegral()) {
    // Has to come before the indent string is created, or a huge number would allocate that much
    // first. A negative indent counts as 0, which still puts items on separate lines.
    r.checkSize(static_cast<std::size_t>(std::max<std::int64_t>(0, indent.asInt())));
    o.pretty = true;
    o.indent = std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, indent.asInt())), ' ');
  } else if (indent.kind == Kind::String) {
    o.pretty = true;
    o.indent = indent.s;
  } else if (!indent.isNone()) {
    r.fail("indent must be an integer or a string, not " + typeName(indent));
  }
  // In pretty output a line break follows the comma, so the separator carries no space. Separators
  // given by the caller are read afterwards and override this.
  if (o.pretty) o.itemSep = ",";
  const Value& seps = arg(a, 2, "separators", kNone);
  if (seps.isSequence()) {
    if (seps.list->size() != 2) r.fail("separators must be a pair of strings");
    o.itemSep = needString(r, (*seps.list)[0], "item separator");
    o.keySep = needString(r, (*seps.list)[1], "key separator");
  }
  o.sortKeys = truthy(arg(a, 3, "sort_keys", kFalse));
  try {
    std::string out = toJson(v, o);
    r.checkSize(out.size());
    return Value::string(std::move(out));
  } catch (const std::invalid_argument& e) {
    // toJson reports what it cannot write as invalid_argument, which becomes a template failure
    // here.
    r.fail(e.what());
  }
}

Value fString(Renderer&, const Value& v, CallArgs&) { return sameKind(v, str(v)); }

Value fInt(Renderer& r, const Value& v, CallArgs& a) {
  // An undefined value fails even when a default is given, with its own message if it carries one.
  if (v.isUndefined()) r.fail(v.s.empty() ? "int of an undefined value" : v.s);
  const Value& def = arg(a, 0, "default", kZero);
  std::int64_t base = needInt(r, arg(a, 1, "base", Value::integer(10)), "base");
  // Base 0 is let through: in Python it means that the prefix of the text decides.
  if (base != 0 && (base < 2 || base > 36)) r.fail("int() base must be >= 2 and <= 36, or 0");
  bool ok = false;
  Value x = toInt(v, ok, static_cast<int>(base));
  // The default is for a value that does not convert; a bad base has already failed above.
  return ok ? x : def;
}

Value fFloat(Renderer& r, const Value& v, CallArgs& a) {
  if (v.isUndefined()) r.fail(v.s.empty() ? "float of an undefined value" : v.s);
  bool ok = false;
  Value x = toFloat(v, ok);
  // Only a failed conversion reaches the default, 0.0 unless the call names another.
  return ok ? x : arg(a, 0, "default", Value::real(0.0));
}

Value fRound(Renderer& r, const Value& v, CallArgs& a) {
  std::int64_t precision = needInt(r, arg(a, 0, "precision", kZero), "precision");
  std::string method = str(arg(a, 1, "method", Value::string("common")));
  if (!v.isNumber()) r.fail("round expects a number, not " + typeName(v));
  if (method != "common" && method != "ceil" && method != "floor")
    r.fail("method must be 'common', 'ceil' or 'floor'");
  // An integer has nothing to round at zero or more decimals and stays an integer. Elsewhere in
  // this filter the result is a float, also for integers under ceil, floor or a negative
  // precision.
  if (method == "common" && v.isIntegral() && precision >= 0) return Value::integer(v.asInt());
  double x = v.asDouble();
  double scale = std::pow(10.0, static_cast<double>(precision));
  // 1.234 at precision 2 gives 123.4, then 124, then 1.24.
  if (method == "ceil") return Value::real(std::ceil(x * scale) / scale);
  if (method == "floor") return Value::real(std::floor(x * scale) / scale);
  // Python's round(): exact half-even on the decimal value, via correctly rounded printing.
  if (!std::isfinite(x)) return Value::real(x);
  // Bounds the precision before it is narrowed to int below.
  if (precision > 300) return Value::real(x);
  char buf[512];
  if (precision >= 0) {
    // Printing rounds the exact binary value: 2.675 is stored slightly below that, so two decimals
    // give 2.67. A very large number with many decimals can exceed buf; snprintf then cuts the
    // text, but only zeros are lost, because doubles of that size have no fraction.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), x);
    return Value::real(std::strtod(buf, nullptr));
  }
  // Even the largest double is below half of 10 to the 309th, so the result is a zero with the
  // sign of x.
  if (precision < -308) return Value::real(std::copysign(0.0, x));
  // Rounds to a multiple of a power of ten: 1250 at precision -2 is divided by 100 to 12.5, goes
  // to the even 12 in the default rounding mode and returns as 1200.
  double y = std::nearbyint(x / (1.0 / scale)) * (1.0 / scale);
  return Value::real(y);
}

Value fAbs(Renderer& r, const Value& v, CallArgs&) {
  if (v.kind == Kind::Float) return Value::real(std::fabs(v.f));
  if (v.isIntegral()) {
    // The smallest integer has no positive counterpart, and llabs on it would be undefined.
    if (v.asInt() == INT64_MIN) r.fail("integer overflow");
    return Value::integer(std::llabs(v.asInt()));
  }
  r.fail("bad operand type for abs(): '" + typeName(v) + "'");
}

Value fIndent(Renderer& r, const Value& v, CallArgs& a) {
  const Value& width = arg(a, 0, "width", Value::integer(4));
  bool first = truthy(arg(a, 1, "first", kFalse));
  bool blank = truthy(arg(a, 2, "blank", kFalse));
  if (v.kind != Kind::String) {
    if (v.isUndefined()) r.fail(v.s.empty() ? "indent of an undefined value" : v.s);
    r.fail("unsupported operand type(s) for +=: '" + typeName(v) + "' and 'str'");
  }
  // A string width is itself the padding, so the number stays 0 and passes the size check.
  std::int64_t w = width.kind == Kind::String ? 0 : needInt(r, width, "width");
  r.checkSize(static_cast<std::size_t>(std::max<std::int64_t>(0, w)));
  std::string pad = width.kind == Kind::String ? width.s.get() : std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, w)), ' ');
  std::string s = str(v) + "\n";  // so that a trailing newline survives splitlines
  auto lines = text::splitlines(s, false);
  std::string out;
  if (blank) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k) out += "\n" + pad;
      out += lines[k];
      r.checkSize(out.size());
    }
  } else if (!lines.empty()) {
    out = lines[0];
    for (std::size_t k = 1; k < lines.size(); ++k) {
      out += "\n";
      // An empty line gets its line break but no padding: "a\n\nb" at width 2 becomes "a\n\n  b".
      // With blank set, the branch above pads the middle line too.
      if (!lines[k].empty()) out += pad;
      out += lines[k];
      r.checkSize(out.size());
    }
  }
  // The loops skip the first line, so its padding is added here when asked for.
  if (first) out = pad + out;
  return sameKind(v, std::move(out));
}

Value fSafe(Renderer&, const Value& v, CallArgs&) { return Value::markupString(str(v)); }
Value fEscape(Renderer&, const Value& v, CallArgs&) {
  // Text already marked is returned as it is, so applying escape twice does not turn &amp; into
  // &amp;amp;. The forceescape filter has no such check.
  if (v.kind == Kind::String && v.markup) return v;
  return Value::markupString(htmlEscape(str(v)));
}
Value fForceEscape(Renderer&, const Value& v, CallArgs&) { return Value::markupString(htmlEscape(str(v))); }

Value fWordcount(Renderer&, const Value& v, CallArgs&) {
  std::int64_t n = 0;
  bool in = false;
  for (char32_t c : text::decode(str(v))) {
    bool w = text::isWordChar(c);
    // Counts the step from outside a word to inside one, so a run of word characters adds 1
    // whatever its length.
    if (w && !in) ++n;
    in = w;
  }
  return Value::integer(n);
}

Value fCenter(Renderer& r, const Value& v, CallArgs& a) {
  std::string s = str(v);
  std::int64_t width = needInt(r, arg(a, 0, "width", Value::integer(80)), "width");
  auto len = static_cast<std::int64_t>(text::length(s));
  // Also catches zero and negative widths, so the casts to an unsigned size below receive positive
  // numbers.
  if (width <= len) return Value::string(s);
  r.checkSize(static_cast<std::size_t>(width));
  std::int64_t marg = width - len;
  // The odd space goes left only when margin and width are both odd, as in Python's str.center.
  // Width 5 with 2 characters has margin 3 and splits 2 and 1; width 4 with 1 character also has
  // margin 3 but splits 1 and 2.
  std::int64_t left = marg / 2 + (marg & width & 1);
  return sameKind(v, std::string(static_cast<std::size_t>(left), ' ') + s +
                         std::string(static_cast<std::size_t>(marg - left), ' '));
}

// One pass that keeps the best key and its position, and returns the whole item even when an
// attribute was compared.
Value minMax(Renderer& r, const Value& v, CallArgs& a, bool wantMax) {
  bool cs = truthy(arg(a, 0, "case_sensitive", kFalse));
  const Value& attribute = arg(a, 1, "attribute", kNone);
  List items = r.iterate(v);
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  std::size_t best = 0;
  Value bestKey = sortKey(r, attrOrSelf(r, items[0], attribute), cs);
  for (std::size_t k = 1; k < items.size(); ++k) {
    Value key = sortKey(r, attrOrSelf(r, items[k], attribute), cs);
    // Both directions use a strict comparison, so among equal keys the earliest item wins for min
    // and for max.
    if (wantMax ? sortLess(r, bestKey, key) : sortLess(r, key, bestKey)) {
      best = k;
      bestKey = key;
    }
  }
  return items[best];
}

Value fMin(Renderer& r, const Value& v, CallArgs& a) { return minMax(r, v, a, false); }
Value fMax(Renderer& r, const Value& v, CallArgs& a) { return minMax(r, v, a, true); }

Value fSum(Renderer& r, const Value& v, CallArgs& a) {
  const Value& attribute = arg(a, 0, "attribute", kNone);
  Value total = arg(a, 1, "start", kZero);
  for (auto& item : r.iterate(v)) {
    Value x = attrOrSelf(r, item, attribute);
    if (!x.isNumber() || !total.isNumber()) r.fail("unsupported operand type(s) for +: '" + typeName(total) + "' and '" + typeName(x) + "'");
    // The sum stays an exact integer until the first float; from then on total is a float. The
    // builtin reports overflow without performing an undefined signed addition.
    if (total.isIntegral() && x.isIntegral()) {
      std::int64_t s;
      if (__builtin_add_overflow(total.asInt(), x.asInt(), &s)) r.fail("integer overflow");
      total = Value::integer(s);
    } else {
      total = Value::real(total.asDouble() + x.asDouble());
    }
  }
  return total;
}

Value fFormat(Renderer& r, const Value& v, CallArgs& a) {
  if (v.isUndefined()) r.fail(v.s.empty() ? "format of an undefined value" : v.s);
  if (!a.pos.empty() && !a.kw.empty()) r.fail("can't handle positional and keyword arguments at the same time");
  if (!a.kw.empty()) {
    // Keyword arguments become a mapping for placeholders such as %(name)s.
    Value d = Value::makeDict();
    for (auto& [k, x] : a.kw) d.dict->set(Value::string(k), x);
    return r.binary("%", sameKind(v, str(v)), d);
  }
  // Positional arguments go in as a tuple even when there is just one, so that a list argument
  // fills one placeholder as a whole.
  return r.binary("%", sameKind(v, str(v)), Value::makeTuple(a.pos));
}

Value fTruncate(Renderer& r, const Value& v, CallArgs& a) {
  if (v.isUndefined()) r.fail(v.s.empty() ? "truncate of an undefined value" : v.s);
  if (v.kind != Kind::String) r.fail("truncate expects a string, not " + typeName(v));
  std::string s = str(v);
  std::int64_t length = needInt(r, arg(a, 0, "length", Value::integer(255)), "length");
  bool killwords = truthy(arg(a, 1, "killwords", kFalse));
  std::string end = str(arg(a, 2, "end", Value::string("...")));
  const Value& lw = arg(a, 3, "leeway", kNone);
  std::int64_t leeway = lw.isNone() ? 5 : needInt(r, lw, "leeway");
  auto cps = text::decode(s);
  auto endLen = static_cast<std::int64_t>(text::length(end));
  // length includes the end mark, so it has to be at least as long; otherwise the subtraction
  // below would go negative before its cast to an unsigned size.
  if (length < endLen) r.fail("expected length >= " + std::to_string(endLen) + ", got " + std::to_string(length));
  if (leeway < 0) r.fail("expected leeway >= 0, got " + std::to_string(leeway));
  // The leeway avoids cutting off just a few characters. With length 10, leeway 5 and "...", a
  // text of 15 is returned whole, while one of 16 is cut to 7 characters plus the mark.
  if (static_cast<std::int64_t>(cps.size()) <= length + leeway) return Value::string(s);
  std::string head = text::encode(cps, 0, static_cast<std::size_t>(length - endLen));
  if (killwords) return Value::string(head + end);
  // Goes back to the last space so that no word is split; a head without a space is kept as cut. A
  // byte search is enough, since a space byte never occurs inside a multi-byte UTF-8 character.
  auto sp = head.rfind(' ');
  if (sp != std::string::npos) head.resize(sp);
  return Value::string(head + end);
}

Value fAttr(Renderer& r, const Value& v, CallArgs& a) {
  std::string name = str(arg(a, 0, "name", kEmpty));
  // For a dict only its methods are looked up, not its keys, so an entry with the same name is not
  // returned.
  if (v.kind == Kind::Dict) return getMethod(v, name);
  return r.getAttr(v, name);
}

Value fBatch(Renderer& r, const Value& v, CallArgs& a) {
  std::int64_t n = needInt(r, arg(a, 0, "linecount", kUndef), "linecount");
  if (n <= 0) r.fail("batch size must be positive");
  const Value& fill = arg(a, 1, "fill_with", kNone);
  List items = r.iterate(v), out, cur;
  for (auto& x : items) {
    cur.push_back(x);
    if (static_cast<std::int64_t>(cur.size()) == n) {
      out.push_back(Value::makeList(std::move(cur)));
      // A moved-from list has no specified content, so it is cleared before it collects the next
      // batch.
      cur.clear();
    }
  }
  if (!cur.empty()) {
    // linecount can be far larger than the input, so the fill is charged before the loop that adds
    // it. Five items in batches of 3 give a full batch, then two items and one fill.
    r.count(static_cast<std::size_t>(n));
    if (!fill.isNone())
      while (static_cast<std::int64_t>(cur.size()) < n) cur.push_back(fill);
    out.push_back(Value::makeList(std::move(cur)));
  }
  return Value::makeList(std::move(out));
}

Value fSlice(Renderer& r, const Value& v, CallArgs& a) {
  std::int64_t slices = needInt(r, arg(a, 0, "slices", kUndef), "slices");
  if (slices <= 0) r.fail("number of slices must be positive");
  // More slices than items gives empty lists, so the input size does not bound the work; the
  // number of slices is charged instead.
  r.count(static_cast<std::size_t>(slices));
  const Value& fill = arg(a, 1, "fill_with", kNone);
  List items = r.iterate(v), out;
  auto len = static_cast<std::int64_t>(items.size());
  // The first extra slices take one item more, and offset counts how many have done so. Seven
  // items in 3 slices: per is 2 and extra 1, so the ranges are 0 to 3, 3 to 5 and 5 to 7.
  std::int64_t per = len / slices, extra = len % slices, offset = 0;
  for (std::int64_t k = 0; k < slices; ++k) {
    std::int64_t start = offset + k * per;
    if (k < extra) ++offset;
    std::int64_t end = offset + (k + 1) * per;
    List part(items.begin() + start, items.begin() + end);
    // Adds one fill item to each slice from position extra on, which brings the shorter ones up to
    // the length of the first. The test looks at the position only, so when the items divide
    // evenly each slice gets one, as in jinja2.
    if (!fill.isNone() && k >= extra) part.push_back(fill);
    out.push_back(Value::makeList(std::move(part)));
  }
  return Value::makeList(std::move(out));
}

// Built on the first call and shared afterwards; C++ makes that initialisation thread-safe. The
// keys are views of string literals, which live as long as the program; a name from a temporary
// string would dangle. A filter has to be entered here to be found by findFilter.
const std::unordered_map<std::string_view, FilterFn>& filters() {
  static const std::unordered_map<std::string_view, FilterFn> table = {
      {"length", fLength}, {"count", fLength}, {"join", fJoin}, {"upper", fUpper}, {"lower", fLower},
      {"title", fTitle}, {"capitalize", fCapitalize}, {"trim", fTrim}, {"replace", fReplace},
      {"default", fDefault}, {"d", fDefault}, {"first", fFirst}, {"last", fLast}, {"list", fList},
      {"map", fMap}, {"select", fSelect}, {"reject", fReject}, {"selectattr", fSelectAttr},
      {"rejectattr", fRejectAttr}, {"unique", fUnique}, {"sort", fSort}, {"reverse", fReverse},
      {"items", fItems}, {"dictsort", fDictsort}, {"tojson", fToJson}, {"string", fString}, {"int", fInt},
      {"float", fFloat}, {"round", fRound}, {"abs", fAbs}, {"indent", fIndent}, {"safe", fSafe},
      {"escape", fEscape}, {"e", fEscape}, {"forceescape", fForceEscape}, {"wordcount", fWordcount},
      {"center", fCenter}, {"min", fMin}, {"max", fMax}, {"sum", fSum}, {"format", fFormat},
      {"truncate", fTruncate}, {"attr", fAttr}, {"batch", fBatch}, {"slice", fSlice},
  };
  return table;
}

}  // namespace

// Returns null for an unknown name instead of failing, which lets fMap accept one as long as there
// are no items.
FilterFn findFilter(const std::string& name) {
  auto& t = filters();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

}  // namespace velto::jinja

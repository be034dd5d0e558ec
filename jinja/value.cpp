/*
 * Builds dynamically typed values, compares, hashes, indexes and prints them, and converts JSON
 * into them. The factories set a kind and fill the matching payload; lists and dicts also carry a
 * nesting depth, which updateDepth refreshes and limits so that recursion over them stays bounded.
 * equals is the rule the lookups follow: hashValue and KeyIndex must treat two values alike
 * whenever equals does, or a Dict would find different keys once it is large enough for an index.
 * Dict keeps its entries in insertion order in items; the index is a cache over them, built on
 * lookup.
 */
#include "jinja/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "jinja/jinja.h"
#include "jinja/text.h"

namespace velto::jinja {

// Leaves kind as a fresh Value has it, so the default must stay Undefined; the hint travels in s.
Value Value::undefined(std::string hint) {
  Value v;
  v.s = std::move(hint);
  return v;
}
Value Value::none() {
  Value v;
  v.kind = Kind::None;
  return v;
}
Value Value::boolean(bool x) {
  Value v;
  v.kind = Kind::Bool;
  v.b = x;
  return v;
}
Value Value::integer(std::int64_t x) {
  Value v;
  v.kind = Kind::Int;
  v.i = x;
  return v;
}
Value Value::real(double x) {
  Value v;
  v.kind = Kind::Float;
  v.f = x;
  return v;
}
Value Value::string(std::string x) {
  Value v;
  v.kind = Kind::String;
  v.s = std::move(x);
  return v;
}
Value Value::markupString(std::string x) {
  Value v = string(std::move(x));
  v.markup = true;
  return v;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // One pass over the source, so the '&' of an inserted entity is not escaped again. Going byte
    // by byte suits UTF-8, whose multi-byte sequences hold no ASCII bytes.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escapeForMarkup(const Value& v) {
  // Text already marked as markup passes unchanged, which keeps it from being escaped twice.
  // Undefined comes out empty, as str() gives it.
  if (v.kind == Kind::String && v.markup) return v.s;
  return htmlEscape(str(v));
}

Value Value::makeList(List items) {
  Value v;
  v.kind = Kind::List;
  v.list = std::make_shared<List>(std::move(items));
  updateDepth(v);
  return v;
}

// Reads the stored depths of the direct children instead of walking down, so those must be
// current: a list around one of depth 1 gets 2. Containers that already hold v keep their old
// depth, and dict keys do not count.
void updateDepth(Value& v) {
  int d = 0;
  if (v.list) {
    for (auto& x : *v.list) d = std::max<int>(d, x.depth);
  } else if (v.dict) {
    for (auto& kv : v.dict->items) d = std::max<int>(d, kv.second.depth);
  } else {
    return;
  }
  if (d + 1 > kMaxValueDepth) throw std::length_error("lists and dicts nest more than " + std::to_string(kMaxValueDepth) + " deep");
  v.depth = static_cast<std::uint16_t>(d + 1);
}
Value Value::makeTuple(List items) {
  Value v = makeList(std::move(items));
  v.kind = Kind::Tuple;
  return v;
}
Value Value::makeDict() {
  Value v;
  v.kind = Kind::Dict;
  v.dict = std::make_shared<Dict>();
  return v;
}
Value Value::makeNamespace() {
  Value v = makeDict();
  v.kind = Kind::Namespace;
  return v;
}
Value Value::function(std::string name, std::function<Value(Renderer&, CallArgs&)> call) {
  Value v;
  v.kind = Kind::Callable;
  v.fn = std::make_shared<Function>(Function{std::move(name), std::move(call)});
  return v;
}

// Files keys the way equals matches them, so True and 1 share an integer entry. emplace leaves an
// existing entry alone, so the first position wins.
void KeyIndex::add(const Value& key, std::size_t pos) {
  switch (key.kind) {
    case Kind::Int: case Kind::Bool:
      ints_.emplace(key.asInt(), pos);
      if (intsAsRealMade_) intsAsReal_.emplace(static_cast<double>(key.asInt()), pos);
      return;
    case Kind::Float:
      // NaN equals nothing, itself included, so it gets no entry.
      if (key.f == key.f) reals_.emplace(key.f == 0 ? 0.0 : key.f, pos);
      return;
    case Kind::String: strings_.emplace(std::string_view(key.s), pos); return;
    default: others_[hashValue(key)].push_back(pos);
  }
}

// Lets a float key be matched against integer ones. Built on first need, even though the method is
// const, and kept current by add() afterwards.
const std::unordered_map<double, std::size_t>& KeyIndex::intsAsReal() const {
  if (!intsAsRealMade_) {
    // Several integers may share a double: the first of them is the one found.
    for (auto& [i, pos] : ints_) {
      auto [it, added] = intsAsReal_.emplace(static_cast<double>(i), pos);
      // The map runs in no fixed order, so the smallest position is taken explicitly: 2^53 and
      // 2^53 + 1 both become 9007199254740992.0.
      if (!added) it->second = std::min(it->second, pos);
    }
    intsAsRealMade_ = true;
  }
  return intsAsReal_;
}

std::size_t KeyIndex::findText(std::string_view text) const {
  auto it = strings_.find(text);
  return it == strings_.end() ? npos : it->second;
}

void KeyIndex::clear() {
  ints_.clear();
  intsAsReal_.clear();
  intsAsRealMade_ = false;
  reals_.clear();
  strings_.clear();
  others_.clear();
}

void Dict::clear() {
  items.clear();
  index_.reset();
  indexed_ = 0;
}

Dict& Dict::operator=(const Dict& other) {
  if (this != &other) {
    items = other.items;
    index_.reset();
    indexed_ = 0;
  }
  return *this;
}

// Returns null for small dicts, which callers scan instead. indexed_ counts the leading items
// already covered, so entries appended straight to items are taken in here. Code that removes or
// reorders items, or changes a key, has to reset the index as clear() does, or its positions go
// stale.
const KeyIndex* Dict::index() const {
  if (items.size() <= kIndexFrom) return nullptr;
  if (!index_) {
    index_ = std::make_unique<KeyIndex>();
    indexed_ = 0;
  }
  auto keyAt = [this](std::size_t k) -> const Value& { return items[k].first; };
  // A key appended directly may equal an earlier one; the earlier stays first.
  for (; indexed_ < items.size(); ++indexed_)
    if (index_->find(items[indexed_].first, keyAt) == KeyIndex::npos) index_->add(items[indexed_].first, indexed_);
  return index_.get();
}

std::size_t Dict::position(const Value& key) const {
  if (const KeyIndex* ix = index())
    return ix->find(key, [this](std::size_t k) -> const Value& { return items[k].first; });
  for (std::size_t k = 0; k < items.size(); ++k)
    if (equals(items[k].first, key)) return k;
  return KeyIndex::npos;
}

// The pointer leads into items and is invalid once an insertion makes the vector reallocate.
const Value* Dict::find(const Value& key) const {
  if (key.kind == Kind::String) return find(key.s);
  std::size_t k = position(key);
  return k == KeyIndex::npos ? nullptr : &items[k].second;
}

const Value* Dict::find(const std::string& key) const {
  if (const KeyIndex* ix = index()) {
    std::size_t k = ix->findText(key);
    return k == KeyIndex::npos ? nullptr : &items[k].second;
  }
  for (auto& [k, v] : items)
    if (k.kind == Kind::String && k.s == key) return &v;
  return nullptr;
}

// An equal key keeps its place and its first form: setting True where 1 is a key changes the value
// and leaves 1. The nesting depth belongs to the Value around the dict and is not touched here, so
// a caller that stores a container has to call updateDepth itself.
void Dict::set(const Value& key, Value value) {
  std::size_t k = position(key);
  if (k != KeyIndex::npos) {
    items[k].second = std::move(value);
    return;
  }
  items.emplace_back(key, std::move(value));
  // Extends the index just when it covers everything before the new item; otherwise index()
  // catches up at the next lookup.
  if (index_ && indexed_ + 1 == items.size()) {
    index_->add(items.back().first, indexed_);
    ++indexed_;
  }
}

std::string typeName(const Value& v) {
  switch (v.kind) {
    case Kind::Undefined: return "Undefined";
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
    case Kind::Namespace: return "Namespace";
    case Kind::Callable: return "function";
    case Kind::Loop: return "LoopContext";
  }
  return "object";
}

bool truthy(const Value& v) {
  switch (v.kind) {
    case Kind::Undefined: case Kind::None: return false;
    case Kind::Bool: return v.b;
    case Kind::Int: return v.i != 0;
    case Kind::Float: return v.f != 0.0;
    case Kind::String: return !v.s.empty();
    case Kind::List: case Kind::Tuple: return !v.list->empty();
    case Kind::Dict: return !v.dict->items.empty();
    default: return true;
  }
}

// Bools, ints and floats compare by value across kinds; the other kinds match only their own, so a
// list never equals a tuple. `work`, if given, adds up the bytes and items compared, so a caller
// can measure the effort.
bool equals(const Value& a, const Value& b, CompareWork* work) {
  if (a.isNumber() && b.isNumber()) {
    // An int compared with a float goes through double, so 2^53 + 1 equals 2^53 as a float.
    if (a.kind == Kind::Float || b.kind == Kind::Float) return a.asDouble() == b.asDouble();
    return a.asInt() == b.asInt();
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Undefined: case Kind::None: return true;
    case Kind::String:
      if (work && a.s.size() == b.s.size()) work->bytes += a.s.size();
      return a.s == b.s;
    case Kind::List: case Kind::Tuple: {
      // Shared storage is equal without a walk, even if it holds a NaN.
      if (a.list == b.list) return true;
      if (a.list->size() != b.list->size()) return false;
      for (std::size_t k = 0; k < a.list->size(); ++k) {
        if (work) ++work->items;
        if (!equals((*a.list)[k], (*b.list)[k], work)) return false;
      }
      return true;
    }
    case Kind::Dict: {
      if (a.dict->items.size() != b.dict->items.size()) return false;
      for (auto& [k, v] : a.dict->items) {
        if (work) ++work->items;
        // Looked up by key, so insertion order does not matter; with equal sizes, finding each key
        // of a in b is enough.
        const Value* o = b.dict->find(k);
        if (!o || !equals(v, *o, work)) return false;
      }
      return true;
    }
    // By identity, since a namespace can hold itself and a walk might not end.
    case Kind::Namespace: return a.dict == b.dict;
    case Kind::Callable: return a.fn == b.fn;
    case Kind::Loop: return a.loop == b.loop;
    default: return false;
  }
}

// For sequences the first unequal pair decides, and a prefix sorts before the longer one: [1, 2] <
// [1, 3] and [1] < [1, 2]. Kinds without a common order throw std::invalid_argument, a list
// against a tuple included.
bool less(const Value& a, const Value& b, CompareWork* work) {
  if (a.isNumber() && b.isNumber()) {
    if (a.kind == Kind::Float || b.kind == Kind::Float) return a.asDouble() < b.asDouble();
    return a.asInt() < b.asInt();
  }
  if (a.kind == Kind::String && b.kind == Kind::String) {  // UTF-8 order is code point order
    if (work) work->bytes += std::min(a.s.size(), b.s.size());
    return a.s < b.s;
  }
  if (a.isSequence() && a.kind == b.kind) {
    const List& x = *a.list;
    const List& y = *b.list;
    for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) {
      if (work) ++work->items;
      if (!equals(x[k], y[k], work)) return less(x[k], y[k], work);
    }
    return x.size() < y.size();
  }
  throw std::invalid_argument("'<' not supported between instances of '" + typeName(a) + "' and '" +
                              typeName(b) + "'");
}

namespace {

std::size_t mix(std::size_t h, std::size_t x) {
  // boost::hash_combine's constant, on 64 bits.
  return h ^ (x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Values that equals() calls equal must hash alike; the reverse need not hold. True, 1 and 1.0 go
// through the same double.
std::size_t hashAt(const Value& v, int level) {
  switch (v.kind) {
    case Kind::Bool: case Kind::Int: case Kind::Float: {
      // By the double value, as equals() compares mixed numbers; -0.0 as 0.0.
      double d = v.asDouble();
      if (d == 0) d = 0.0;
      return d != d ? 0x7ff8u : std::hash<double>{}(d);
    }
    case Kind::String: return std::hash<std::string_view>{}(std::string_view(v.s));
    case Kind::List: case Kind::Tuple: {
      std::size_t h = mix(static_cast<std::size_t>(v.kind), v.list->size());
      // A few leading items, a few levels deep: hashing stays cheap, lists that
      // differ only further on share a bucket and are told apart by equals().
      if (level < 3) {
        const std::size_t n = std::min<std::size_t>(v.list->size(), 4);
        for (std::size_t k = 0; k < n; ++k) h = mix(h, hashAt((*v.list)[k], level + 1));
      }
      return h;
    }
    // Equal dicts can differ in order, so just the size goes in, not the items.
    case Kind::Dict: return mix(static_cast<std::size_t>(v.kind), v.dict->items.size());
    case Kind::Namespace: return mix(static_cast<std::size_t>(v.kind), std::hash<const void*>{}(v.dict.get()));
    case Kind::Callable: return mix(static_cast<std::size_t>(v.kind), std::hash<const void*>{}(v.fn.get()));
    case Kind::Loop: return mix(static_cast<std::size_t>(v.kind), std::hash<const void*>{}(v.loop.get()));
    default: return static_cast<std::size_t>(v.kind);  // Undefined, None
  }
}

}  // namespace

std::size_t hashValue(const Value& v) { return hashAt(v, 0); }

std::string floatRepr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // code below lays those digits out anew, adding ".0" to whole numbers so that they still read as
  // floats.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+17": split into sign, digits and exponent.
  bool neg = sci[0] == '-';
  std::size_t epos = sci.find('e');
  std::string mant = sci.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  // Python switches to exponent notation below 1e-4 and from 1e16 on.
  if (exp < -4 || exp >= 16) {
    // 0.000015 has digits "15" and exp -5, and comes out as "1.5e-05"; the exponent gets at least
    // two digits.
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += e;
    return out;
  }
  if (exp < 0) {
    // 0.00012 has digits "12" and exp -4: three zeros, then the digits.
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    // 100.0 has the digit "1" and exp 2, so two zeros go in before ".0".
    out += digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
  } else {
    // 1234.5 has digits "12345" and exp 3; the point goes after the fourth digit.
    out += digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

std::string stringRepr(const std::string& s) {
  bool hasSingle = s.find('\'') != std::string::npos;
  bool hasDouble = s.find('"') != std::string::npos;
  // Double quotes are used just when they save an escape, for text with ' and no ". With both
  // present, single quotes win and the inner ones are escaped.
  char q = (hasSingle && !hasDouble) ? '"' : '\'';
  std::string out(1, q);
  for (char32_t cp : text::decode(s)) {
    if (cp == static_cast<char32_t>(q) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(cp));
      out += b;
    } else if (cp < 0x7F || text::isPrintable(cp)) {
      text::appendUtf8(out, cp);
    } else {
      char b[16];
      if (cp < 0x100) std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000) std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(cp));
      else std::snprintf(b, sizeof b, "\\U%08x", static_cast<unsigned>(cp));
      out += b;
    }
  }
  out += q;
  return out;
}

namespace {

void reprInto(std::string& out, const Value& v, int level = 0);

// Differs from repr for two kinds: Undefined prints nothing, and a string goes without quotes.
// Strings inside a list still get them, since reprInto calls itself for the items.
void strInto(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Undefined: return;
    case Kind::String: out += v.s; return;
    default: reprInto(out, v);
  }
}

void reprInto(std::string& out, const Value& v, int level) {
  // Namespaces can hold themselves; stop where Python would print "...".
  if (level > kMaxValueDepth + 8) throw std::length_error("value nests too deeply to print");
  // Checked at every value, as a small structure can print large: a list that holds the same
  // sublist many times, on several levels, multiplies.
  if (out.size() > kMaxOutputBytes) throw std::length_error("printed value grows beyond the output limit");
  switch (v.kind) {
    case Kind::Undefined: out += "Undefined"; return;
    case Kind::None: out += "None"; return;
    case Kind::Bool: out += v.b ? "True" : "False"; return;
    case Kind::Int: out += std::to_string(v.i); return;
    case Kind::Float: out += floatRepr(v.f); return;
    case Kind::String:
      if (v.markup) out += "Markup(" + stringRepr(v.s) + ")";
      else out += stringRepr(v.s);
      return;
    case Kind::List: case Kind::Tuple: {
      out += v.kind == Kind::List ? '[' : '(';
      bool first = true;
      for (auto& x : *v.list) {
        if (!first) out += ", ";
        first = false;
        reprInto(out, x, level + 1);
      }
      if (v.kind == Kind::Tuple && v.list->size() == 1) out += ',';
      out += v.kind == Kind::List ? ']' : ')';
      return;
    }
    case Kind::Dict: case Kind::Namespace: {
      if (v.kind == Kind::Namespace) out += "<Namespace ";
      out += '{';
      bool first = true;
      for (auto& [k, x] : v.dict->items) {
        if (!first) out += ", ";
        first = false;
        reprInto(out, k, level + 1);
        out += ": ";
        reprInto(out, x, level + 1);
      }
      out += '}';
      if (v.kind == Kind::Namespace) out += '>';
      return;
    }
    case Kind::Callable: out += "<function " + v.fn->name + ">"; return;
    case Kind::Loop: out += "<LoopContext " + std::to_string(v.loop->index0 + 1) + "/" +
                            std::to_string(v.loop->length) + ">"; return;
  }
}

}  // namespace

std::string str(const Value& v) {
  if (v.kind == Kind::String) return v.s;
  std::string out;
  strInto(out, v);
  return out;
}

std::string repr(const Value& v) {
  std::string out;
  reprInto(out, v);
  return out;
}

namespace {

Value fromJsonAt(const nlohmann::ordered_json& j, int level) {
  // Checked on the way down, so deeply nested input cannot exhaust the stack.
  if (level > kMaxValueDepth)
    throw std::length_error("lists and dicts nest more than " + std::to_string(kMaxValueDepth) + " deep");
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return Value::none();
    case nlohmann::ordered_json::value_t::boolean: return Value::boolean(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return Value::integer(j.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // Above 2^63 - 1 the number does not fit a signed 64-bit integer, so it becomes a float and
      // may lose low digits.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value::real(static_cast<double>(u));
      return Value::integer(static_cast<std::int64_t>(u));
    }
    case nlohmann::ordered_json::value_t::number_float: return Value::real(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value::string(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      List items;
      items.reserve(j.size());
      for (auto& x : j) items.push_back(fromJsonAt(x, level + 1));
      return Value::makeList(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      Value d = Value::makeDict();
      d.dict->items.reserve(j.size());
      // Appended without the lookup that set() makes for each key; index() covers these items at
      // the first search that needs it.
      for (auto it = j.begin(); it != j.end(); ++it) d.dict->items.emplace_back(Value::string(it.key()), fromJsonAt(it.value(), level + 1));
      // Needed because items was filled directly after makeDict; makeList does this itself.
      updateDepth(d);
      return d;
    }
    default: return Value::none();
  }
}

}  // namespace

Value fromJson(const nlohmann::ordered_json& j) { return fromJsonAt(j, 1); }

}  // namespace velto::jinja

#pragma once
// The engine's value model: Python-like values with Python semantics for
// truthiness, equality, ordering and str()/repr().

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::jinja {

enum class Kind : std::uint8_t {
  Undefined, None, Bool, Int, Float, String, List, Tuple, Dict, Namespace, Callable, Loop
};

// Immutable text shared by every copy of a value, so copying values stays cheap.
class Text {
 public:
  Text() = default;
  Text(std::string s) : p_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  Text(const char* s) : Text(std::string(s)) {}
  const std::string& get() const { return p_ ? *p_ : emptyString(); }
  operator const std::string&() const { return get(); }
  operator std::string_view() const { return get(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const char* data() const { return get().data(); }
  const char* c_str() const { return get().c_str(); }
  char operator[](std::size_t k) const { return get()[k]; }
  std::string::const_iterator begin() const { return get().begin(); }
  std::string::const_iterator end() const { return get().end(); }
  std::size_t find(std::string_view x, std::size_t pos = 0) const { return get().find(x, pos); }
  std::size_t find(char c, std::size_t pos = 0) const { return get().find(c, pos); }
  std::size_t rfind(std::string_view x, std::size_t pos = std::string::npos) const { return get().rfind(x, pos); }
  std::string substr(std::size_t pos, std::size_t n = std::string::npos) const { return get().substr(pos, n); }
  int compare(std::size_t pos, std::size_t n, std::string_view x) const { return get().compare(pos, n, x); }
  friend bool operator==(const Text& a, const Text& b) { return a.get() == b.get(); }
  friend bool operator==(const Text& a, const std::string& b) { return a.get() == b; }
  friend bool operator<(const Text& a, const Text& b) { return a.get() < b.get(); }
  friend std::string operator+(const Text& a, const Text& b) { return a.get() + b.get(); }
  friend std::string operator+(const Text& a, const std::string& b) { return a.get() + b; }
  friend std::string operator+(const std::string& a, const Text& b) { return a + b.get(); }
  friend std::string operator+(const char* a, const Text& b) { return a + b.get(); }
  friend std::string operator+(const Text& a, const char* b) { return a.get() + b; }

 private:
  static const std::string& emptyString() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> p_;
};

struct Value;
struct Dict;
struct Function;
struct LoopInfo;
class Renderer;

// What comparisons read: items of lists, tuples and dicts compared pairwise
// (below the two values compared), and bytes of text.
struct CompareWork {
  std::size_t items = 0;
  std::size_t bytes = 0;
};

using List = std::vector<Value>;
using ListPtr = std::shared_ptr<List>;
using DictPtr = std::shared_ptr<Dict>;

// Positional and keyword arguments of a call.
struct CallArgs {
  std::vector<Value> pos;
  std::vector<std::pair<std::string, Value>> kw;
};

struct Value {
  Kind kind = Kind::Undefined;
  bool b = false;
  bool markup = false;  // a String marked safe (|safe, |escape): "+", "%" and format escape the other side
  std::int64_t i = 0;
  double f = 0;
  std::uint16_t depth = 0;  // nesting of lists and dicts inside this value
  Text s;  // the text of a String; for Undefined, why it is undefined
  ListPtr list;   // List and Tuple
  DictPtr dict;   // Dict and Namespace
  std::shared_ptr<Function> fn;
  std::shared_ptr<LoopInfo> loop;

  Value() = default;
  static Value undefined(std::string hint = {});
  static Value none();
  static Value boolean(bool v);
  static Value integer(std::int64_t v);
  static Value real(double v);
  static Value string(std::string v);
  static Value markupString(std::string v);
  static Value makeList(List items = {});
  static Value makeTuple(List items);
  static Value makeDict();
  static Value makeNamespace();
  static Value function(std::string name, std::function<Value(Renderer&, CallArgs&)> call);

  bool isUndefined() const { return kind == Kind::Undefined; }
  bool isNone() const { return kind == Kind::None; }
  bool isString() const { return kind == Kind::String; }
  bool isNumber() const { return kind == Kind::Int || kind == Kind::Float || kind == Kind::Bool; }
  bool isIntegral() const { return kind == Kind::Int || kind == Kind::Bool; }
  bool isSequence() const { return kind == Kind::List || kind == Kind::Tuple; }
  bool isMapping() const { return kind == Kind::Dict; }
  std::int64_t asInt() const { return kind == Kind::Bool ? (b ? 1 : 0) : i; }
  double asDouble() const { return kind == Kind::Float ? f : static_cast<double>(asInt()); }
};

// Finds, among the keys added to it, the first that equals (Python ==, as
// equals() has it) a given key, in time independent of how many keys there are.
// The index keeps positions, not keys: the caller keeps the keys (and the text
// of string keys) alive while the index is in use, and passes the key added at
// a position to find().
class KeyIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The smallest position added with a key equal to `key`, or npos. keyAt(p) is
  // the key added at position p. `work` (optional) adds up the comparisons made.
  template <typename KeyAt>
  std::size_t find(const Value& key, const KeyAt& keyAt, CompareWork* work = nullptr) const;
  // The same for a String key of this text.
  std::size_t findText(std::string_view text) const;
  // Adds `key` at `pos`; positions are added in increasing order.
  void add(const Value& key, std::size_t pos);
  void clear();

 private:
  // Numbers are found exactly as equals() compares them: Int and Bool by their
  // integer value among themselves, and by their double value against Float
  // (that map is made when a Float is first looked for).
  std::unordered_map<std::int64_t, std::size_t> ints_;
  mutable std::unordered_map<double, std::size_t> intsAsReal_;
  mutable bool intsAsRealMade_ = false;
  std::unordered_map<double, std::size_t> reals_;  // no NaN (equal to nothing), -0.0 as 0.0
  std::unordered_map<std::string_view, std::size_t> strings_;  // views of the keys' shared text
  std::unordered_map<std::size_t, std::vector<std::size_t>> others_;  // other keys by hashValue
  const std::unordered_map<double, std::size_t>& intsAsReal() const;
  template <typename KeyAt>
  std::size_t scan(const std::vector<std::size_t>& bucket, const Value& key, const KeyAt& keyAt,
                   CompareWork* work) const;
};

// An ordered mapping with Python key semantics (1, 1.0 and True are one key).
// Lookups go through a KeyIndex once the dict has more than a few keys. Items
// may be appended to directly; other changes go through set() and clear().
struct Dict {
  std::vector<std::pair<Value, Value>> items;
  Dict() = default;
  Dict(const Dict& other) : items(other.items) {}
  Dict& operator=(const Dict& other);
  const Value* find(const Value& key) const;
  const Value* find(const std::string& key) const;
  void set(const Value& key, Value value);
  void clear();

 private:
  static constexpr std::size_t kIndexFrom = 8;  // keys; fewer are scanned
  // Follows `items`: keys appended directly are indexed on the next lookup.
  mutable std::unique_ptr<KeyIndex> index_;
  mutable std::size_t indexed_ = 0;
  const KeyIndex* index() const;
  std::size_t position(const Value& key) const;
};

struct Function {
  std::string name;
  std::function<Value(Renderer&, CallArgs&)> call;
};

// State of a for loop, read through the `loop` variable.
struct LoopInfo {
  std::int64_t index0 = 0;
  std::int64_t length = 0;
  ListPtr items;
  Value lastChanged;
  bool changedSeen = false;
};

// Python's name of the value's type, e.g. "str", "dict", "NoneType".
std::string typeName(const Value& v);
bool truthy(const Value& v);
// Python ==; Undefined equals only Undefined. `work` (optional) adds up what
// the comparison read, so that callers can count comparisons of big values.
bool equals(const Value& a, const Value& b, CompareWork* work = nullptr);
// Python <; throws std::invalid_argument for values Python cannot order.
bool less(const Value& a, const Value& b, CompareWork* work = nullptr);
// A hash consistent with equals(): equal values hash alike (1, 1.0 and True
// too). It reads at most a few items of a list or tuple, a dict only by size.
std::size_t hashValue(const Value& v);
// Python str(): what {{ v }} prints (Undefined prints as empty).
std::string str(const Value& v);
// Python repr(), as used inside str() of lists and dicts.
std::string repr(const Value& v);
// Python repr() of a float: shortest round-trip digits, "1.0", "1e-05", "inf".
std::string floatRepr(double d);
// HTML escape of & < > " ' as markupsafe does it.
std::string htmlEscape(const std::string& s);
// The text of a value for joining with markup: escaped unless it is markup already.
std::string escapeForMarkup(const Value& v);
// Python repr() of a text.
std::string stringRepr(const std::string& s);

// Converts JSON into values; throws std::length_error when it nests too deeply.
Value fromJson(const nlohmann::ordered_json& j);
// Sets v.depth from its items; throws std::length_error beyond the nesting limit.
void updateDepth(Value& v);

template <typename KeyAt>
std::size_t KeyIndex::scan(const std::vector<std::size_t>& bucket, const Value& key, const KeyAt& keyAt,
                           CompareWork* work) const {
  for (std::size_t pos : bucket)
    if (equals(keyAt(pos), key, work)) return pos;
  return npos;
}

template <typename KeyAt>
std::size_t KeyIndex::find(const Value& key, const KeyAt& keyAt, CompareWork* work) const {
  auto at = [](const auto& map, const auto& k) {
    if (map.empty()) return npos;
    auto it = map.find(k);
    return it == map.end() ? npos : it->second;
  };
  switch (key.kind) {
    case Kind::Int: case Kind::Bool:
      return std::min(at(ints_, key.asInt()), at(reals_, static_cast<double>(key.asInt())));
    case Kind::Float: {
      if (key.f != key.f) return npos;  // NaN
      const double real = key.f == 0 ? 0.0 : key.f;
      return std::min(at(intsAsReal(), real), at(reals_, real));
    }
    case Kind::String: return findText(key.s);
    default: {
      auto it = others_.find(hashValue(key));
      return it == others_.end() ? npos : scan(it->second, key, keyAt, work);
    }
  }
}

}  // namespace velto::jinja

#pragma once
// The engine's value model: Python-like values with Python semantics for
// truthiness, equality, ordering and str()/repr().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// An ordered mapping with Python key semantics (1, 1.0 and True are one key).
struct Dict {
  std::vector<std::pair<Value, Value>> items;
  const Value* find(const Value& key) const;
  const Value* find(const std::string& key) const;
  void set(const Value& key, Value value);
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
// Python ==; Undefined equals only Undefined.
bool equals(const Value& a, const Value& b);
// Python <; throws std::invalid_argument for values Python cannot order.
bool less(const Value& a, const Value& b);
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

}  // namespace velto::jinja

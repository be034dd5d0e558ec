#pragma once
// The engine's value model: Python-like values with Python semantics for
// truthiness, equality, ordering and str()/repr().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::jinja {

enum class Kind : std::uint8_t {
  Undefined, None, Bool, Int, Float, String, List, Tuple, Dict, Namespace, Callable, Loop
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
  std::int64_t i = 0;
  double f = 0;
  std::uint16_t depth = 0;  // nesting of lists and dicts inside this value
  std::string s;  // the text of a String; for Undefined, why it is undefined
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
// Python repr() of a text.
std::string stringRepr(const std::string& s);

// Converts JSON into values; throws std::length_error when it nests too deeply.
Value fromJson(const nlohmann::ordered_json& j);
// Sets v.depth from its items; throws std::length_error beyond the nesting limit.
void updateDepth(Value& v);

}  // namespace velto::jinja

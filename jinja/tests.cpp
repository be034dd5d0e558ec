// Tests (the "is" operator), with jinja2's names.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "jinja/builtins.h"
#include "jinja/text.h"

namespace velto::jinja {
namespace {

using namespace builtins;

bool tDefined(Renderer&, const Value& v, CallArgs&) { return !v.isUndefined(); }
bool tUndefined(Renderer&, const Value& v, CallArgs&) { return v.isUndefined(); }
bool tNone(Renderer&, const Value& v, CallArgs&) { return v.isNone(); }
bool tString(Renderer&, const Value& v, CallArgs&) { return v.kind == Kind::String; }
bool tMapping(Renderer&, const Value& v, CallArgs&) { return v.kind == Kind::Dict; }
// Undefined passes because Renderer::iterate() treats it as an empty sequence.
bool tIterable(Renderer&, const Value& v, CallArgs&) {
  return v.kind == Kind::String || v.isSequence() || v.kind == Kind::Dict || v.isUndefined();
}
bool tSequence(Renderer&, const Value& v, CallArgs&) {
  return v.kind == Kind::String || v.isSequence() || v.kind == Kind::Dict || v.isUndefined();
}
bool tNumber(Renderer&, const Value& v, CallArgs&) { return v.isNumber(); }
// Goes by kind, so a boolean is not an integer here.
bool tInteger(Renderer&, const Value& v, CallArgs&) { return v.kind == Kind::Int; }
bool tFloat(Renderer&, const Value& v, CallArgs&) { return v.kind == Kind::Float; }
bool tBoolean(Renderer&, const Value& v, CallArgs&) { return v.kind == Kind::Bool; }
bool tTrue(Renderer&, const Value& v, CallArgs&) { return v.kind == Kind::Bool && v.b; }
bool tFalse(Renderer&, const Value& v, CallArgs&) { return v.kind == Kind::Bool && !v.b; }
// Undefined is callable in jinja2 (calling it raises).
bool tCallable(Renderer&, const Value& v, CallArgs&) { return v.kind == Kind::Callable || v.isUndefined(); }
// A missing argument is compared as undefined rather than reported.
bool tEq(Renderer& r, const Value& v, CallArgs& a) { return r.same(v, arg(a, 0, "b", kUndef)); }
bool tNe(Renderer& r, const Value& v, CallArgs& a) { return !r.same(v, arg(a, 0, "b", kUndef)); }
// Fetches the right operand of an ordering test and refuses undefined on either side. The argument
// is checked first, so when both are undefined its message is the one shown. An undefined value
// may carry its own explanation in s, which then replaces the general text.
Value other(Renderer& r, CallArgs& a, const Value& v) {
  const Value& b = arg(a, 0, "b", kUndef);
  if (b.isUndefined()) r.fail(b.s.empty() ? "comparison with an undefined value" : b.s);
  if (v.isUndefined()) r.fail(v.s.empty() ? "comparison with an undefined value" : v.s);
  return b;
}
bool tLt(Renderer& r, const Value& v, CallArgs& a) { return pyLess(r, v, other(r, a, v)); }
// Greater-than is less-than with the operands swapped.
bool tGt(Renderer& r, const Value& v, CallArgs& a) { return pyLess(r, other(r, a, v), v); }
// The operand is fetched once and used for both comparisons; equality is tried only when less-than
// says no.
bool tLe(Renderer& r, const Value& v, CallArgs& a) { const Value& b = other(r, a, v); return pyLess(r, v, b) || r.same(v, b); }
bool tGe(Renderer& r, const Value& v, CallArgs& a) { const Value& b = other(r, a, v); return pyLess(r, b, v) || r.same(v, b); }
bool tIn(Renderer& r, const Value& v, CallArgs& a) {
  const Value& seq = arg(a, 0, "seq", kUndef);
  if (seq.kind == Kind::String) {
    if (v.kind != Kind::String) r.fail("'in <string>' requires string as left operand, not " + typeName(v));
    // The work is charged by the length of the text searched, before searching it.
    r.walk(seq.s.size());
    return text::find(seq.s, v.s) != std::string::npos;
  }
  if (seq.isSequence()) {
    // A scan of the items, which counts as loop steps.
    const List& items = *seq.list;
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (r.same(items[k], v)) {
        // Only the items looked at count: a match on the third of ten adds 3 loop steps, a miss
        // adds 10. This comes on top of what same() counts for each comparison.
        r.count(k + 1);
        return true;
      }
    }
    r.count(items.size());
    return false;
  }
  // Membership in a dict looks at its keys, not its values.
  if (seq.kind == Kind::Dict) return seq.dict->find(v) != nullptr;
  if (seq.isUndefined()) return false;
  r.fail("argument of type '" + typeName(seq) + "' is not iterable");
}
std::int64_t intOf(Renderer& r, const Value& v) {
  if (!v.isNumber()) r.fail("unsupported operand type for %: '" + typeName(v) + "'");
  return v.kind == Kind::Float ? static_cast<std::int64_t>(v.f) : v.asInt();
}
bool tOdd(Renderer& r, const Value& v, CallArgs&) {
  // fmod keeps the sign of its first operand, so -3.0 would give -1.0; fabs makes it 1.0. A
  // fraction such as 2.5 leaves 0.5 and is neither odd nor even.
  if (v.kind == Kind::Float) return std::fmod(std::fabs(v.f), 2.0) == 1.0;
  // The lowest bit also works for negative numbers: -3 & 1 is 1, whereas -3 % 2 is -1 in C++.
  return (intOf(r, v) & 1) == 1;
}
bool tEven(Renderer& r, const Value& v, CallArgs&) {
  if (v.kind == Kind::Float) return std::fmod(std::fabs(v.f), 2.0) == 0.0;
  return (intOf(r, v) & 1) == 0;
}
bool tDivisible(Renderer& r, const Value& v, CallArgs& a) {
  const Value& n = arg(a, 0, "num", kUndef);
  if (!n.isNumber() || !v.isNumber()) r.fail("divisibleby expects numbers");
  // Two integers stay in integer arithmetic, since a double cannot hold every 64-bit value
  // exactly. The zero check must come first, as integer % 0 is undefined behaviour.
  if (n.isIntegral() && v.isIntegral()) {
    if (n.asInt() == 0) r.fail("integer modulo by zero");
    return v.asInt() % n.asInt() == 0;
  }
  // fmod by zero gives NaN, which would read as a plain "not divisible", so it is made an error.
  // Otherwise fractions work: 7.5 by 2.5 leaves 0 and is true.
  if (n.asDouble() == 0) r.fail("float modulo");
  return std::fmod(v.asDouble(), n.asDouble()) == 0;
}
// One character of the wrong case settles it as false; characters without case are skipped, but at
// least one cased character is needed. For upper, "AB1" is true, "Ab" is false, and "123" and the
// empty string are false. Values that are not strings are judged by their str() text.
bool caseTest(const Value& v, bool wantUpper) {
  bool cased = false;
  for (char32_t c : text::decode(str(v))) {
    if (wantUpper ? text::isLowerCp(c) : text::isUpperCp(c)) return false;
    if (text::isCased(c)) cased = true;
  }
  return cased;
}
bool tLower(Renderer&, const Value& v, CallArgs&) { return caseTest(v, false); }
bool tUpper(Renderer&, const Value& v, CallArgs&) { return caseTest(v, true); }
bool tSameas(Renderer&, const Value& v, CallArgs& a) {
  const Value& o = arg(a, 0, "other", kUndef);
  // The kinds must match first, so 1 and 1.0 are not the same.
  if (v.kind != o.kind) return false;
  switch (v.kind) {
    case Kind::None: case Kind::Undefined: return true;
    case Kind::Bool: return v.b == o.b;
    // Containers are compared by identity: two separate lists with equal items are not the same,
    // while two values sharing one list are. Strings and numbers fall to the default and compare
    // by value.
    case Kind::List: case Kind::Tuple: return v.list == o.list;
    case Kind::Dict: case Kind::Namespace: return v.dict == o.dict;
    case Kind::Callable: return v.fn == o.fn;
    default: return equals(v, o);
  }
}
bool tEscaped(Renderer&, const Value&, CallArgs&) { return false; }
// Asks whether the string names a known filter; a value of another kind gives false, not an error.
bool tFilter(Renderer&, const Value& v, CallArgs&) { return v.kind == Kind::String && findFilter(v.s); }
bool tTest(Renderer&, const Value& v, CallArgs&) { return v.kind == Kind::String && findTest(v.s); }

// Built on the first call and kept from then on. The string_view keys are valid that long because
// they point at string literals. Several names may share one function, as "eq", "equalto" and "=="
// do.
const std::unordered_map<std::string_view, TestFn>& tests() {
  static const std::unordered_map<std::string_view, TestFn> table = {
      {"defined", tDefined}, {"undefined", tUndefined}, {"none", tNone}, {"string", tString},
      {"mapping", tMapping}, {"iterable", tIterable}, {"sequence", tSequence}, {"number", tNumber},
      {"integer", tInteger}, {"float", tFloat}, {"boolean", tBoolean}, {"true", tTrue}, {"false", tFalse},
      {"callable", tCallable}, {"equalto", tEq}, {"eq", tEq}, {"==", tEq}, {"ne", tNe}, {"!=", tNe},
      {"lt", tLt}, {"lessthan", tLt}, {"<", tLt}, {"gt", tGt}, {"greaterthan", tGt}, {">", tGt},
      {"le", tLe}, {"<=", tLe}, {"ge", tGe}, {">=", tGe}, {"in", tIn}, {"odd", tOdd}, {"even", tEven},
      {"divisibleby", tDivisible}, {"lower", tLower}, {"upper", tUpper}, {"sameas", tSameas},
      {"escaped", tEscaped}, {"filter", tFilter}, {"test", tTest},
  };
  return table;
}

}  // namespace

// Kept by hand next to the table above: a new test that takes no argument has to be added in both
// places, or this returns false for it.
bool testTakesNoArgument(const std::string& name) {
  static const char* const names[] = {"defined", "undefined", "none", "string", "mapping", "iterable", "sequence",
                                      "number", "integer", "float", "boolean", "true", "false", "callable", "odd",
                                      "even", "lower", "upper", "escaped", "filter", "test"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// Returns null for an unknown name, which tTest relies on, so callers must check before calling
// through the pointer.
TestFn findTest(const std::string& name) {
  auto& t = tests();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

}  // namespace velto::jinja

// Expression evaluation: names, literals, operators, attribute and item access.
#include <cmath>
#include <limits>

#include "jinja/jinja.h"
#include "jinja/render.h"
#include "jinja/text.h"

namespace velto::jinja {

// Walks a parsed expression tree recursively and returns the Value it stands for, handing
// evaluated operands to the operator, access, call, filter and test methods below. A missing name
// or element becomes an Undefined that carries its message, and the failure is put off until an
// operation needs a real value. The methods share the renderer's state: frame_ resolves names, and
// line_ holds the line of the expression at hand. Evaluating an operand moves line_ to that
// operand, so it is set again before the operation itself runs. Work is reported through tick,
// count, walk and charge, and for repetition, joins and sequence addition this comes before the
// result is built.
Value Renderer::eval(const Expr& e) {
  // Lives until this call returns, so each level of nested expression holds its own guard while
  // its operands are evaluated.
  DepthGuard guard(*this);
  line_ = e.line;
  switch (e.kind) {
    case ExprKind::Literal: return e.literal;
    // An unknown name is not an error here. The Undefined keeps the message, which binary, getAttr
    // and the others pass to fail if the value is used.
    case ExprKind::Name: {
      const Value* v = frame_->lookup(e.name);
      if (v) return *v;
      return Value::undefined("'" + e.name + "' is undefined");
    }
    case ExprKind::ListLit: case ExprKind::TupleLit: {
      List items;
      items.reserve(e.args.size());
      for (auto& x : e.args) items.push_back(eval(*x));
      return e.kind == ExprKind::ListLit ? Value::makeList(std::move(items)) : Value::makeTuple(std::move(items));
    }
    case ExprKind::DictLit: {
      Value d = Value::makeDict();
      // Keys and values alternate in args: key at k, value at k + 1. Each key is checked before
      // its value is evaluated, so a bad key fails first.
      for (std::size_t k = 0; k + 1 < e.args.size(); k += 2) {
        Value key = eval(*e.args[k]);
        if (key.kind == Kind::List || key.kind == Kind::Dict || key.kind == Kind::Undefined)
          fail("unhashable type: '" + typeName(key) + "'");
        d.dict->set(key, eval(*e.args[k + 1]));
      }
      // The entries went straight into d.dict, so the depth is brought up to date once, after the
      // last of them.
      updateDepth(d);
      return d;
    }
    case ExprKind::Attr: {
      Value obj = eval(*e.a);
      line_ = e.line;
      return getAttr(obj, e.name);
    }
    case ExprKind::Item: {
      Value obj = eval(*e.a);
      Value key = eval(*e.b);
      line_ = e.line;
      return getItem(obj, key);
    }
    // An absent bound or step becomes None, which slice turns into a default that depends on the
    // direction of the step.
    case ExprKind::Slice: {
      Value obj = eval(*e.a);
      Value start = e.b ? eval(*e.b) : Value::none();
      Value stop = e.c ? eval(*e.c) : Value::none();
      Value step = e.args.empty() ? Value::none() : eval(*e.args[0]);
      line_ = e.line;
      return slice(obj, start, stop, step);
    }
    case ExprKind::Call: return evalCall(e, nullptr);
    case ExprKind::Filter: {
      Value subject = eval(*e.a);
      CallArgs args;
      evalArgs(e, args);
      line_ = e.line;
      return filter(e.name, subject, args);
    }
    case ExprKind::Test: {
      Value subject = eval(*e.a);
      CallArgs args;
      evalArgs(e, args);
      line_ = e.line;
      bool r = test(e.name, subject, args);
      return Value::boolean(e.negated ? !r : r);
    }
    case ExprKind::Neg: case ExprKind::Pos: {
      Value v = eval(*e.a);
      line_ = e.line;
      if (v.kind == Kind::Undefined) fail(v.s);
      if (!v.isNumber()) fail("bad operand type for unary " + std::string(e.kind == ExprKind::Neg ? "-" : "+") + ": '" + typeName(v) + "'");
      // Unary plus turns a boolean into an integer, so +true is 1, and leaves other numbers as
      // they are.
      if (e.kind == ExprKind::Pos) return v.kind == Kind::Bool ? Value::integer(v.asInt()) : v;
      if (v.kind == Kind::Float) return Value::real(-v.f);
      // The smallest 64-bit integer has no positive counterpart, so negating it would be undefined
      // behaviour in C++.
      if (v.asInt() == std::numeric_limits<std::int64_t>::min()) fail("integer overflow");
      return Value::integer(-v.asInt());
    }
    case ExprKind::Not: return Value::boolean(!truthy(eval(*e.a)));
    case ExprKind::Binary: {
      Value a = eval(*e.a);
      Value b = eval(*e.b);
      line_ = e.line;
      return binary(e.name, a, b);
    }
    // The result is one of the operands, not a boolean, and the right one is evaluated only if the
    // left is truthy. With a = 0, "a and b" gives 0.
    case ExprKind::And: {
      Value a = eval(*e.a);
      return truthy(a) ? eval(*e.b) : a;
    }
    // Mirrors And: a truthy left operand is returned as it is, so "x" or y gives "x" without
    // evaluating y.
    case ExprKind::Or: {
      Value a = eval(*e.a);
      return truthy(a) ? a : eval(*e.b);
    }
    // Handles chains such as 1 < x < 5: ops[k] compares operand k with operand k + 1. The right
    // operand moves to the left for the next step, so x is evaluated once, and the first false
    // comparison leaves the later operands unevaluated.
    case ExprKind::Compare: {
      Value left = eval(*e.args[0]);
      for (std::size_t k = 0; k < e.ops.size(); ++k) {
        Value right = eval(*e.args[k + 1]);
        line_ = e.line;
        if (!compare(e.ops[k], left, right)) return Value::boolean(false);
        left = std::move(right);
      }
      return Value::boolean(true);
    }
    case ExprKind::Concat: {
      std::vector<Value> parts;
      parts.reserve(e.args.size());
      std::size_t total = 0;
      for (auto& x : e.args) {
        parts.push_back(eval(*x));
        // Every operand is brought to text here, so numbers can be joined as well: 1 ~ "a" gives
        // "1a".
        if (parts.back().kind != Kind::String) parts.back() = Value::string(str(parts.back()));
        total += parts.back().s.size();
        // The running total is checked after each part, before further operands are evaluated and
        // before the joined text is allocated.
        checkSize(total);
      }
      charge(total);
      std::string out;
      out.reserve(total);
      for (auto& p : parts) out += p.s;
      return Value::string(std::move(out));
    }
    // Only the chosen branch is evaluated. Without an else branch a false condition gives an
    // Undefined, not a failure.
    case ExprKind::CondExpr: {
      if (truthy(eval(*e.a))) return eval(*e.b);
      if (e.c) return eval(*e.c);
      return Value::undefined("the inline if expression evaluated to false and no else section was defined");
    }
    case ExprKind::Placeholder:
      // The last placeholder pushed is the one in force, so nested uses see the innermost value.
      return placeholders_.empty() ? Value::undefined() : placeholders_.back();
  }
  return Value::undefined();
}

// Fills args in a fixed order: written positional arguments, the items after *, written keywords,
// then the entries after **. Keywords are appended without looking for an earlier one of the same
// name, so duplicates reach the callee in this order.
void Renderer::evalArgs(const Expr& e, CallArgs& args) {
  args.pos.reserve(e.args.size());
  for (auto& x : e.args) args.pos.push_back(eval(*x));
  if (e.starArgs) {
    for (auto& x : iterate(eval(*e.starArgs))) args.pos.push_back(x);
  }
  for (auto& [k, x] : e.kwargs) args.kw.emplace_back(k, eval(*x));
  if (e.starKwargs) {
    Value d = eval(*e.starKwargs);
    if (d.kind != Kind::Dict) fail("argument after ** must be a mapping, not " + typeName(d));
    count(d.dict->items.size());
    // Keys of the mapping may be of other kinds than text, so each is converted to serve as a
    // keyword name.
    for (auto& [k, x] : d.dict->items) args.kw.emplace_back(str(k), x);
  }
}

// Evaluates the callee before its arguments. A non-null caller is passed on as a last keyword
// argument named "caller"; a plain call expression passes null.
Value Renderer::evalCall(const Expr& e, const Value* caller) {
  Value callee = eval(*e.a);
  CallArgs args;
  evalArgs(e, args);
  if (caller) args.kw.emplace_back("caller", *caller);
  line_ = e.line;
  return call(callee, args);
}

namespace {

// The Undefined that getMethod gives for a mutating method the sandbox forbids.
bool isUnsafe(const Value& v) { return v.kind == Kind::Undefined && v.s.rfind("access to", 0) == 0; }

// C++ division truncates toward zero while Python rounds down, so an inexact quotient of operands
// with different signs is lowered by one: -7 / 2 is -3 here and becomes -4. The caller must rule
// out b == 0 and the smallest integer divided by -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Gives the remainder the sign of the divisor, to match floorDiv: -7 % 2 is -1 in C++ and becomes
// 1, and 7 % -2 goes from 1 to -1. The preconditions are those of floorDiv.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  std::int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// The floating-point counterpart of floorMod: -7.5 and 2 give -1.5 from fmod, then 0.5. A zero
// result takes the sign of the divisor, so -4.0 and 2.0 give 0.0 and not -0.0.
double pyFmod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  if (m == 0) m = std::copysign(0.0, b);
  return m;
}

}  // namespace

// Tries the cases in order: text formatting, arithmetic on two numbers, joining with +, repetition
// with *. Operands that fit none of them fall through to the type error at the end.
Value Renderer::binary(const std::string& op, const Value& a, const Value& b) {
  if (a.kind == Kind::Undefined) fail(a.s.empty() ? "operation on an undefined value" : a.s);
  // This comes before the check for an undefined right operand, so such an argument is left to
  // percentFormat and does not fail here.
  if (op == "%" && a.kind == Kind::String) {
    // The arguments are laid out (a tuple's items), the format read and the result built.
    if (b.isSequence() || b.kind == Kind::Dict) count(b.isSequence() ? b.list->size() : b.dict->items.size());
    walk(a.s.size());
    auto formatted = [&](const Value& args) {
      std::string out = percentFormat(*this, a.s, args);
      charge(out.size());
      return out;
    };
    if (!a.markup) return Value::string(formatted(b));
    // Markup % args escapes the arguments that are text.
    auto escapeArg = [](const Value& x) {
      // Numbers and None pass unchanged, so that numeric conversions in the format still receive a
      // number. Other values become escaped text marked as markup.
      return x.isNumber() || x.isNone() ? x : Value::markupString(escapeForMarkup(x));
    };
    Value args = b;
    if (b.kind == Kind::Tuple) {
      List items;
      for (auto& x : *b.list) items.push_back(escapeArg(x));
      args = Value::makeTuple(std::move(items));
    } else if (b.kind == Kind::Dict) {
      args = Value::makeDict();
      // Only the values are escaped; the keys stay as they are because the format refers to
      // arguments by them.
      for (auto& [k, x] : b.dict->items) args.dict->set(k, escapeArg(x));
    } else {
      args = escapeArg(b);
    }
    return Value::markupString(formatted(args));
  }
  if (b.kind == Kind::Undefined) fail(b.s.empty() ? "operation on an undefined value" : b.s);
  char o = op[0];
  // The first character alone cannot tell "/" from "//" or "*" from "**"; the length does.
  bool two = op.size() == 2;
  if (a.isNumber() && b.isNumber()) {
    bool ints = a.isIntegral() && b.isIntegral();
    // x and y are used only when both operands are integral. The double forms serve mixed
    // operands, and also "/" on integers, where 7 / 2 gives 3.5.
    std::int64_t x = a.asInt(), y = b.asInt();
    double fx = a.asDouble(), fy = b.asDouble();
    std::int64_t r = 0;
    if (o == '+' && ints) {
      // The builtin reports overflow instead of wrapping, so integer results are either exact or a
      // failure.
      if (__builtin_add_overflow(x, y, &r)) fail("integer overflow");
      return Value::integer(r);
    }
    if (o == '-' && ints) {
      if (__builtin_sub_overflow(x, y, &r)) fail("integer overflow");
      return Value::integer(r);
    }
    if (o == '*' && !two && ints) {
      if (__builtin_mul_overflow(x, y, &r)) fail("integer overflow");
      return Value::integer(r);
    }
    if (o == '+') return Value::real(fx + fy);
    if (o == '-') return Value::real(fx - fy);
    if (o == '*' && !two) return Value::real(fx * fy);
    if (o == '/' && !two) {
      if (fy == 0) fail(ints ? "division by zero" : "float division by zero");
      return Value::real(fx / fy);
    }
    if (o == '/' || o == '%') {
      bool floorOp = o == '/';
      if (ints) {
        if (y == 0) fail(floorOp ? "integer division or modulo by zero" : "integer modulo by zero");
        // The quotient would be one above the largest 64-bit integer. The remainder is caught as
        // well, since C++ leaves both undefined for this pair.
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) fail("integer overflow");
        return Value::integer(floorOp ? floorDiv(x, y) : floorMod(x, y));
      }
      if (fy == 0) fail(floorOp ? "float floor division by zero" : "float modulo");
      return Value::real(floorOp ? std::floor(fx / fy) : pyFmod(fx, fy));
    }
    if (op == "**") {
      // Raises by repeated squaring, one step per bit of the exponent. For 3 ** 5, result becomes
      // 3, base goes to 9 and then 81, and the last bit gives 3 * 81 = 243. A negative exponent
      // goes to pow below, so 2 ** -1 is 0.5.
      if (ints && y >= 0) {
        std::int64_t result = 1, base = x;
        std::int64_t e = y;
        while (e > 0) {
          if (e & 1) {
            if (__builtin_mul_overflow(result, base, &result)) fail("integer overflow");
          }
          e >>= 1;
          // The base is not squared after the last bit. For 2 ** 62 it would otherwise go from 2
          // ** 32 to 2 ** 64 and report an overflow, although the result fits.
          if (e > 0 && __builtin_mul_overflow(base, base, &base)) fail("integer overflow");
        }
        return Value::integer(result);
      }
      if (fx == 0 && fy < 0) fail("0.0 cannot be raised to a negative power");
      return Value::real(std::pow(fx, fy));
    }
  }
  if (o == '+' && !two) {
    if (a.kind == Kind::String && b.kind == Kind::String) {
      checkSize(a.s.size() + b.s.size());
      charge(a.s.size() + b.s.size());
      // One markup operand makes the whole result markup, so both sides go through escapeForMarkup
      // before they are joined.
      if (a.markup || b.markup) return Value::markupString(escapeForMarkup(a) + escapeForMarkup(b));
      return Value::string(a.s + b.s);
    }
    // Both sides must be of the same kind: a list plus a tuple ends in the type error. The
    // operands stay untouched, as the items are copied into a new list.
    if (a.isSequence() && a.kind == b.kind) {
      count(a.list->size() + b.list->size());
      List items = *a.list;
      items.insert(items.end(), b.list->begin(), b.list->end());
      return a.kind == Kind::List ? Value::makeList(std::move(items)) : Value::makeTuple(std::move(items));
    }
  }
  if (o == '*' && !two) {
    // The count may stand on either side, so 3 * "ab" and "ab" * 3 are the same. Two integers
    // never get here, as the arithmetic above has already returned.
    const Value* seq = a.isIntegral() ? &b : &a;
    const Value* n = a.isIntegral() ? &a : &b;
    if (n->isIntegral() && (seq->kind == Kind::String || seq->isSequence())) {
      // A negative count acts as zero and gives an empty result of the same kind.
      std::int64_t times = std::max<std::int64_t>(0, n->asInt());
      if (seq->kind == Kind::String) {
        // Compares by division, because the product of size and count could overflow before it is
        // checked. An excessive product is reported as one more than the limit.
        if (times > 0 && seq->s.size() > kMaxOutputBytes / static_cast<std::size_t>(times)) checkSize(kMaxOutputBytes + 1);
        charge(seq->s.size() * static_cast<std::size_t>(times));
        std::string out;
        out.reserve(seq->s.size() * static_cast<std::size_t>(times));
        if (times > 0) out = seq->s;
        // The text is built by doubling. For "ab" * 5 the total is 10: out grows from 2 to 4 to 8
        // bytes, stops because 16 is too many, and the last 2 bytes are copied from its own start.
        const std::size_t total = seq->s.size() * static_cast<std::size_t>(times);
        while (out.size() > 0 && out.size() * 2 <= total) out += out;
        // The rest is a whole number of copies: a prefix of what is there.
        out.append(out, 0, total - out.size());
        Value rep = Value::string(std::move(out));
        rep.markup = seq->markup;
        return rep;
      }
      if (times > 0 && seq->list->size() > kMaxIterations / static_cast<std::size_t>(times)) count(kMaxIterations + 1);
      count(seq->list->size() * static_cast<std::size_t>(times));
      // The item count says nothing about the text inside the items, so the bytes of their strings
      // are added up and charged for every copy.
      std::size_t bytes = 0;
      for (auto& x : *seq->list) bytes += x.s.size();
      if (bytes > 0 && static_cast<std::size_t>(times) > kMaxBuiltBytes / bytes) charge(kMaxBuiltBytes + 1);
      charge(bytes * static_cast<std::size_t>(times));
      List items;
      for (std::int64_t k = 0; k < times; ++k) items.insert(items.end(), seq->list->begin(), seq->list->end());
      return seq->kind == Kind::List ? Value::makeList(std::move(items)) : Value::makeTuple(std::move(items));
    }
  }
  fail("unsupported operand type(s) for " + op + ": '" + typeName(a) + "' and '" + typeName(b) + "'");
}

bool Renderer::contains(const Value& container, const Value& item) {
  switch (container.kind) {
    case Kind::String:
      if (item.kind != Kind::String) fail("'in <string>' requires string as left operand, not " + typeName(item));
      walk(container.s.size());
      return text::find(container.s, item.s) != std::string::npos;
    case Kind::List: case Kind::Tuple: {
      // A scan of the items, which counts as loop steps.
      const List& items = *container.list;
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (same(items[k], item)) {
          // Only the items looked at are counted, so a match at index 2 costs 3 steps, while a
          // miss costs the whole length.
          count(k + 1);
          return true;
        }
      }
      count(items.size());
      return false;
    }
    case Kind::Dict:
      if (item.kind == Kind::List || item.kind == Kind::Dict || item.kind == Kind::Namespace)
        fail("unhashable type: '" + typeName(item) + "'");
      return container.dict->find(item) != nullptr;
    // Searching an undefined container is false and not an error, unlike ordering or arithmetic on
    // one.
    case Kind::Undefined: return false;
    default: fail("argument of type '" + typeName(container) + "' is not iterable");
  }
}

// Equality and membership come first and take undefined operands without failing in this method;
// the ordering operators reject them. All four orderings are built from before, with the operands
// swapped for > and >=.
bool Renderer::compare(const std::string& op, const Value& a, const Value& b) {
  if (op == "==") return same(a, b);
  if (op == "!=") return !same(a, b);
  if (op == "in") return contains(b, a);
  if (op == "not in") return !contains(b, a);
  if (a.kind == Kind::Undefined) fail(a.s.empty() ? "comparison with an undefined value" : a.s);
  if (b.kind == Kind::Undefined) fail(b.s.empty() ? "comparison with an undefined value" : b.s);
  try {
    if (op == "<") return before(a, b);
    if (op == ">") return before(b, a);
    if (op == "<=") return before(a, b) || same(a, b);
    if (op == ">=") return before(b, a) || same(a, b);
  } catch (const std::invalid_argument& err) {
    // The error text from before speaks of '<' and of the operands in the order it was given them.
    // It is reworded to match the template, and a text without the expected pattern is passed on
    // unchanged.
    std::string m = err.what();
    if (op != "<") {
      // Name the operator that was written.
      auto at = m.find("'<'");
      if (at != std::string::npos) m.replace(at, 3, "'" + op + "'");
      if (op == ">" || op == ">=") {
        auto a1 = m.find("'" + typeName(b) + "' and '" + typeName(a) + "'");
        // For > and >= the operands were swapped, so the whole sentence is rebuilt with the type
        // of a first again.
        if (a1 != std::string::npos) m = "'" + op + "' not supported between instances of '" + typeName(a) + "' and '" + typeName(b) + "'";
      }
    }
    fail(m);
  }
  fail("unknown comparison " + op);
}

Value Renderer::getAttr(const Value& obj, const std::string& name) {
  switch (obj.kind) {
    case Kind::Undefined: fail(obj.s.empty() ? "'" + name + "' of an undefined value" : obj.s.get());
    case Kind::Dict: {
      // Python attributes (the dict's methods) come first, then items, as jinja2 looks them up.
      Value m = getMethod(obj, name);
      // A name that is both a method and a key gives the method here, while getItem looks at the
      // keys first. A forbidden method is returned as its Undefined, so an item of that name does
      // not hide the refusal.
      if (m.kind == Kind::Callable || isUnsafe(m)) return m;
      if (const Value* v = obj.dict->find(name)) return *v;
      return Value::undefined("'dict object' has no attribute '" + name + "'");
    }
    case Kind::Namespace:
      if (const Value* v = obj.dict->find(name)) return *v;
      return Value::undefined("'Namespace' object has no attribute '" + name + "'");
    case Kind::Loop: return loopAttr(obj, name);
    case Kind::String: case Kind::List: case Kind::Tuple: return getMethod(obj, name);
    case Kind::Int: case Kind::Bool: case Kind::Float:
      if (name == "real") return obj.kind == Kind::Bool ? Value::integer(obj.asInt()) : obj;
      if (name == "imag") return obj.kind == Kind::Float ? Value::real(0.0) : Value::integer(0);
      // Floats are left out of numerator and denominator and fall through to the missing-attribute
      // result.
      if (obj.kind != Kind::Float && name == "numerator") return Value::integer(obj.asInt());
      if (obj.kind != Kind::Float && name == "denominator") return Value::integer(1);
      [[fallthrough]];
    default: return Value::undefined("'" + typeName(obj) + " object' has no attribute '" + name + "'");
  }
}

Value Renderer::getItem(const Value& obj, const Value& key) {
  switch (obj.kind) {
    case Kind::Undefined: fail(obj.s.empty() ? "subscript of an undefined value" : obj.s);
    case Kind::Dict:
      if (const Value* v = obj.dict->find(key)) return *v;
      // A text key that is not in the dict may still name a method, the reverse of the order in
      // getAttr.
      if (key.kind == Kind::String) {
        Value m = getMethod(obj, key.s);
        if (m.kind == Kind::Callable || isUnsafe(m)) return m;
        return Value::undefined("'dict object' has no attribute '" + key.s + "'");
      }
      return Value::undefined("'dict object' has no element " + repr(key));
    case Kind::List: case Kind::Tuple: case Kind::String: {
      if (key.isIntegral()) {
        std::int64_t idx = key.asInt();
        // Text is indexed by code point, while the stored form is UTF-8, so the byte position has
        // to be found by stepping through it.
        if (obj.kind == Kind::String) {
          const std::string_view text = obj.s;
          std::size_t at = 0;  // the byte where code point idx starts
          if (idx >= 0) {
            // Only as far as the code point (a few at the start of a long text are usual).
            char32_t cp;
            for (std::int64_t k = 0; k < idx && at < text.size(); ++k) at += text::decodeAt(text, at, cp);
            walk(at);
          } else {
            // Back from the end, as far as the code point.
            at = text.size();
            std::int64_t k = 0;
            for (; k > idx && at > 0; --k) at = text::startBefore(text, at);
            walk(text.size() - at);
            // The walk reached the start before using up the index. For "abc" and -4, k stops at
            // -3 with at == 0, which would otherwise return the first character; moving at to the
            // end makes it a missing element.
            if (k > idx) at = text.size();  // fewer code points than that
          }
          if (at >= text.size()) return Value::undefined("'str object' has no element " + std::to_string(key.asInt()));
          char32_t cp;
          text::decodeAt(text, at, cp);
          std::string one;
          text::appendUtf8(one, cp);
          Value ch = Value::string(std::move(one));
          // A character taken from markup stays markup.
          ch.markup = obj.markup;
          return ch;
        }
        auto n = static_cast<std::int64_t>(obj.list->size());
        // Negative indexes count from the end: with 3 items, -1 becomes 2, while -4 becomes -1 and
        // is reported as missing with the index as written.
        if (idx < 0) idx += n;
        if (idx < 0 || idx >= n)
          return Value::undefined("'" + typeName(obj) + " object' has no element " + std::to_string(key.asInt()));
        return (*obj.list)[static_cast<std::size_t>(idx)];
      }
      if (key.kind == Kind::String) return getAttr(obj, key.s);
      return Value::undefined("'" + typeName(obj) + " object' has no element " + repr(key));
    }
    case Kind::Namespace: case Kind::Loop:
      if (key.kind == Kind::String) return getAttr(obj, key.s);
      return Value::undefined("'" + typeName(obj) + "' object is not subscriptable");
    default:
      return Value::undefined("'" + typeName(obj) + " object' has no element " + repr(key));
  }
}

// Turns the bounds into a list of positions first, then copies those positions, so text, lists and
// tuples share the same arithmetic. The result keeps the kind of obj, and for text also its markup
// flag.
Value Renderer::slice(const Value& obj, const Value& start, const Value& stop, const Value& step) {
  if (obj.kind == Kind::Undefined) fail(obj.s.empty() ? "slice of an undefined value" : obj.s);
  auto index = [&](const Value& v, const char* what) -> std::int64_t {
    if (v.isIntegral()) return v.asInt();
    fail(std::string("slice ") + what + " must be an integer or None, not " + typeName(v));
  };
  std::int64_t st = step.isNone() ? 1 : index(step, "step");
  if (st == 0) fail("slice step cannot be zero");
  std::vector<char32_t> cps;
  std::int64_t n = 0;
  if (obj.kind == Kind::String) {
    walk(obj.s.size());
    // Decoded so that positions count code points and a slice cannot cut through a multi-byte
    // character.
    cps = text::decode(obj.s);
    n = static_cast<std::int64_t>(cps.size());
  } else if (obj.isSequence()) {
    n = static_cast<std::int64_t>(obj.list->size());
  } else {
    return Value::undefined("'" + typeName(obj) + "' object is not subscriptable");
  }
  auto clamp = [&](const Value& v, bool isStart) -> std::int64_t {
    // When stepping backward the default stop is -1, the position before the first item. A stop
    // written as -1 is different: it has n added below and means the last item.
    if (v.isNone()) return st > 0 ? (isStart ? 0 : n) : (isStart ? n - 1 : -1);
    std::int64_t k = index(v, isStart ? "start" : "stop");
    if (k < 0) k += n;
    // Bounds outside the sequence are pulled in and do not fail. For "abcde"[-3:10:2], start
    // becomes 2 and stop 5, so positions 2 and 4 give "ce".
    if (st > 0) return std::clamp<std::int64_t>(k, 0, n);
    // Going backward, the limits shift down by one so that position 0 can still be reached.
    // Reversing 3 items runs from 2 down to, but not including, -1.
    return std::clamp<std::int64_t>(k, -1, n - 1);
  };
  std::int64_t b = clamp(start, true), e = clamp(stop, false);
  std::vector<std::int64_t> picks;
  if (st > 0) for (std::int64_t k = b; k < e; k += st) picks.push_back(k);
  else for (std::int64_t k = b; k > e; k += st) picks.push_back(k);
  count(picks.size());
  if (obj.kind == Kind::String) {
    std::string out;
    for (auto k : picks) text::appendUtf8(out, cps[static_cast<std::size_t>(k)]);
    Value part = Value::string(std::move(out));
    part.markup = obj.markup;
    return part;
  }
  List items;
  items.reserve(picks.size());
  for (auto k : picks) items.push_back((*obj.list)[static_cast<std::size_t>(k)]);
  return obj.kind == Kind::List ? Value::makeList(std::move(items)) : Value::makeTuple(std::move(items));
}

Value Renderer::loopAttr(const Value& loopValue, const std::string& name) {
  LoopInfo& l = *loopValue.loop;
  std::int64_t i = l.index0, n = l.length;
  if (name == "index") return Value::integer(i + 1);
  if (name == "index0") return Value::integer(i);
  // Counts down to 1 at the last item: with 3 items, index0 of 0 gives 3 and index0 of 2 gives 1.
  if (name == "revindex") return Value::integer(n - i);
  if (name == "revindex0") return Value::integer(n - i - 1);
  if (name == "first") return Value::boolean(i == 0);
  if (name == "last") return Value::boolean(i == n - 1);
  if (name == "length") return Value::integer(n);
  if (name == "depth") return Value::integer(1);
  if (name == "depth0") return Value::integer(0);
  if (name == "previtem") {
    // The ends of the loop give an Undefined, so a template can test for a neighbour before using
    // it.
    if (i == 0) return Value::undefined("there is no previous item");
    return (*l.items)[static_cast<std::size_t>(i - 1)];
  }
  if (name == "nextitem") {
    if (i + 1 >= n) return Value::undefined("there is no next item");
    return (*l.items)[static_cast<std::size_t>(i + 1)];
  }
  // The functions below capture the loop itself and not i, so they read its index at the time of
  // the call.
  auto info = loopValue.loop;
  if (name == "cycle") {
    return Value::function("cycle", [info](Renderer& r, CallArgs& a) -> Value {
      if (a.pos.empty()) r.fail("no items for cycling given");
      // The remainder wraps around the arguments: with 3 of them, index0 of 4 picks the one at
      // position 1.
      return a.pos[static_cast<std::size_t>(info->index0) % a.pos.size()];
    });
  }
  if (name == "changed") {
    return Value::function("changed", [info](Renderer& r, CallArgs& a) -> Value {
      Value now = Value::makeList(a.pos);
      // The first call counts as a change, as there is nothing to compare with. The remembered
      // arguments belong to the loop, so separate calls to changed in one loop body compare
      // against each other's values.
      if (!info->changedSeen || !r.same(info->lastChanged, now)) {
        info->changedSeen = true;
        info->lastChanged = now;
        return Value::boolean(true);
      }
      return Value::boolean(false);
    });
  }
  return Value::undefined("'LoopContext' object has no attribute '" + name + "'");
}

Value Renderer::filter(const std::string& name, const Value& subject, CallArgs& args) {
  FilterFn f = findFilter(name);
  if (!f) fail("no filter named '" + name + "'");
  return filter(f, subject, args);
}

// Runs a filter that has already been looked up, and is where the by-name form ends too, so the
// accounting around the call is the same for both. The result is charged after f returns, with the
// subject and arguments at hand.
Value Renderer::filter(FilterFn f, const Value& subject, CallArgs& args) {
  tick();
  // Text filters read their subject whole.
  if (subject.kind == Kind::String) walk(subject.s.size());
  Value out = f(*this, subject, args);
  chargeResult(out, subject, args);
  return out;
}

// Like filter, but the result is a plain bool, so nothing is charged for it. Negation is applied
// by eval and not here.
bool Renderer::test(const std::string& name, const Value& subject, CallArgs& args) {
  tick();
  if (subject.kind == Kind::String) walk(subject.s.size());
  TestFn t = findTest(name);
  if (!t) fail("no test named '" + name + "'");
  // Extra arguments to a test that takes none are reported by name before the test function runs.
  if ((!args.pos.empty() || !args.kw.empty()) && testTakesNoArgument(name))
    fail("test '" + name + "' takes no arguments");
  return t(*this, subject, args);
}

}  // namespace velto::jinja

// Global functions: range, namespace, dict, raise_exception, strftime_now, joiner, cycler.
#include <cmath>
#include <ctime>
#include <vector>

#include "jinja/builtins.h"

namespace velto::jinja {
namespace {

using namespace builtins;

constexpr std::int64_t kMaxRange = 100000;  // the sandbox's own limit on range()

// Works out the item count before it builds anything, so a bad or huge request fails without
// allocating. With one argument that argument is stop, while start stays 0 and step 1; a negative
// step counts down.
Value gRange(Renderer& r, CallArgs& a) {
  if (!a.kw.empty()) r.fail("range() takes no keyword arguments");
  if (a.pos.empty() || a.pos.size() > 3) r.fail("range expected 1 to 3 arguments, got " + std::to_string(a.pos.size()));
  std::int64_t start = 0, stop = 0, step = 1;
  for (auto& x : a.pos)
    if (!x.isIntegral()) r.fail("'" + typeName(x) + "' object cannot be interpreted as an integer");
  // All arguments have passed the integer check above, so asInt() is called only on integral
  // values.
  if (a.pos.size() == 1) stop = a.pos[0].asInt();
  else {
    start = a.pos[0].asInt();
    stop = a.pos[1].asInt();
    if (a.pos.size() == 3) step = a.pos[2].asInt();
  }
  if (step == 0) r.fail("range() arg 3 must not be zero");
  // The subtraction is done in floating point because stop - start could overflow a 64-bit
  // integer. For range(0, 10, 3) span is 10 and n is ceil(3.33) = 4, giving 0, 3, 6, 9; range(5,
  // 0, -2) gives ceil(2.5) = 3 items: 5, 3, 1. A span of zero or less gives an empty list.
  long double span = step > 0 ? (static_cast<long double>(stop) - start) : (static_cast<long double>(start) - stop);
  long double n = span <= 0 ? 0 : std::ceil(span / std::fabs(static_cast<long double>(step)));
  // This must come before the casts below: converting a floating value too large for the integer
  // type is undefined.
  if (n > kMaxRange) r.fail("Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
  r.count(static_cast<std::size_t>(n));
  List items;
  items.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(n); ++k) items.push_back(Value::integer(start + k * step));
  return Value::makeList(std::move(items));
}

// Merges the arguments into d in order, so a later key replaces an equal earlier one. Keyword
// arguments go in last and win over positional ones: dict({'a': 1}, a=2) ends with a = 2.
void fillDict(Renderer& r, Value& d, CallArgs& a, const char* who) {
  for (auto& x : a.pos) {
    if (x.kind == Kind::Dict) {
      r.count(x.dict->items.size());
      for (auto& [k, v] : x.dict->items) d.dict->set(k, v);
    } else if (x.isSequence()) {
      for (auto& pair : *x.list) {
        List kv = r.iterate(pair);
        if (kv.size() != 2) r.fail(std::string(who) + ": sequence elements must be pairs");
        d.dict->set(kv[0], kv[1]);
      }
    } else {
      r.fail(std::string(who) + ": '" + typeName(x) + "' object is not iterable");
    }
  }
  for (auto& [k, v] : a.kw) d.dict->set(Value::string(k), v);
}

Value gNamespace(Renderer& r, CallArgs& a) {
  Value ns = Value::makeNamespace();
  fillDict(r, ns, a, "namespace");
  r.track(ns.dict);
  return ns;
}

Value gDict(Renderer& r, CallArgs& a) {
  Value d = Value::makeDict();
  fillDict(r, d, a, "dict");
  // The depth is updated only once the entries are in, since fillDict writes straight to the
  // underlying dict.
  updateDepth(d);
  return d;
}

Value gRaise(Renderer&, CallArgs& a) { throw RaisedError(str(arg(a, 0, "message", kEmpty))); }

Value gStrftime(Renderer& r, CallArgs& a) {
  std::string fmt = needString(r, arg(a, 0, "format", kUndef), "format");
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // strftime returns 0 both for an empty result and for a buffer that is too small, so the empty
  // format is answered before the retry loop.
  if (fmt.empty()) return Value::string("");
  // A two-character format starts with 2 * 8 + 256 = 272 bytes, and each failed attempt makes the
  // buffer four times larger. A format that really expands to nothing uses up the four attempts
  // and yields an empty string.
  std::vector<char> buf(fmt.size() * 8 + 256);
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &local);
    if (n > 0) return Value::string(std::string(buf.data(), n));
    buf.resize(buf.size() * 4);
  }
  return Value::string("");
}

Value gJoiner(Renderer&, CallArgs& a) {
  std::string sep = str(arg(a, 0, "sep", Value::string(", ")));
  // The flag lives on the heap so that copies of the returned function share it: whichever copy is
  // called first gets the empty string, and later calls get the separator.
  auto used = std::make_shared<bool>(false);
  return Value::function("joiner", [sep, used](Renderer&, CallArgs&) {
    if (!*used) {
      *used = true;
      return Value::string("");
    }
    return Value::string(sep);
  });
}

// cycler(*items): next() returns the current item and moves on; current and reset() as in jinja2.
Value gCycler(Renderer& r, CallArgs& a) {
  if (a.pos.empty()) r.fail("at least one item has to be provided");
  Value c = Value::makeNamespace();
  r.track(c.dict);
  auto items = std::make_shared<List>(a.pos);
  auto pos = std::make_shared<std::size_t>(0);
  // The dict will own the two functions below, so they hold it weakly; a shared pointer here would
  // form a cycle that is never freed.
  std::weak_ptr<Dict> self = c.dict;
  c.dict->set(Value::string("current"), (*items)[0]);
  c.dict->set(Value::string("next"), Value::function("next", [items, pos, self](Renderer&, CallArgs&) {
    // The item is taken before the position moves. With items a, b the first call returns a and
    // sets current to b; the second returns b and the modulo brings current back to a.
    Value now = (*items)[*pos];
    *pos = (*pos + 1) % items->size();
    if (auto d = self.lock()) d->set(Value::string("current"), (*items)[*pos]);
    return now;
  }));
  c.dict->set(Value::string("reset"), Value::function("reset", [items, pos, self](Renderer&, CallArgs&) {
    *pos = 0;
    if (auto d = self.lock()) d->set(Value::string("current"), (*items)[0]);
    return Value::none();
  }));
  return c;
}

}  // namespace

void addGlobals(Frame& g) {
  g.set("range", Value::function("range", gRange));
  g.set("namespace", Value::function("namespace", gNamespace));
  g.set("dict", Value::function("dict", gDict));
  g.set("raise_exception", Value::function("raise_exception", gRaise));
  g.set("strftime_now", Value::function("strftime_now", gStrftime));
  g.set("joiner", Value::function("joiner", gJoiner));
  g.set("cycler", Value::function("cycler", gCycler));
}

}  // namespace velto::jinja

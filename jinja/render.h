#pragma once
// The interpreter that renders a parsed template; internal to the engine.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jinja/ast.h"
#include "jinja/value.h"

namespace velto::jinja {

// Thrown by raise_exception(); its text is the template's message as given.
struct RaisedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Frame {
  std::shared_ptr<Frame> parent;
  std::vector<std::pair<std::string, Value>> vars;
  const Value* lookup(const std::string& name) const;
  void set(const std::string& name, Value v);
};
using FramePtr = std::shared_ptr<Frame>;

class Renderer;
using FilterFn = Value (*)(Renderer&, const Value&, CallArgs&);

class Renderer {
 public:
  Renderer(const Body& body, FramePtr globals);
  ~Renderer();
  std::string run();
  // Keeps a namespace for clearing at the end, which breaks reference cycles through it.
  void track(DictPtr ns) { namespaces_.push_back(std::move(ns)); }

  [[noreturn]] void fail(const std::string& what) const;
  // Counts loop iterations and items laid out or built against the per-render
  // limit (and as work for the time check).
  void count(std::size_t n);
  // Fails when a text of `n` bytes would exceed the output limit.
  void checkSize(std::size_t n) const;
  // Counts `n` bytes of newly built text against the per-render budget, which
  // bounds memory; the building is work for the time check too.
  void charge(std::size_t n);
  // Counts the text of a filter's, test's or method's result that is new, not
  // the subject's or an argument's own, as charge() does.
  void chargeResult(const Value& result, const Value& subject, const CallArgs& args);
  // Work for the time check, which reads the clock once per so much work: one
  // unit is a step, an item walked or compared, or kTextBytesPerWork bytes of
  // text read.
  void tick(std::size_t units = 1);
  static constexpr std::size_t kTextBytesPerWork = 256;
  // Reading `bytes` of text, as work for the time check.
  void walk(std::size_t bytes) { tick(bytes / kTextBytesPerWork); }
  // Python == and < as templates write them (operators, tests, `in`, list
  // methods, unique), which a loop may repeat on the same big values: the
  // items of lists and dicts compared count as loop steps, the text compared
  // as work for the time check. before() throws std::invalid_argument as
  // less() does.
  bool same(const Value& a, const Value& b);
  bool before(const Value& a, const Value& b);
  // Counts what a comparison read, as same() and before() do.
  void count(const CompareWork& work);
  // < for sorting (sort, dictsort, min, max), which compares the items laid
  // out already n log n times: work for the time check only.
  bool sortsBefore(const Value& a, const Value& b);

  Value call(const Value& callee, CallArgs& args);
  Value filter(const std::string& name, const Value& subject, CallArgs& args);
  // The same with the filter looked up already (map applies one to every item).
  Value filter(FilterFn f, const Value& subject, CallArgs& args);
  bool test(const std::string& name, const Value& subject, CallArgs& args);
  Value getAttr(const Value& obj, const std::string& name);
  Value getItem(const Value& obj, const Value& key);
  // Python's binary operators (+ - * / // % **) on two values.
  Value binary(const std::string& op, const Value& a, const Value& b);
  // Items of an iterable as Python iterates them (dict: keys, str: characters).
  List iterate(const Value& v);

 private:
  enum class Flow { Normal, Break, Continue };
  struct DepthGuard {
    Renderer& r;
    explicit DepthGuard(Renderer& self);
    ~DepthGuard() { --r.depth_; }
  };

  const Body& body_;
  FramePtr top_;
  FramePtr frame_;
  std::string* out_ = nullptr;
  std::vector<Value> placeholders_;
  std::vector<DictPtr> namespaces_;
  std::size_t iterations_ = 0;
  std::size_t built_ = 0;
  int depth_ = 0;
  std::size_t work_ = 0;       // units of tick() so far
  std::size_t nextClock_ = 0;  // the work at which the clock is read next
  std::chrono::steady_clock::time_point deadline_;
  int macroDepth_ = 0;
  int line_ = 1;

  Flow renderBody(const Body& body);
  Flow renderStmt(const Stmt& s);
  void renderFor(const Stmt& s);
  std::string capture(const Body& body, FramePtr frame);
  // A block set or filter block: renders the body in a scope of its own and
  // evaluates the statement's expression over that text.
  Value evalOverBody(const Stmt& s);
  void assign(const Expr& target, const Value& v);
  Value makeMacro(std::shared_ptr<MacroDef> def);
  Value invokeMacro(const MacroDef& m, const std::weak_ptr<Frame>& closure, CallArgs& args);
  void write(const std::string& s);

  Value eval(const Expr& e);
  Value evalCall(const Expr& e, const Value* caller);
  void evalArgs(const Expr& e, CallArgs& args);
  bool compare(const std::string& op, const Value& a, const Value& b);
  bool contains(const Value& container, const Value& item);
  Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step);
  Value loopAttr(const Value& loop, const std::string& name);
};

// Builtins, methods and serialisation (builtins.cpp, methods.cpp, json.cpp, format.cpp).
using TestFn = bool (*)(Renderer&, const Value&, CallArgs&);
FilterFn findFilter(const std::string& name);
TestFn findTest(const std::string& name);
bool testTakesNoArgument(const std::string& name);
void addGlobals(Frame& globals);
// A bound method of a str, dict or list, or Undefined saying why there is none.
Value getMethod(const Value& obj, const std::string& name);
// A call argument by position or keyword, else `def`.
// Returned by value: `def` is often a temporary.
Value arg(const CallArgs& a, std::size_t index, const char* name, const Value& def);

struct JsonOptions {
  bool ensureAscii = false;
  bool sortKeys = false;
  bool pretty = false;
  std::string indent;
  std::string itemSep = ", ";
  std::string keySep = ": ";
};
std::string toJson(const Value& v, const JsonOptions& opts);
// Python's "text % args" and str.format.
std::string percentFormat(Renderer& r, const std::string& fmt, const Value& args);
std::string braceFormat(Renderer& r, const std::string& fmt, const CallArgs& args);
Value toInt(const Value& v, bool& ok, int base = 10);
Value toFloat(const Value& v, bool& ok);

}  // namespace velto::jinja

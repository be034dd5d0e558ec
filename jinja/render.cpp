/*
 * Walks a parsed template body statement by statement and appends text to the string out_ points
 * at, while frame_ points at the innermost scope. renderBody and renderStmt call each other;
 * blocks, macros and loops swap out_ or frame_ for a while and put them back on the normal and the
 * throwing path alike. Break and continue travel upward as a Flow value, and errors as exceptions
 * that run() turns into Error. Along the way tick, count and charge add up work, loop steps and
 * built bytes, and fail the render once a limit is passed.
 */
#include "jinja/render.h"

#include "jinja/jinja.h"
#include "jinja/text.h"

namespace velto::jinja {

// Inner scopes are searched first, so an inner name hides an outer one. The pointer aims into a
// frame's vars and may dangle once set() adds a name to that frame. Null means the whole chain
// lacks the name.
const Value* Frame::lookup(const std::string& name) const {
  for (const Frame* f = this; f; f = f->parent.get()) {
    for (auto it = f->vars.rbegin(); it != f->vars.rend(); ++it)
      if (it->first == name) return &it->second;
  }
  return nullptr;
}

// Writes to this frame only, even when a parent holds the same name. With x = 1 outside a loop and
// x set to 2 in its body, the 2 goes away with the iteration's frame and a lookup outside still
// finds 1.
void Frame::set(const std::string& name, Value v) {
  for (auto& [k, x] : vars) {
    if (k == name) {
      x = std::move(v);
      return;
    }
  }
  vars.emplace_back(name, std::move(v));
}


// The matching decrement sits in the destructor, so the depth is right again however the guarded
// scope is left, by return or by exception.
Renderer::DepthGuard::DepthGuard(Renderer& self) : r(self) {
  if (++r.depth_ > kMaxRenderDepth) r.fail("the template recurses too deeply");
  r.tick();
}

// Template-level variables land in top_, so the globals frame behind it is read through but not
// written by them. The time limit runs from construction, not from run().
Renderer::Renderer(const Body& body, FramePtr globals)
    : body_(body), top_(std::make_shared<Frame>()),
      deadline_(std::chrono::steady_clock::now() + kMaxRenderTime) {
  top_->parent = std::move(globals);
  frame_ = top_;
}

Renderer::~Renderer() {
  for (auto& ns : namespaces_) ns->clear();
}

std::string Renderer::run() {
  std::string out;
  out_ = &out;
  try {
    renderBody(body_);
  } catch (const Error&) {
    // Caught ahead of std::exception so that a message built by fail() does not get a second line
    // prefix.
    throw;
  } catch (const RaisedError& e) {
    // RaisedError is a std::exception too, so it needs its own earlier handler to keep the
    // template's message free of the prefix.
    throw Error(e.what());
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return out;
}

void Renderer::fail(const std::string& what) const {
  throw Error("[jinja] render error at line " + std::to_string(line_) + ": " + what);
}

void Renderer::tick(std::size_t units) {
  // Reading the clock on every step would cost more than most steps do.
  constexpr std::size_t kWorkPerClock = 1024;
  work_ += units;
  if (work_ < nextClock_) return;
  // nextClock_ starts at 0, so the first tick reads the clock. If that tick was one unit, the next
  // reading comes when work_ reaches 1025; one large tick can jump past the mark and is checked at
  // once.
  nextClock_ = work_ + kWorkPerClock;
  if (std::chrono::steady_clock::now() > deadline_)
    fail("the template runs longer than " + std::to_string(kMaxRenderTime.count()) + " seconds");
}

void Renderer::count(const CompareWork& work) {
  // A comparison that walked no items, such as one of two numbers, still costs a unit of work but
  // no loop step.
  if (work.items) count(work.items);
  else tick();
  walk(work.bytes);
}

bool Renderer::same(const Value& a, const Value& b) {
  CompareWork work;
  bool r = equals(a, b, &work);
  count(work);
  return r;
}

bool Renderer::before(const Value& a, const Value& b) {
  CompareWork work;
  bool r = less(a, b, &work);
  count(work);
  return r;
}

bool Renderer::sortsBefore(const Value& a, const Value& b) {
  CompareWork work;
  bool r = less(a, b, &work);
  tick(1 + work.items);
  walk(work.bytes);
  return r;
}

void Renderer::count(std::size_t n) {
  // The extra unit makes even an empty sequence cost some work: count(0) adds 1 to work_ and
  // nothing to iterations_, count(5) adds 6 and 5.
  tick(n + 1);
  iterations_ += n;
  if (iterations_ > kMaxIterations)
    fail("the template runs more than " + std::to_string(kMaxIterations) + " loop steps");
}

void Renderer::checkSize(std::size_t n) const {
  if (n > kMaxOutputBytes) fail("the output grows beyond " + std::to_string(kMaxOutputBytes) + " bytes");
}

// built_ only grows; freeing a text gives nothing back. Ten bytes written inside a macro are
// charged once into its buffer and again when the call's result is output, 20 in all.
void Renderer::charge(std::size_t n) {
  walk(n);
  built_ += n;
  if (built_ > kMaxBuiltBytes) fail("the template builds more than " + std::to_string(kMaxBuiltBytes) + " bytes of text");
}

void Renderer::chargeResult(const Value& result, const Value& subject, const CallArgs& args) {
  if (result.kind != Kind::String || result.s.empty()) return;
  // Equal data addresses mean the result hands back a text that already existed, so nothing new
  // was built and nothing is charged.
  auto shares = [&](const Value& v) { return v.kind == Kind::String && v.s.data() == result.s.data(); };
  if (shares(subject)) return;
  for (auto& x : args.pos)
    if (shares(x)) return;
  for (auto& kv : args.kw)
    if (shares(kv.second)) return;
  charge(result.s.size());
}

void Renderer::write(const std::string& s) {
  // Checked before appending, against the current target. Inside capture() that is the buffer, so
  // the limit applies to a captured text by itself.
  checkSize(out_->size() + s.size());
  charge(s.size());
  out_->append(s);
}

// A Flow other than Normal skips the rest of this body. If, With and Scope hand it further up,
// until renderFor acts on it.
Renderer::Flow Renderer::renderBody(const Body& body) {
  for (const auto& s : body) {
    Flow f = renderStmt(*s);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

Value Renderer::evalOverBody(const Stmt& s) {
  // The capture comes before the push, so blocks nested in the body have pushed and popped their
  // own texts by then and this one is on top while the expression is evaluated.
  std::string text = capture(s.body, std::make_shared<Frame>(Frame{frame_, {}}));
  placeholders_.push_back(Value::string(std::move(text)));
  try {
    Value v = eval(*s.expr);
    placeholders_.pop_back();
    return v;
  } catch (...) {
    placeholders_.pop_back();
    throw;
  }
}

// out_ points at the local buf meanwhile, so it must be restored before leaving, also on a throw,
// or it would point at a destroyed string.
std::string Renderer::capture(const Body& body, FramePtr frame) {
  std::string buf;
  std::string* saved = out_;
  FramePtr savedFrame = frame_;
  out_ = &buf;
  frame_ = std::move(frame);
  try {
    renderBody(body);
  } catch (...) {
    out_ = saved;
    frame_ = savedFrame;
    throw;
  }
  out_ = saved;
  frame_ = savedFrame;
  return buf;
}

Renderer::Flow Renderer::renderStmt(const Stmt& s) {
  DepthGuard guard(*this);
  line_ = s.line;
  switch (s.kind) {
    case StmtKind::Text:
      write(s.text);
      return Flow::Normal;
    case StmtKind::Output: {
      Value v = eval(*s.expr);
      if (v.kind == Kind::String) write(v.s);
      else write(str(v));
      return Flow::Normal;
    }
    case StmtKind::If:
      for (const auto& [cond, body] : s.branches) {
        // A branch without a condition is the else branch and is taken when reached.
        if (!cond || truthy(eval(*cond))) return renderBody(body);
      }
      return Flow::Normal;
    case StmtKind::For:
      renderFor(s);
      return Flow::Normal;
    case StmtKind::Set:
      assign(*s.target, eval(*s.expr));
      return Flow::Normal;
    case StmtKind::SetBlock:
      // The body's own frame is gone by now, so the target is set in the surrounding scope.
      assign(*s.target, evalOverBody(s));
      return Flow::Normal;
    case StmtKind::FilterBlock:
      write(str(evalOverBody(s)));
      return Flow::Normal;
    case StmtKind::Macro:
      frame_->set(s.macro->name, makeMacro(s.macro));
      return Flow::Normal;
    case StmtKind::CallBlock: {
      Value caller = makeMacro(s.macro);
      Value v = evalCall(*s.expr, &caller);
      write(str(v));
      return Flow::Normal;
    }
    case StmtKind::Break: return Flow::Break;
    case StmtKind::Continue: return Flow::Continue;
    case StmtKind::With: {
      auto frame = std::make_shared<Frame>(Frame{frame_, {}});
      std::vector<Value> values;
      // The values are evaluated before the new frame becomes current, so they see the outer scope
      // only: with a = 1, b = a, b gets the outer a, not 1.
      for (const auto& [target, value] : s.assigns) values.push_back(eval(*value));
      FramePtr saved = frame_;
      frame_ = frame;
      try {
        for (std::size_t k = 0; k < values.size(); ++k) assign(*s.assigns[k].first, values[k]);
        Flow f = renderBody(s.body);
        frame_ = saved;
        return f;
      } catch (...) {
        frame_ = saved;
        throw;
      }
    }
    case StmtKind::Scope:
      // Runs in the current frame, so variables set in here remain visible afterwards.
      return renderBody(s.body);
  }
  return Flow::Normal;
}

void Renderer::renderFor(const Stmt& s) {
  Value iterable = eval(*s.expr);
  List items = iterate(iterable);
  FramePtr outer = frame_;
  // Filtering is a pass of its own, ahead of the loop, so that the length counts kept items only.
  // For 1 to 5 with the condition x > 3, length is 2, and the steps counted are 5 in iterate(), 5
  // here and 2 in the loop.
  if (s.cond) {
    List kept;
    for (auto& item : items) {
      count(1);
      frame_ = std::make_shared<Frame>(Frame{outer, {}});
      try {
        assign(*s.target, item);
        if (truthy(eval(*s.cond))) kept.push_back(item);
      } catch (...) {
        frame_ = outer;
        throw;
      }
    }
    frame_ = outer;
    items = std::move(kept);
  }
  // Also reached when the condition rejected every item.
  if (items.empty()) {
    if (!s.elseBody.empty()) {
      std::string* out = out_;
      FramePtr f = std::make_shared<Frame>(Frame{outer, {}});
      frame_ = f;
      try {
        renderBody(s.elseBody);
      } catch (...) {
        frame_ = outer;
        throw;
      }
      frame_ = outer;
      out_ = out;
    }
    return;
  }
  auto info = std::make_shared<LoopInfo>();
  info->items = std::make_shared<List>(std::move(items));
  info->length = static_cast<std::int64_t>(info->items->size());
  Value loopValue;
  loopValue.kind = Kind::Loop;
  // The loop value shares info, so updating index0 below is enough to move it on.
  loopValue.loop = info;
  try {
    for (std::size_t k = 0; k < info->items->size(); ++k) {
      count(1);
      info->index0 = static_cast<std::int64_t>(k);
      // A new frame per iteration keeps variables set in one pass out of the next.
      frame_ = std::make_shared<Frame>(Frame{outer, {}});
      frame_->vars.reserve(4);
      frame_->vars.emplace_back("loop", loopValue);
      assign(*s.target, (*info->items)[k]);
      Flow f = renderBody(s.body);
      if (f == Flow::Break) break;
    }
  } catch (...) {
    frame_ = outer;
    throw;
  }
  frame_ = outer;
  // Lets go of the value held here; if it led back to this loop, info would keep itself alive.
  info->lastChanged = Value();
}

void Renderer::assign(const Expr& target, const Value& v) {
  if (target.kind == ExprKind::Name) {
    frame_->set(target.name, v);
    return;
  }
  if (target.kind == ExprKind::Attr) {
    // The lookup climbs through the parents, so a loop body can change a namespace made outside
    // it, which a plain name assignment cannot do.
    const Value* ns = frame_->lookup(target.a->name);
    if (!ns || ns->kind != Kind::Namespace) fail("cannot assign attribute on non-namespace object");
    ns->dict->set(Value::string(target.name), v);
    return;
  }
  // Tuple unpacking.
  List items = iterate(v);
  if (items.size() != target.args.size()) {
    if (items.size() > target.args.size())
      fail("too many values to unpack (expected " + std::to_string(target.args.size()) + ")");
    fail("not enough values to unpack (expected " + std::to_string(target.args.size()) + ", got " +
         std::to_string(items.size()) + ")");
  }
  // Sizes were compared first, so a mismatch at this level assigns nothing. Targets may nest: (a,
  // (b, c)) over (1, (2, 3)) recurses for the second item.
  for (std::size_t k = 0; k < items.size(); ++k) assign(*target.args[k], items[k]);
}

Value Renderer::makeMacro(std::shared_ptr<MacroDef> def) {
  // The frame usually stores the macro, so a strong pointer back to it would form a cycle.
  std::weak_ptr<Frame> closure = frame_;
  std::string name = def->name;
  return Value::function(name, [def = std::move(def), closure](Renderer& r, CallArgs& args) {
    return r.invokeMacro(*def, closure, args);
  });
}

Value Renderer::invokeMacro(const MacroDef& m, const std::weak_ptr<Frame>& closure, CallArgs& args) {
  if (macroDepth_ >= kMaxCallDepth) fail("macros call each other more than " + std::to_string(kMaxCallDepth) + " deep");
  FramePtr parent = closure.lock();
  // When the defining frame is gone, names resolve from the template's top frame instead.
  auto frame = std::make_shared<Frame>(Frame{parent ? parent : top_, {}});
  std::vector<bool> given(m.params.size(), false);
  std::vector<Value> values(m.params.size());
  List varargs;
  for (std::size_t k = 0; k < args.pos.size(); ++k) {
    if (k < m.params.size()) {
      values[k] = args.pos[k];
      given[k] = true;
    } else if (m.usesVarargs) {
      varargs.push_back(args.pos[k]);
    } else {
      fail("macro '" + m.name + "' takes not more than " + std::to_string(m.params.size()) + " argument(s)");
    }
  }
  Value kwargs = Value::makeDict();
  Value caller;
  bool hasCaller = false;
  for (auto& [key, value] : args.kw) {
    bool found = false;
    for (std::size_t k = 0; k < m.params.size(); ++k) {
      if (m.params[k] == key) {
        // Catches a parameter filled by position and again by keyword.
        if (given[k]) fail("macro '" + m.name + "' got multiple values for argument '" + key + "'");
        values[k] = value;
        given[k] = true;
        found = true;
      }
    }
    if (found) continue;
    if (key == "caller" && m.usesCaller) {
      caller = value;
      hasCaller = true;
    } else if (m.usesKwargs) {
      kwargs.dict->set(Value::string(key), value);
    } else {
      fail("macro '" + m.name + "' was invoked with an unknown keyword argument '" + key + "'");
    }
  }
  ++macroDepth_;
  FramePtr saved = frame_;
  frame_ = frame;
  std::string out;
  try {
    for (std::size_t k = 0; k < m.params.size(); ++k) {
      if (!given[k]) {
        // Defaults are evaluated in the macro's frame, left to right, after earlier parameters are
        // set. For m(a, b=a) called as m(1), a is set to 1 first and b then becomes 1. defaults
        // must be as long as params.
        if (m.defaults[k]) values[k] = eval(*m.defaults[k]);
        else values[k] = Value::undefined("parameter '" + m.params[k] + "' was not provided");
      }
      frame->set(m.params[k], values[k]);
    }
    if (m.usesVarargs) frame->set("varargs", Value::makeTuple(std::move(varargs)));
    if (m.usesKwargs) frame->set("kwargs", kwargs);
    if (m.usesCaller) frame->set("caller", hasCaller ? caller : Value::undefined("no caller defined"));
    out = capture(m.body, frame);
  } catch (...) {
    frame_ = saved;
    --macroDepth_;
    throw;
  }
  frame_ = saved;
  --macroDepth_;
  return Value::string(std::move(out));
}

Value Renderer::call(const Value& callee, CallArgs& args) {
  tick();
  if (callee.kind == Kind::Callable) return callee.fn->call(*this, args);
  if (callee.kind == Kind::Undefined) fail(callee.s.empty() ? "call of an undefined value" : callee.s);
  fail("'" + typeName(callee) + "' object is not callable");
}

// Returns a list of its own, so a loop keeps its items even if its body changes the source.
// Undefined gives no items, a dict its keys, and a string one item per code point, so a two-byte
// "é" is a single item.
List Renderer::iterate(const Value& v) {
  // Every item laid out counts as a step: filters that walk a sequence
  // (map, select, list, ...) are bounded like loops.
  switch (v.kind) {
    case Kind::Undefined: return {};
    case Kind::List: case Kind::Tuple:
      // Counted before the copy, so an oversized list fails without being laid out.
      count(v.list->size());
      return *v.list;
    case Kind::Dict: {
      count(v.dict->items.size());
      List keys;
      keys.reserve(v.dict->items.size());
      for (auto& kv : v.dict->items) keys.push_back(kv.first);
      return keys;
    }
    case Kind::String: {
      walk(v.s.size());
      const auto cps = text::decode(v.s);
      count(cps.size());
      List chars;
      chars.reserve(cps.size());
      std::string one;
      for (char32_t cp : cps) {
        one.clear();
        text::appendUtf8(one, cp);
        chars.push_back(Value::string(one));
      }
      return chars;
    }
    default: fail("'" + typeName(v) + "' object is not iterable");
  }
}

}  // namespace velto::jinja

/*
 * Turns the token list of a template into a tree of statements and expressions by recursive
 * descent. parseBody collects text, print statements and block tags; parseStatement handles one
 * tag and calls parseBody again for nested content, naming the end tags it will accept.
 * Expressions go down a ladder with one method per precedence level, from parseExpression to
 * parsePrimary, and postfixes and filters are attached on the way back up. The methods share one
 * forward-moving cursor, plus counters for nesting and loops and a stack of open macros. A syntax
 * error throws with line and column, so no partial tree is returned.
 */
#include <algorithm>
#include <initializer_list>

#include "jinja/ast.h"
#include "jinja/jinja.h"

namespace velto::jinja {
namespace {

// There is no backtracking: choices are made from cur and peek alone. Each parsing method starts
// on its first unread token and leaves the cursor on the first one it did not consume. A failure
// throws without restoring loopDepth_ or macros_, so use one instance for one parse.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : t_(tokens) {}

  Body parseTemplate() {
    std::string end;
    Body body = parseBody({}, end);
    return body;
  }

 private:
  // Held by reference, so the tokens must outlive the parser. The list must not be empty and must
  // end in Eof: the cursor stops on the last token, and parseBody leaves its loop at the end of
  // input only when it sees Eof there.
  const std::vector<Token>& t_;
  std::size_t p_ = 0;
  int depth_ = 0;
  // Number of for bodies open around the cursor within the current macro; break and continue are
  // rejected at zero.
  int loopDepth_ = 0;
  std::vector<MacroDef*> macros_;  // macros being parsed, innermost last

  // Bounds the parser's own recursion, and so its stack use, for as long as the guard is in scope.
  // A new method that can call itself without passing through a guarded one needs its own guard.
  struct DepthGuard {
    Parser& self;
    explicit DepthGuard(Parser& s) : self(s) {
      if (++self.depth_ > kMaxParseDepth) self.fail("the template nests too deeply");
    }
    ~DepthGuard() { --self.depth_; }
  };

  const Token& cur() const { return t_[p_]; }
  // Looking past the end yields the last token, so callers can test a lookahead without a range
  // check.
  const Token& peek(std::size_t k = 1) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  void next() {
    if (p_ + 1 < t_.size()) ++p_;
  }

  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::Text: return "template text";
      case Tok::VarBegin: return "'{{'";
      case Tok::VarEnd: return "end of print statement";
      case Tok::BlockBegin: return "'{%'";
      case Tok::BlockEnd: return "end of statement block";
      case Tok::Name: return "'" + t.value + "'";
      case Tok::String: return "string";
      case Tok::Int: return "integer";
      case Tok::Float: return "float";
      case Tok::Op: return "'" + t.value + "'";
      case Tok::Eof: return "end of template";
    }
    return "token";
  }

  // Reports at the current token. Once the cursor has moved past the culprit, use failAt with a
  // saved token instead, as parseStatement does for a bad tag.
  [[noreturn]] void fail(const std::string& what) const { failAt(cur(), what); }
  [[noreturn]] static void failAt(const Token& t, const std::string& what) {
    throw Error("[jinja] syntax error at line " + std::to_string(t.line) + ", column " + std::to_string(t.col) +
                ": " + what);
  }

  bool isOp(const char* op) const { return cur().type == Tok::Op && cur().value == op; }
  bool isName(const char* name) const { return cur().type == Tok::Name && cur().value == name; }
  void expectOp(const char* op) {
    if (!isOp(op)) fail(std::string("expected '") + op + "', got " + describe(cur()));
    next();
  }
  std::string expectName() {
    if (cur().type != Tok::Name) fail("expected a name, got " + describe(cur()));
    std::string v = cur().value;
    next();
    return v;
  }
  void expectBlockEnd() {
    if (cur().type != Tok::BlockEnd) fail("expected end of statement block, got " + describe(cur()));
    next();
  }

  // Sets no height. A node that has children should go through done once they are all attached,
  // because done reads the children's heights at that moment.
  ExprPtr node(ExprKind kind, int line) {
    auto e = std::make_shared<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }
  // Records the tree height so left-leaning chains (a+a+a..., x|f|f...) stay bounded too.
  ExprPtr done(ExprPtr e) {
    // Absent operands are null and are skipped. Children were finished first, so one level of
    // lookup is enough and the cost stays proportional to the number of direct children.
    int h = 0;
    for (auto* c : {&e->a, &e->b, &e->c, &e->starArgs, &e->starKwargs})
      if (*c) h = std::max(h, (*c)->height);
    for (auto& x : e->args)
      if (x) h = std::max(h, x->height);
    for (auto& kv : e->kwargs) h = std::max(h, kv.second->height);
    e->height = h + 1;
    // depth_ cannot catch this case: parseMath1 builds a long sum in a loop, without recursing,
    // while each round puts the tree so far under a new node.
    if (e->height > kMaxParseDepth) fail("the expression nests too deeply");
    return e;
  }

  // ---- template structure ----

  Body parseBody(std::initializer_list<const char*> ends, std::string& endFound) {
    DepthGuard guard(*this);
    Body body;
    while (true) {
      const Token& tk = cur();
      if (tk.type == Tok::Eof) {
        // An empty list of end tags marks the top level, the one place where running out of input
        // is a normal finish.
        if (ends.size() == 0) return body;
        std::string want;
        for (const char* e : ends) want += (want.empty() ? "'" : " or '") + std::string(e) + "'";
        fail("unexpected end of template, expected " + want);
      }
      if (tk.type == Tok::Text) {
        auto s = std::make_shared<Stmt>();
        s->kind = StmtKind::Text;
        s->line = tk.line;
        s->text = tk.value;
        body.push_back(s);
        next();
      } else if (tk.type == Tok::VarBegin) {
        auto s = std::make_shared<Stmt>();
        s->kind = StmtKind::Output;
        s->line = tk.line;
        next();
        // A bare comma list is accepted, so "{{ a, b }}" outputs a tuple, while an empty "{{ }}"
        // fails inside parseTuple.
        s->expr = parseTuple(true, false);
        if (cur().type != Tok::VarEnd) fail("expected end of print statement, got " + describe(cur()));
        next();
        body.push_back(s);
      } else if (tk.type == Tok::BlockBegin) {
        // The tag name is read ahead, before anything is consumed, because an end tag belongs to
        // the caller and any other tag goes to parseStatement.
        const Token& nameTok = peek();
        if (nameTok.type != Tok::Name) {
          next();
          fail("expected a tag name, got " + describe(cur()));
        }
        for (const char* e : ends) {
          if (nameTok.value == e) {
            // Skips the block opening and the tag name but not the rest of the tag. The caller
            // must finish it, since "elif" still has a condition to read and "endmacro" may be
            // followed by a name.
            next();
            next();
            endFound = e;
            return body;
          }
        }
        next();
        body.push_back(parseStatement(ends));
      } else {
        fail("unexpected " + describe(tk));
      }
    }
  }

  // Entered on the tag name, and returns after the block end of the statement's last tag. The list
  // of end tags is used only for the error text: a stray "endfor" inside an if reports that
  // 'elif', 'else' or 'endif' was expected.
  StmtPtr parseStatement(std::initializer_list<const char*> ends) {
    const Token& tk = cur();
    std::string tag = tk.value;
    int line = tk.line;
    auto s = std::make_shared<Stmt>();
    s->line = line;
    next();
    std::string end;
    if (tag == "if") {
      s->kind = StmtKind::If;
      // As in jinja2, a condition takes no inline if-else of its own.
      ExprPtr cond = parseTuple(false, false);
      while (true) {
        expectBlockEnd();
        Body b = parseBody({"elif", "else", "endif"}, end);
        // Branches keep source order, and a null condition marks the else. "if a / elif b / else"
        // gives three entries with conditions a, b and null.
        s->branches.emplace_back(cond, std::move(b));
        if (end == "elif") {
          cond = parseTuple(false, false);
          continue;
        }
        if (end == "else") {
          expectBlockEnd();
          Body e = parseBody({"endif"}, end);
          s->branches.emplace_back(nullptr, std::move(e));
        }
        expectBlockEnd();
        break;
      }
    } else if (tag == "for") {
      s->kind = StmtKind::For;
      s->target = parseAssignTarget(false);
      if (!isName("in")) fail("expected 'in' in for loop, got " + describe(cur()));
      next();
      // Inline if-else is turned off here so that in "for x in xs if x > 1" the "if" is left for
      // the loop filter below instead of being read as part of the iterable.
      s->expr = parseTuple(false, false);
      if (isName("if")) {
        next();
        s->cond = parseExpression(true);
      }
      if (isName("recursive")) fail("recursive for loops are not supported");
      expectBlockEnd();
      // Raised for the loop body only. The else body is parsed after the decrement, so a break
      // there is accepted only when another loop encloses this one.
      ++loopDepth_;
      s->body = parseBody({"endfor", "else"}, end);
      --loopDepth_;
      if (end == "else") {
        expectBlockEnd();
        s->elseBody = parseBody({"endfor"}, end);
      }
      expectBlockEnd();
    } else if (tag == "set") {
      s->target = parseAssignTarget(true);
      if (isOp("=")) {
        next();
        s->kind = StmtKind::Set;
        s->expr = parseTuple(true, false);
        expectBlockEnd();
      } else {
        s->kind = StmtKind::SetBlock;
        if (s->target->kind == ExprKind::TupleLit) fail("a block set takes one name");
        // The placeholder stands for the captured body. "set x | trim | upper" becomes
        // upper(trim(placeholder)), and with no filters the expression stays the bare placeholder.
        s->expr = parseFilterChain(node(ExprKind::Placeholder, line));
        expectBlockEnd();
        s->body = parseBody({"endset"}, end);
        expectBlockEnd();
      }
    } else if (tag == "macro") {
      s->kind = StmtKind::Macro;
      s->macro = std::make_shared<MacroDef>();
      s->macro->name = expectName();
      parseSignature(*s->macro);
      expectBlockEnd();
      parseMacroBody(*s->macro, "endmacro");
    } else if (tag == "call") {
      s->kind = StmtKind::CallBlock;
      s->macro = std::make_shared<MacroDef>();
      s->macro->name = "caller";
      // The optional parentheses right after "call" declare the parameters of the caller macro, as
      // in "call(user) dump(users)"; the arguments of the called macro come later, within the
      // expression.
      if (isOp("(")) parseSignature(*s->macro);
      s->expr = parseExpression(true);
      // The outermost node must be the call itself, so "call f()|upper" is refused because its top
      // node is a filter.
      if (s->expr->kind != ExprKind::Call) fail("expected a call after 'call'");
      expectBlockEnd();
      parseMacroBody(*s->macro, "endcall");
    } else if (tag == "filter") {
      s->kind = StmtKind::FilterBlock;
      s->expr = parseFilterChain(node(ExprKind::Placeholder, line));
      if (s->expr->kind == ExprKind::Placeholder) fail("expected a filter name after 'filter'");
      expectBlockEnd();
      s->body = parseBody({"endfilter"}, end);
      expectBlockEnd();
    } else if (tag == "break" || tag == "continue") {
      if (loopDepth_ == 0) failAt(tk, "'" + tag + "' outside of a loop");
      s->kind = tag == "break" ? StmtKind::Break : StmtKind::Continue;
      expectBlockEnd();
    } else if (tag == "generation") {
      s->kind = StmtKind::Scope;
      expectBlockEnd();
      s->body = parseBody({"endgeneration"}, end);
      expectBlockEnd();
    } else if (tag == "with") {
      s->kind = StmtKind::With;
      while (cur().type != Tok::BlockEnd) {
        if (!s->assigns.empty()) expectOp(",");
        ExprPtr target = parseAssignTarget(false);
        expectOp("=");
        // Uses parseExpression and not parseTuple, because the comma has to separate assignments:
        // "with a = 1, b = 2" gives two pairs. A tuple value needs parentheses.
        s->assigns.emplace_back(target, parseExpression(true));
      }
      expectBlockEnd();
      s->body = parseBody({"endwith"}, end);
      expectBlockEnd();
    } else {
      std::string msg = "unknown tag '" + tag + "'";
      if (ends.size() > 0) {
        msg += ", expected ";
        bool first = true;
        for (const char* e : ends) {
          msg += (first ? "'" : " or '") + std::string(e) + "'";
          first = false;
        }
      }
      failAt(tk, msg);
    }
    return s;
  }

  // Fills params and defaults in step, one entry each, with a null default for a required
  // parameter. "(a, b=2)" gives params a, b and defaults null, 2. A trailing comma is allowed.
  void parseSignature(MacroDef& m) {
    expectOp("(");
    while (!isOp(")")) {
      if (!m.params.empty()) expectOp(",");
      if (isOp(")")) break;
      std::string name = expectName();
      ExprPtr def;
      if (isOp("=")) {
        next();
        def = parseExpression(true);
      } else if (!m.defaults.empty() && m.defaults.back()) {
        fail("parameter without a default follows a parameter with one");
      }
      m.params.push_back(name);
      m.defaults.push_back(def);
    }
    next();
  }

  void parseMacroBody(MacroDef& m, const char* endTag) {
    // A macro body starts outside any loop, even when the macro is defined inside one, so a break
    // cannot reach through the macro. The saved count is put back for the code that follows.
    int savedLoops = loopDepth_;
    loopDepth_ = 0;
    // Pushed after the signature was parsed, so names used in default values mark the enclosing
    // macros but not this one. The raw pointer stays valid because the statement owns the MacroDef
    // and is alive until the pop.
    macros_.push_back(&m);
    std::string end;
    m.body = parseBody({endTag}, end);
    macros_.pop_back();
    loopDepth_ = savedLoops;
    // The end tag may repeat the macro's name, as in "endmacro row". Any other name falls through
    // to expectBlockEnd and fails.
    if (cur().type == Tok::Name && cur().value == m.name) next();
    expectBlockEnd();
  }

  // A name, a namespace attribute (when allowed) or a tuple of names.
  ExprPtr parseAssignTarget(bool allowAttr) {
    int line = cur().line;
    std::vector<ExprPtr> items;
    bool tuple = false;
    bool parens = false;
    if (isOp("(")) {
      parens = true;
      next();
    }
    while (true) {
      if (isOp("(")) {
        items.push_back(parseAssignTarget(false));
      } else {
        auto n = node(ExprKind::Name, cur().line);
        n->name = expectName();
        if (allowAttr && isOp(".")) {
          next();
          auto at = node(ExprKind::Attr, n->line);
          at->a = n;
          at->name = expectName();
          n = at;
        } else if (n->name == "true" || n->name == "false" || n->name == "none" || n->name == "True" ||
                   n->name == "False" || n->name == "None") {
          fail("cannot assign to '" + n->name + "'");
        }
        items.push_back(n);
      }
      if (!isOp(",")) break;
      tuple = true;
      next();
      // Allows a trailing comma: in "for a, in rows" the "in" ends the target, which is then a
      // tuple of one name. Inside parentheses only ")" ends the list this way.
      if (parens ? isOp(")") : (isOp("=") || isName("in") || cur().type == Tok::BlockEnd)) break;
    }
    if (parens) {
      expectOp(")");
      tuple = tuple || items.size() != 1;
    }
    if (!tuple) return items[0];
    auto t = node(ExprKind::TupleLit, line);
    t->args = std::move(items);
    return t;
  }

  // ---- expressions ----

  // Comma-separated expressions; a comma makes a tuple.
  ExprPtr parseTuple(bool withCondexpr, bool explicitParens) {
    int line = cur().line;
    std::vector<ExprPtr> items;
    bool comma = false;
    while (true) {
      if (!items.empty()) {
        if (!isOp(",")) break;
        next();
        comma = true;
      }
      if (cur().type == Tok::VarEnd || cur().type == Tok::BlockEnd || (explicitParens && isOp(")")) ||
          (!items.empty() && isName("if") && !withCondexpr)) {
        if (items.empty() && !explicitParens) fail("expected an expression, got " + describe(cur()));
        break;
      }
      items.push_back(parseExpression(withCondexpr));
    }
    if (items.size() == 1 && !comma) return items[0];
    auto t = node(ExprKind::TupleLit, line);
    t->args = std::move(items);
    return done(t);
  }

  ExprPtr parseExpression(bool withCondexpr) {
    DepthGuard guard(*this);
    if (!withCondexpr) return parseOr();
    ExprPtr e = parseOr();
    while (isName("if")) {
      int line = cur().line;
      next();
      auto c = node(ExprKind::CondExpr, line);
      // Operand a holds the condition, b the value before "if" and c the value after "else", which
      // stays null if there is no else. The else side recurses, so "a if b else c if d else e"
      // groups as a if b else (c if d else e).
      c->b = e;
      c->a = parseOr();
      if (isName("else")) {
        next();
        c->c = parseExpression(true);
      }
      e = done(c);
    }
    return e;
  }

  ExprPtr parseOr() {
    ExprPtr e = parseAnd();
    while (isName("or")) {
      auto n = node(ExprKind::Or, cur().line);
      next();
      n->a = e;
      n->b = parseAnd();
      e = done(n);
    }
    return e;
  }

  ExprPtr parseAnd() {
    ExprPtr e = parseNot();
    while (isName("and")) {
      auto n = node(ExprKind::And, cur().line);
      next();
      n->a = e;
      n->b = parseNot();
      e = done(n);
    }
    return e;
  }

  ExprPtr parseNot() {
    if (isName("not")) {
      // A run of "not not not ..." recurses here without reaching parseExpression or parseUnary,
      // so it needs its own guard.
      DepthGuard guard(*this);
      auto n = node(ExprKind::Not, cur().line);
      next();
      n->a = parseNot();
      return done(n);
    }
    return parseCompare();
  }

  ExprPtr parseCompare() {
    int line = cur().line;
    ExprPtr first = parseMath1();
    std::vector<std::string> ops;
    // There is one more operand than there are operators: "a < b <= c" becomes a single node with
    // operands a, b, c and ops "<", "<=". Nesting it as (a < b) <= c would compare a boolean with
    // c.
    std::vector<ExprPtr> operands{first};
    while (true) {
      std::string op;
      if (cur().type == Tok::Op &&
          (cur().value == "==" || cur().value == "!=" || cur().value == "<" || cur().value == "<=" ||
           cur().value == ">" || cur().value == ">=")) {
        op = cur().value;
        next();
      } else if (isName("in")) {
        op = "in";
        next();
      } else if (isName("not") && peek().type == Tok::Name && peek().value == "in") {
        op = "not in";
        next();
        next();
      } else {
        break;
      }
      ops.push_back(op);
      operands.push_back(parseMath1());
    }
    if (ops.empty()) return first;
    auto n = node(ExprKind::Compare, line);
    n->ops = std::move(ops);
    n->args = std::move(operands);
    return done(n);
  }

  ExprPtr binary(const std::string& op, ExprPtr l, ExprPtr r, int line) {
    auto n = node(ExprKind::Binary, line);
    n->name = op;
    n->a = std::move(l);
    n->b = std::move(r);
    return done(n);
  }

  // Looping instead of recursing makes the operators group to the left: "10 - 4 - 3" is (10 - 4) -
  // 3 = 3.
  ExprPtr parseMath1() {
    ExprPtr e = parseConcat();
    while (isOp("+") || isOp("-")) {
      std::string op = cur().value;
      int line = cur().line;
      next();
      e = binary(op, e, parseConcat(), line);
    }
    return e;
  }

  // Binds tighter than "+" and looser than "*", so "1 + 2 ~ 3" is 1 + (2 ~ 3). A whole chain is
  // put into one node with a flat argument list.
  ExprPtr parseConcat() {
    ExprPtr e = parseMath2();
    if (!isOp("~")) return e;
    auto n = node(ExprKind::Concat, cur().line);
    n->args.push_back(e);
    while (isOp("~")) {
      next();
      n->args.push_back(parseMath2());
    }
    return done(n);
  }

  ExprPtr parseMath2() {
    ExprPtr e = parsePow();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      std::string op = cur().value;
      int line = cur().line;
      next();
      e = binary(op, e, parsePow(), line);
    }
    return e;
  }

  // Groups to the left, unlike Python: "2 ** 3 ** 2" is (2 ** 3) ** 2 = 64. A sign belongs to its
  // operand, so "-2 ** 2" is (-2) ** 2 = 4.
  ExprPtr parsePow() {
    ExprPtr e = parseUnary(true);
    while (isOp("**")) {
      int line = cur().line;
      next();
      e = binary("**", e, parseUnary(true), line);
    }
    return e;
  }

  ExprPtr parseUnary(bool withFilter) {
    DepthGuard guard(*this);
    ExprPtr e;
    if (isOp("-") || isOp("+")) {
      auto n = node(isOp("-") ? ExprKind::Neg : ExprKind::Pos, cur().line);
      next();
      // Filters are held back from the signed operand, so "-x|abs" applies abs to the negated
      // value. Attributes, subscripts and calls still bind first: "-x.y" negates x.y.
      n->a = parseUnary(false);
      e = done(n);
    } else {
      e = parsePrimary();
    }
    e = parsePostfix(e);
    if (withFilter) e = parseFilterExpr(e);
    return e;
  }

  ExprPtr parsePrimary() {
    const Token& tk = cur();
    int line = tk.line;
    if (tk.type == Tok::Name) {
      auto n = node(ExprKind::Literal, line);
      const std::string& v = tk.value;
      if (v == "true" || v == "True") n->literal = Value::boolean(true);
      else if (v == "false" || v == "False") n->literal = Value::boolean(false);
      else if (v == "none" || v == "None") n->literal = Value::none();
      else {
        n->kind = ExprKind::Name;
        n->name = v;
        // Every open macro is marked, not just the innermost, so an outer macro also knows when
        // one nested in it mentions these names. Attribute names and keyword argument names do not
        // pass through here and set no flag.
        for (MacroDef* m : macros_) {
          if (v == "varargs") m->usesVarargs = true;
          if (v == "kwargs") m->usesKwargs = true;
          if (v == "caller") m->usesCaller = true;
        }
      }
      next();
      return n;
    }
    if (tk.type == Tok::String) {
      std::string s = tk.value;
      next();
      // Adjacent string literals are joined, so 'ab' 'cd' is the single literal 'abcd'.
      while (cur().type == Tok::String) {
        s += cur().value;
        next();
      }
      auto n = node(ExprKind::Literal, line);
      n->literal = Value::string(std::move(s));
      return n;
    }
    if (tk.type == Tok::Int || tk.type == Tok::Float) {
      auto n = node(ExprKind::Literal, line);
      n->literal = tk.type == Tok::Int ? Value::integer(tk.ival) : Value::real(tk.fval);
      next();
      return n;
    }
    if (isOp("(")) {
      next();
      ExprPtr e = parseTuple(true, true);
      expectOp(")");
      return e;
    }
    if (isOp("[")) {
      next();
      auto n = node(ExprKind::ListLit, line);
      while (!isOp("]")) {
        if (!n->args.empty()) expectOp(",");
        if (isOp("]")) break;
        n->args.push_back(parseExpression(true));
      }
      next();
      return done(n);
    }
    if (isOp("{")) {
      next();
      auto n = node(ExprKind::DictLit, line);
      // Keys and values alternate in args, so {'a': 1, 'b': 2} is stored as 'a', 1, 'b', 2 and the
      // length is always even. Repeated keys are all kept, in source order.
      while (!isOp("}")) {
        if (!n->args.empty()) expectOp(",");
        if (isOp("}")) break;
        n->args.push_back(parseExpression(true));
        expectOp(":");
        n->args.push_back(parseExpression(true));
      }
      next();
      return done(n);
    }
    fail("unexpected " + describe(tk));
  }

  ExprPtr parsePostfix(ExprPtr e) {
    while (true) {
      if (isOp(".")) {
        int line = cur().line;
        next();
        if (cur().type == Tok::Name) {
          auto n = node(ExprKind::Attr, line);
          n->a = e;
          n->name = cur().value;
          next();
          e = done(n);
        } else if (cur().type == Tok::Int) {
          // "x.0" is turned into the same node as "x[0]", with an integer literal as its key.
          auto n = node(ExprKind::Item, line);
          n->a = e;
          n->b = node(ExprKind::Literal, line);
          n->b->literal = Value::integer(cur().ival);
          next();
          e = done(n);
        } else {
          fail("expected a name after '.', got " + describe(cur()));
        }
      } else if (isOp("[")) {
        int line = cur().line;
        next();
        e = parseSubscript(e, line);
      } else if (isOp("(")) {
        e = parseCall(e);
      } else {
        return e;
      }
    }
  }

  ExprPtr parseSubscript(ExprPtr obj, int line) {
    ExprPtr parts[3];
    int idx = 0;
    bool slice = false;
    while (true) {
      if (isOp(":")) {
        slice = true;
        // Checked before parts is indexed again, which keeps idx within its three slots: start,
        // stop and step.
        if (++idx > 2) fail("too many ':' in subscript");
        next();
        continue;
      }
      if (isOp("]")) break;
      if (parts[idx]) fail("expected ']' or ':', got " + describe(cur()));
      parts[idx] = parseExpression(true);
      if (!slice && isOp(",")) {
        // a[1, 2] subscripts with a tuple
        auto t = node(ExprKind::TupleLit, line);
        t->args.push_back(parts[idx]);
        while (isOp(",")) {
          next();
          if (isOp("]")) break;
          t->args.push_back(parseExpression(true));
        }
        parts[idx] = done(t);
      }
    }
    next();
    auto n = node(slice ? ExprKind::Slice : ExprKind::Item, line);
    n->a = obj;
    // For a slice, b is the start and c the stop, each null when left out; the step goes into args
    // only if given. "a[::2]" has null b and c and one argument, 2, while "a[1:]" has b = 1 and no
    // arguments.
    if (slice) {
      n->b = parts[0];
      n->c = parts[1];
      if (parts[2]) n->args.push_back(parts[2]);
    } else {
      // jinja2 reads "x[]" as a subscript by the empty tuple.
      n->b = parts[0] ? parts[0] : done(node(ExprKind::TupleLit, line));
    }
    return done(n);
  }

  void parseCallArgs(Expr& n) {
    expectOp("(");
    // A flag is used instead of testing args for emptiness, because keyword and starred arguments
    // are stored elsewhere and would leave args empty after the first one.
    bool first = true;
    while (!isOp(")")) {
      if (!first) expectOp(",");
      first = false;
      if (isOp(")")) break;
      if (isOp("*")) {
        next();
        n.starArgs = parseExpression(true);
      } else if (isOp("**")) {
        next();
        n.starKwargs = parseExpression(true);
      } else if (cur().type == Tok::Name && peek().type == Tok::Op && peek().value == "=") {
        // The lookahead for "=" tells a keyword argument from an expression that begins with a
        // name: "f(a=1)" takes this path, but "f(a == 1)" does not, since "==" is a different
        // operator token.
        std::string key = cur().value;
        next();
        next();
        n.kwargs.emplace_back(key, parseExpression(true));
      } else {
        if (!n.kwargs.empty() || n.starKwargs) fail("positional argument follows keyword argument");
        n.args.push_back(parseExpression(true));
      }
    }
    next();
  }

  ExprPtr parseCall(ExprPtr callee) {
    auto n = node(ExprKind::Call, cur().line);
    n->a = callee;
    parseCallArgs(*n);
    return done(n);
  }

  // Filters, tests and calls may follow one another in any order, each wrapping the result so far.
  // In "x|f(1)(2)" the first parentheses belong to the filter, and the second call its result.
  ExprPtr parseFilterExpr(ExprPtr e) {
    while (true) {
      if (isOp("|")) {
        e = parseFilter(e);
      } else if (isName("is")) {
        e = parseTest(e);
      } else if (isOp("(")) {
        e = parseCall(e);
      } else {
        return e;
      }
    }
  }

  // Filters applied to `e`: "| name(args) | name ...", as after {% filter %} or a block set.
  ExprPtr parseFilterChain(ExprPtr e) {
    bool first = true;
    // The first filter may come with or without a leading "|", which suits both "filter upper" and
    // "set x | upper"; later ones need the "|".
    while (first ? cur().type == Tok::Name || isOp("|") : isOp("|")) {
      if (isOp("|")) next();
      else if (!first) break;
      first = false;
      e = parseFilterName(e);
    }
    return e;
  }

  ExprPtr parseFilter(ExprPtr e) {
    next();  // '|'
    return parseFilterName(e);
  }

  ExprPtr parseFilterName(ExprPtr e) {
    auto n = node(ExprKind::Filter, cur().line);
    n->name = expectName();
    // A dotted filter name is joined into one string, so "a.b" is a single name and not an
    // attribute lookup.
    while (isOp(".")) {
      next();
      n->name += "." + expectName();
    }
    n->a = e;
    if (isOp("(")) parseCallArgs(*n);
    return done(n);
  }

  ExprPtr parseTest(ExprPtr e) {
    auto n = node(ExprKind::Test, cur().line);
    next();  // 'is'
    if (isName("not")) {
      n->negated = true;
      next();
    }
    n->name = expectName();
    while (isOp(".")) {
      next();
      n->name += "." + expectName();
    }
    n->a = e;
    const Token& tk = cur();
    // Without parentheses a test takes at most one argument, as in "n is divisibleby 3". "else",
    // "or" and "and" are excluded so that in "a if x is defined else b" the "else" is left for the
    // conditional.
    if (isOp("(")) {
      parseCallArgs(*n);
    } else if ((tk.type == Tok::Name || tk.type == Tok::String || tk.type == Tok::Int || tk.type == Tok::Float ||
                isOp("[") || isOp("{")) &&
               !(isName("else") || isName("or") || isName("and"))) {
      if (isName("is")) fail("tests cannot be chained with 'is'");
      // Only a primary with its postfixes is read, so operators stay outside: "n is divisibleby 3
      // and m" tests against 3 and then applies the "and".
      n->args.push_back(parsePostfix(parsePrimary()));
    }
    return done(n);
  }
};

}  // namespace

// The parser lives only for this call, so the tokens need to stay alive only until it returns.
Body parse(const std::vector<Token>& tokens) { return Parser(tokens).parseTemplate(); }

}  // namespace velto::jinja

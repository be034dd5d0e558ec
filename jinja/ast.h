#pragma once
// Syntax tree of a parsed template.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/lexer.h"
#include "jinja/value.h"

namespace velto::jinja {

enum class ExprKind {
  Literal, Name, ListLit, TupleLit, DictLit, Attr, Item, Slice, Call, Filter, Test,
  Neg, Pos, Not, Binary, And, Or, Compare, Concat, CondExpr, Placeholder
};

struct Expr;
using ExprPtr = std::shared_ptr<Expr>;

struct Expr {
  ExprKind kind = ExprKind::Literal;
  int line = 1;
  int height = 1;
  Value literal;                 // Literal
  std::string name;              // Name, Attr, Filter, Test; operator of Binary
  ExprPtr a, b, c;               // operands: subject/object, key/right, step/else
  std::vector<ExprPtr> args;     // items of literals, positional call args, Compare operands
  std::vector<std::pair<std::string, ExprPtr>> kwargs;  // keyword call args
  std::vector<std::string> ops;  // Compare operators
  ExprPtr starArgs, starKwargs;  // *args and **kwargs of a call
  bool negated = false;          // Test: "is not"
};

struct Stmt;
using StmtPtr = std::shared_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct MacroDef {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // null where a parameter has none
  Body body;
  bool usesVarargs = false;
  bool usesKwargs = false;
  bool usesCaller = false;
};

enum class StmtKind { Text, Output, If, For, Set, SetBlock, Macro, CallBlock, FilterBlock, Break, Continue, With, Scope };

struct Stmt {
  StmtKind kind = StmtKind::Text;
  int line = 1;
  std::string text;                                 // Text
  ExprPtr expr;                                     // Output, For iterable, Set value, CallBlock call, filters
  ExprPtr target;                                   // For and Set targets (Name, TupleLit or Attr)
  ExprPtr cond;                                     // For filter condition
  std::vector<std::pair<ExprPtr, Body>> branches;   // If: condition (null for else) and body
  std::vector<std::pair<ExprPtr, ExprPtr>> assigns; // With: targets and values
  Body body, elseBody;
  std::shared_ptr<MacroDef> macro;                  // Macro, and the caller of CallBlock
};

// Parses the tokens of a template into its top-level body; throws Error.
Body parse(const std::vector<Token>& tokens);

}  // namespace velto::jinja

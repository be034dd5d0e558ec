#pragma once
// Splits a template source into text and tag tokens, applying jinja2's
// whitespace control (trim_blocks, lstrip_blocks, and the - and + markers).

#include <cstdint>
#include <string>
#include <vector>

namespace velto::jinja {

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
  Tok type = Tok::Eof;
  std::string value;  // text, name, decoded string literal or operator
  std::int64_t ival = 0;
  double fval = 0;
  int line = 1;
  int col = 1;
};

// Throws Error on an unterminated tag, comment or string and on unknown characters.
std::vector<Token> lex(const std::string& source);

}  // namespace velto::jinja

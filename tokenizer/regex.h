#pragma once
// Patterns of tokenizer.json: a literal string or an Oniguruma regular
// expression (UTF-8, Ruby syntax), compiled once and safe for concurrent use.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::tokenizer {

using Span = std::pair<std::size_t, std::size_t>;  // byte offsets [first, second)

class Regex {
 public:
  // Compiles `pattern`; throws std::invalid_argument naming `component` when
  // Oniguruma rejects it.
  Regex(const std::string& pattern, const std::string& component);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every non-overlapping match, left to right; an empty match right after
  // the previous match is skipped. Throws std::runtime_error naming the
  // component and the pattern when Oniguruma gives up on the text (its limit
  // on backtracking), as the reference fails then.
  std::vector<Span> findAll(std::string_view text) const;

 private:
  void* regex_;  // OnigRegex
  std::string pattern_, component_;
};

// A pattern given as {"String": "..."} or {"Regex": "..."}.
class Pattern {
 public:
  // Reads the pattern object; throws std::invalid_argument naming `component`.
  Pattern(const nlohmann::json& node, const std::string& component);

  // Every non-overlapping match, left to right.
  std::vector<Span> findAll(std::string_view text) const;

 private:
  std::string literal_;
  std::unique_ptr<Regex> regex_;
};

}  // namespace velto::tokenizer

#pragma once
// A Jinja template engine for chat templates. It renders the way Hugging Face
// transformers renders chat templates with jinja2: a sandboxed, immutable
// environment with trim_blocks and lstrip_blocks on, break/continue, the
// {% generation %} block, the globals raise_exception and strftime_now, and a
// tojson filter that does not HTML-escape.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace velto::jinja {

// A template that does not parse or fails while rendering; the text says what
// went wrong and where (line, and column for syntax errors).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits that keep hostile templates bounded in time, memory and stack. At the
// render-depth limit a render uses about 0.4 MB of stack: render on a thread
// with at least 1 MB of stack (macOS gives secondary threads 512 KB by default).
inline constexpr int kMaxParseDepth = 200;                 // nesting of expressions and blocks in the source
inline constexpr int kMaxCallDepth = 100;                  // macro calls active at once while rendering
inline constexpr int kMaxRenderDepth = 500;                // statements and expressions evaluated at once
inline constexpr int kMaxValueDepth = 500;                 // nesting of lists and dicts in one value
inline constexpr std::size_t kMaxOutputBytes = 64u << 20;  // rendered text and any one built string
inline constexpr std::size_t kMaxBuiltBytes = 512u << 20;  // bytes of text built by one render in all
// Loop steps per render: loop iterations, and the items that filters, methods
// and operators lay out, build, scan or compare pairwise (not the n log n
// comparisons of a sort, which the time check weighs).
inline constexpr std::size_t kMaxIterations = 1'000'000;
// Wall-clock time of one render. The clock is read once per so much work, each
// step weighed by the items and the text it reads.
inline constexpr std::chrono::seconds kMaxRenderTime{5};

// A parsed template; parse once and render many times. Rendering is const and
// keeps no state between calls, so one Template may serve many renders.
class Template {
 public:
  // Parses the source; throws Error on a syntax error, naming line and column.
  explicit Template(const std::string& source);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  // Renders with the members of the object as the template's variables; throws
  // Error on a render failure, including raise_exception from the template.
  std::string render(const nlohmann::ordered_json& variables) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::jinja

// Random and mutated template sources through the parser and renderer: every
// outcome is a rendered text or a jinja::Error, never a crash or a hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jinja/jinja.h"

namespace velto::jinja {
namespace {

using json = nlohmann::ordered_json;

// The built-in sources spread over the syntax, from loops and macros to filters and raw blocks, so
// that mutations start near working code. The template files of the end-to-end tests are added
// behind them.
std::vector<std::string> seeds() {
  std::vector<std::string> out = {
      "{% for m in messages %}{{ m.role }}: {{ m.content|trim }}\n{% endfor %}",
      "{%- set ns = namespace(a=0) -%}{% for x in range(5) if x is odd %}{% set ns.a = ns.a + x %}{% endfor %}{{ ns.a }}",
      "{% macro m(a, b=2) %}{{ a ~ b }}{{ caller() if caller is defined }}{% endmacro %}{% call m(1) %}c{% endcall %}",
      "{{ messages|selectattr('role', 'equalto', 'user')|map(attribute='content')|join(', ') }}",
      "{{ {'a': [1, 2.5, none], 'b': 'x'}|tojson(indent=2) }}{{ 'a,b'.split(',')[-1][::-1] }}",
      "{% if messages[0].role == 'system' %}{{ raise_exception('no') }}{% elif x %}{% else %}{% endif %}",
      "{% raw %}{{ x }}{% endraw %}{# c #}{%- filter upper -%} a {%- endfilter %}{% set b %}x{% endset %}",
      "{{ '%s=%d' % ('a', 1) }}{{ '{0}:{x}'.format(1, x=2) }}{{ 7 // 2 ** 3 % 5 - -1 }}{{ 'ab' * 3 }}",
  };
  // The environment variable wins over the path compiled in, for runs where the sources have
  // moved.
  const char* dir = std::getenv("VELTO_SOURCE_DIR_OVERRIDE");
  std::filesystem::path templates = std::filesystem::path(dir ? dir : VELTO_SOURCE_DIR) / "tests/e2e/templates";
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty loop, leaving the
  // built-in seeds. The order of entries is unspecified, so another machine may mutate other
  // templates for the same random numbers.
  for (auto& entry : std::filesystem::directory_iterator(templates, ec)) {
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

TEST(JinjaFuzz, MutatedSourcesNeverCrash) {
  const json vars = json::parse(R"({"messages": [{"role": "system", "content": "s"}, {"role": "user", "content": " hi "},
    {"role": "assistant", "content": "<think>x</think>ok"}], "add_generation_prompt": true, "x": [1, "a", null],
    "bos_token": "<s>", "eos_token": "</s>", "tools": [{"type": "function", "function": {"name": "f"}}]})");
  const std::vector<std::string> pieces = {"{{", "}}", "{%", "%}", "{#", "#}", "-", "+", "(", ")", "[", "]", "{", "}",
                                           "'", "\"", "\\", "|", ".", ",", ":", "=", "~", "*", "**", "/", "//", "%",
                                           " if ", " else ", " for ", " in ", " endfor ", " endif ", " macro ",
                                           " set ", " not ", " and ", " or ", " is ", "loop", "caller", "namespace(",
                                           "range(", "1", "0", "-1", "1e9", "\n", " ", "é", "\xff", "\0"};
  // A fixed seed, and plain remainders instead of library distributions, whose results vary
  // between implementations, make a failure repeatable with the same seed list.
  std::mt19937 rng(12345);
  auto seedList = seeds();
  int rendered = 0;
  for (int iter = 0; iter < 40000; ++iter) {
    std::string src = seedList[rng() % seedList.size()];
    int edits = 1 + static_cast<int>(rng() % 6);
    // Erasing may empty the source; the edits must stop then, as the slice below takes a remainder
    // by src.size().
    for (int e = 0; e < edits && !src.empty(); ++e) {
      // May equal the size, so that text can also be added at the end. Erasing there does nothing,
      // but overwriting needs its own check.
      std::size_t at = rng() % (src.size() + 1);
      switch (rng() % 4) {
        case 0: src.insert(at, pieces[rng() % pieces.size()]); break;
        case 1: src.erase(at, 1 + rng() % 8); break;
        case 2: if (at < src.size()) src[at] = static_cast<char>(rng() % 256); break;
        default: {  // duplicate a slice, which nests and repeats constructs
          std::size_t len = rng() % 40;
          src.insert(at, src.substr(rng() % src.size(), len));
        }
      }
    }
    // Only Error is an accepted failure; another exception type escapes and fails the test.
    try {
      Template t(src);
      (void)t.render(vars);
      // Reached when both parsing and rendering succeed.
      ++rendered;
    } catch (const Error&) {
    }
  }
  EXPECT_GT(rendered, 0);  // the mutations must leave some templates working, or the fuzzing checks nothing
}

}  // namespace
}  // namespace velto::jinja

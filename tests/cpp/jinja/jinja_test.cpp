// Engine behaviour that the jinja2 comparison tests cannot show: error
// positions, limits against hostile templates, and the C++ interface.
#include <gtest/gtest.h>

#include <string>

#include "jinja/jinja.h"

namespace velto::jinja {
namespace {

using json = nlohmann::ordered_json;

std::string render(const std::string& source, const json& vars = json::object()) {
  return Template(source).render(vars);
}

// The text of the Error thrown while parsing and rendering, or "" when none is.
std::string errorOf(const std::string& source, const json& vars = json::object()) {
  try {
    render(source, vars);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(JinjaErrors, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    const char* source;
    const char* where;
  };
  const Case cases[] = {
      {"ok\n{{ 1 + }}", "line 2, column 8"},
      {"a\nb\n  {% if x %}", "line 3"},              // unclosed block reported at the end
      {"{{ x ! y }}", "line 1, column 6"},           // unknown character
      {"x\n{% frob %}", "line 2, column 4"},         // unknown tag
      {"{{ 'abc }}", "line 1, column 4"},            // unterminated string
      {"{# never closed", "line 1, column 1"},
      {"{% for x in y %}{% endif %}", "line 1"},
      {"\n\n{% break %}", "line 3"},
      {"{{ }}", "line 1, column 4"},
  };
  for (const auto& c : cases) {
    std::string err = errorOf(c.source);
    EXPECT_NE(err.find("syntax error"), std::string::npos) << c.source << " -> " << err;
    EXPECT_NE(err.find(c.where), std::string::npos) << c.source << " -> " << err;
  }
}

TEST(JinjaErrors, RenderErrorsNameTheLine) {
  EXPECT_NE(errorOf("a\nb\n{{ missing.attr }}").find("line 3"), std::string::npos);
  EXPECT_NE(errorOf("{% for m in ms %}\n{{ m.x.y }}{% endfor %}", {{"ms", json::array({json::object()})}}).find("line 2"),
            std::string::npos);
  EXPECT_NE(errorOf("\n{{ 1 / 0 }}").find("line 2: division by zero"), std::string::npos);
}

TEST(JinjaErrors, RaiseExceptionTextIsTheMessage) {
  EXPECT_EQ(errorOf("x{{ raise_exception('Roles must alternate') }}"), "Roles must alternate");
  EXPECT_EQ(errorOf("{% macro m() %}{{ raise_exception('in macro ' ~ 1) }}{% endmacro %}{{ m() }}"), "in macro 1");
}

TEST(JinjaLimits, HostileTemplatesEndWithAnError) {
  struct Case {
    const char* name;
    std::string source;
    const char* expect;
  };
  const Case cases[] = {
      {"deep parentheses", "{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}", "nests too deeply"},
      {"deep lists", "{{ " + std::string(100000, '[') + std::string(100000, ']') + " }}", "error"},
      {"long operator chain", [] {
         std::string s = "{{ 1";
         for (int k = 0; k < 200000; ++k) s += "+1";
         return s + " }}";
       }(), "nests too deeply"},
      {"long filter chain", [] {
         std::string s = "{{ 'a'";
         for (int k = 0; k < 100000; ++k) s += "|upper";
         return s + " }}";
       }(), "nests too deeply"},
      {"unary chain", "{{ " + std::string(100000, '-') + "1 }}", "nests too deeply"},
      {"nested blocks", [] {
         std::string s;
         for (int k = 0; k < 5000; ++k) s += "{% if true %}";
         return s;
       }(), "nests too deeply"},
      {"macro recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "macros call each other"},
      {"mutual recursion via caller",
       "{% macro f() %}{% call f() %}{{ caller() }}{% endcall %}{% endmacro %}{{ f() }}", "macros call each other"},
      {"huge range", "{% for i in range(10**12) %}{% endfor %}", "Range too big"},
      {"nested loops", "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
       "loop steps"},
      {"string repetition", "{{ 'x' * 10**10 }}", "output grows beyond"},
      {"string doubling",
       "{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       "output grows beyond"},
      {"many big strings",
       "{% set ns = namespace(l=[]) %}{% for i in range(1000) %}{% set ns.l = ns.l + ['x' * 60000000] %}{% endfor %}",
       "bytes of text"},
      {"huge indent", "{{ 'a\\nb'|indent(10**12) }}", "output grows beyond"},
      {"huge json indent", "{{ [1]|tojson(indent=10**12) }}", "output grows beyond"},
      {"huge printf width", "{{ '%*d' % (10**12, 1) }}", "output grows beyond"},
      {"huge batch fill", "{{ [1]|batch(10**12, 'x')|list }}", "loop steps"},
      {"huge padding", "{{ 'x'.center(10**18, '*') }}", "output grows beyond"},
      {"list repetition", "{{ ([1, 2] * 100000000)|length }}", "loop steps"},
      {"filters over a big list",
       "{% set ns = namespace(l=range(100000)|list) %}{% for i in range(100) %}{% set ns.l = ns.l|map('string')|list %}{% endfor %}",
       "loop steps"},
      {"a big text as a list", "{{ ('x' * 30000000)|list|length }}", "loop steps"},
      {"a big text as star arguments", "{{ strftime_now(*('x' * 30000000)) }}", "loop steps"},
      {"many lines", "{{ ('\\n' * 30000000).splitlines()|length }}", "loop steps"},
      {"many parts", "{{ ('a ' * 15000000).split()|length }}{{ ('a,' * 15000000).split(',')|length }}", "loop steps"},
      {"value nesting", "{% set ns = namespace(x=[]) %}{% for i in range(10000) %}{% set ns.x = [ns.x] %}{% endfor %}",
       "nest more than"},
      {"self-holding namespace", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}", "nests too deeply"},
  };
  for (const auto& c : cases) {
    std::string err = errorOf(c.source);
    EXPECT_NE(err.find(c.expect), std::string::npos) << c.name << " -> " << err;
  }
}

TEST(JinjaInterface, VariablesKeepOrderAndNumberKinds) {
  json vars = json::parse(R"({"z": 1, "a": {"y": 1.0, "b": 2, "c": [1, 2.5, true, null]}})");
  EXPECT_EQ(render("{% for k in a %}{{ k }}{% endfor %}|{{ a }}|{{ z / 2 }}|{{ a.b // 2 }}", vars),
            "ybc|{'y': 1.0, 'b': 2, 'c': [1, 2.5, True, None]}|0.5|1");
  EXPECT_EQ(render("{{ a|tojson }}", vars), R"({"y": 1.0, "b": 2, "c": [1, 2.5, true, null]})");
}

TEST(JinjaInterface, TemplateIsReusableAndMovable) {
  Template t("{% set ns = namespace(n=0) %}{% for m in ms %}{% set ns.n = ns.n + m %}{% endfor %}{{ ns.n }}");
  EXPECT_EQ(t.render({{"ms", {1, 2, 3}}}), "6");
  EXPECT_EQ(t.render({{"ms", {4}}}), "4");  // nothing carries over between renders
  Template moved = std::move(t);
  EXPECT_EQ(moved.render({{"ms", json::array()}}), "0");
  EXPECT_THROW(moved.render(json::array({1})), Error);  // variables must be an object
}

TEST(JinjaInterface, DeeplyNestedVariablesAreRefused) {
  json deep = json::array();
  for (int k = 0; k < 5000; ++k) deep = json::array({deep});
  json vars = {{"x", deep}};
  EXPECT_THROW(render("{{ x|length }}", vars), Error);
}

TEST(JinjaInterface, UnicodeTextIsHandledByCodePoint) {
  json vars = {{"s", "naïve 日本語 ß"}};
  EXPECT_EQ(render("{{ s|length }}|{{ s[6:9] }}|{{ s[::-1] }}|{{ s|upper }}|{{ s.title() }}", vars),
            "11|日本語|ß 語本日 evïan|NAÏVE 日本語 SS|Naïve 日本語 Ss");
}

}  // namespace
}  // namespace velto::jinja

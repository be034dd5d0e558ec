// Engine behaviour that the jinja2 comparison tests cannot show: error
// positions, limits against hostile templates, and the C++ interface.
#include <gtest/gtest.h>

#include <string>

#include "jinja/jinja.h"

namespace velto::jinja {
namespace {

using json = nlohmann::ordered_json;

// Parses anew on each call, so syntax errors and render errors both come out of this one function.
std::string render(const std::string& source, const json& vars = json::object()) {
  return Template(source).render(vars);
}

// The text of the Error thrown while parsing and rendering, or "" when none is.
std::string errorOf(const std::string& source, const json& vars = json::object()) {
  try {
    render(source, vars);
  } catch (const Error& e) {
    // Other exception types are not caught, so a limit that surfaced as, say, std::bad_alloc would
    // fail the test instead of passing as an error text.
    return e.what();
  }
  return "";
}

TEST(JinjaErrors, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    const char* source;
    // Looked up as a part of the message. Lines and columns count from 1: in {{ 1 + }} the closing
    // braces at column 8 stand where an operand was due. An unterminated string or comment is
    // reported where it opens, not where the text ends.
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
  // Here m is an empty object: m.x alone is merely undefined, and taking .y of it is what fails.
  // The line is that of the expression in the loop body, not of the loop's tag.
  EXPECT_NE(errorOf("{% for m in ms %}\n{{ m.x.y }}{% endfor %}", {{"ms", json::array({json::object()})}}).find("line 2"),
            std::string::npos);
  EXPECT_NE(errorOf("\n{{ 1 / 0 }}").find("line 2: division by zero"), std::string::npos);
}

// Compared whole, unlike the other errors: the template's own words arrive without a line number
// or prefix, even from inside a macro.
TEST(JinjaErrors, RaiseExceptionTextIsTheMessage) {
  EXPECT_EQ(errorOf("x{{ raise_exception('Roles must alternate') }}"), "Roles must alternate");
  EXPECT_EQ(errorOf("{% macro m() %}{{ raise_exception('in macro ' ~ 1) }}{% endmacro %}{{ m() }}"), "in macro 1");
}

// The rows cover separate bounds: depth of parsing, of macro calls and of values, size of one
// text, bytes of text in total, and steps of work. Many stay under one bound to reach another:
// each 'x' * 60000000 is allowed by itself, and it is the sum over 1000 rounds that must be
// stopped. Likewise range(100000) is a legal range, but two nested ones would take 10**10 steps.
TEST(JinjaLimits, HostileTemplatesEndWithAnError) {
  struct Case {
    const char* name;
    // Sources too long to spell out are built in place. The 5000 blocks are left unclosed, so the
    // depth error must come before the one for a missing endif.
    std::string source;
    // Work inside a single operator or filter must count as steps too: comparing two lists of
    // 100000 items 100 times is ten million comparisons in only 100 turns of the loop.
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
      {"unique over a big list, again and again",
       "{% set l = range(100000)|list %}{% for i in range(100) %}{% set l = l|map('string')|map('int')|list|unique %}{% endfor %}",
       "loop steps"},
      {"comparing big lists in a loop",
       "{% set a = range(100000)|list %}{% set b = range(100000)|list %}{% for i in range(100) %}{% if a == b %}{% endif %}{% endfor %}",
       "loop steps"},
      {"scanning a big list in a loop",
       "{% set a = range(100000)|list %}{% for i in range(100) %}{% if -1 in a or a.index(99999) < 0 %}{% endif %}{% endfor %}",
       "loop steps"},
      {"a dict's items in a loop",
       "{% set d = dict(range(100000)|batch(2)) %}{% for i in range(100) %}{% set x = d.items() %}{% endfor %}",
       "loop steps"},
      {"big filter results", "{% set l = range(100000)|map('center', 1000000)|list %}", "bytes of text"},
      {"big method results", "{% set s = 'ab' * 30000000 %}{% for i in range(1000) %}{% set p = s.split('a', 1) %}{% endfor %}",
       "bytes of text"},
      {"value nesting", "{% set ns = namespace(x=[]) %}{% for i in range(10000) %}{% set ns.x = [ns.x] %}{% endfor %}",
       "nest more than"},
      {"self-holding namespace", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}", "nests too deeply"},
  };
  for (const auto& c : cases) {
    std::string err = errorOf(c.source);
    // Which bound on work ends a render first depends on the machine's speed
    // (a loaded machine, an instrumented build): a render stopped by the clock
    // before its millionth step, or before its text outgrew the limit, has
    // ended as it should.
    const std::string expect = c.expect;
    // The time limit is accepted just for the two bounds on accumulated work; the other rows must
    // meet their own message.
    bool ended = err.find(expect) != std::string::npos ||
                 ((expect == "loop steps" || expect == "bytes of text") &&
                  err.find("runs longer than") != std::string::npos);
    EXPECT_TRUE(ended) << c.name << " -> " << err;
  }
}

// unique and dicts find equal keys through a hash index: the same results as
// comparing with every key, over many items.
TEST(JinjaKeys, UniqueAndDictsOverManyItems) {
  constexpr int n = 5000;
  json words = json::array(), people = json::array();
  std::string firsts, all, firstNumbers;
  // The passes give the same 5000 words in three spellings: 15000 different keys when case counts,
  // 5000 when it is folded.
  for (int pass = 0; pass < 3; ++pass) {
    for (int k = 0; k < n; ++k) {
      // Numbers run downwards, so a result in sorted order would not pass for one in order of
      // first occurrence.
      const std::string w = (pass == 0 ? "word" : pass == 1 ? "WORD" : "Word") + std::to_string(n - k);
      words.push_back(w);
      // n tells the spellings apart: word5000 has 0, WORD5000 has 5000 and Word5000 has 10000. The
      // numbers left after unique thus show which item was kept.
      people.push_back({{"name", w}, {"n", pass * n + k}});
      all += (all.empty() ? "" : ",") + w;
      if (pass == 0) {
        firsts += (firsts.empty() ? "" : ",") + w;
        firstNumbers += (firstNumbers.empty() ? "" : ",") + std::to_string(k);
      }
    }
  }
  const json vars = {{"words", words}, {"people", people}};
  EXPECT_EQ(render("{{ words|unique|join(',') }}", vars), firsts);  // first occurrences, in order, case folded
  EXPECT_EQ(render("{{ words|unique(case_sensitive=true)|join(',') }}", vars), all);
  EXPECT_EQ(render("{{ people|unique(attribute='name')|map(attribute='n')|join(',') }}", vars), firstNumbers);
  // The arguments by position are case_sensitive and then attribute. With case counting, the 15000
  // names are all different.
  EXPECT_EQ(render("{{ people|unique(true, 'name')|length }}", vars), std::to_string(3 * n));

  // 1, 1.0 and True are one key; as equals() has it, integers beyond 2**53
  // compare with floats by their double value and with each other exactly.
  EXPECT_EQ(render("{{ ([1, 1.0, true, 0, false, -0.0, none, '1'] + range(2, 12)|list + [3.0])|unique|list }}"),
            "[1, 0, None, '1', 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]");
  // 9007199254740993 is 2**53 + 1, which a double rounds to ...992. The float therefore equals the
  // first item and is dropped, while the integer ...992 differs from it exactly and stays. An
  // index that hashed the first integer by its exact value could miss it when looking up the
  // float.
  EXPECT_EQ(render("{{ [9007199254740993, 9007199254740992.0, 9007199254740992, 9007199254740993]|unique|list }}"),
            "[9007199254740993, 9007199254740992]");
  // Tuples are equal when their lengths and their items are, with the same rule for numbers
  // inside: (1.0, 2) and (true, 2.0) fall to (1, 2), the three-item tuple stays.
  EXPECT_EQ(render("{{ [(1, 2), (1.0, 2), (1, 2.0, 3), (true, 2.0)]|unique|list }}"), "[(1, 2), (1, 2.0, 3)]");
  EXPECT_NE(errorOf("{{ [[1], [1]]|unique|list }}").find("unhashable type: 'list'"), std::string::npos);

  // A dict built from many pairs: the first key stays, set() finds it under an equal key.
  EXPECT_EQ(render("{% set d = dict(range(40000)|batch(2)) %}{{ d|length }} {{ d[0] }} {{ d[39998] }} {{ d[2.0] }} "
                   "{{ d[1] is defined }} {{ 39998 in d }} {{ 39999 in d }}"),
            "20000 1 39999 3 False True False");
  // The three equal keys become one entry that keeps the first key, 1, and the last value, c.
  // range(2, 40) adds 19 pairs, which makes 20.
  EXPECT_EQ(render("{% set d = dict([(1, 'a'), (1.0, 'b'), (true, 'c')] + range(2, 40)|batch(2)|list) %}"
                   "{{ d|length }} {{ d[1] }} {{ d.keys()|first }} {{ d[true] }}"),
            "20 c 1 c");
  // Setting one name again and again replaces its value and must not leave older entries to be
  // found first.
  EXPECT_EQ(render("{% set ns = namespace() %}{% for i in range(100) %}{% set ns.x = i %}{% endfor %}{{ ns.x }}"), "99");
}

TEST(JinjaInterface, VariablesKeepOrderAndNumberKinds) {
  // ordered_json keeps y before b; a sorting json type would lose the order that the loop below
  // prints.
  json vars = json::parse(R"({"z": 1, "a": {"y": 1.0, "b": 2, "c": [1, 2.5, true, null]}})");
  // 1.0 stays a float and 2 an integer, so / gives 0.5 while // gives the integer 1. Printed
  // values use Python's spelling, True and None.
  EXPECT_EQ(render("{% for k in a %}{{ k }}{% endfor %}|{{ a }}|{{ z / 2 }}|{{ a.b // 2 }}", vars),
            "ybc|{'y': 1.0, 'b': 2, 'c': [1, 2.5, True, None]}|0.5|1");
  // The same value through tojson takes JSON's true and null, yet keeps the spaces after colons
  // and commas.
  EXPECT_EQ(render("{{ a|tojson }}", vars), R"({"y": 1.0, "b": 2, "c": [1, 2.5, true, null]})");
}

TEST(JinjaInterface, TemplateIsReusableAndMovable) {
  // The sum needs a namespace, since a plain set inside a loop does not outlive its round.
  Template t("{% set ns = namespace(n=0) %}{% for m in ms %}{% set ns.n = ns.n + m %}{% endfor %}{{ ns.n }}");
  EXPECT_EQ(t.render({{"ms", {1, 2, 3}}}), "6");
  EXPECT_EQ(t.render({{"ms", {4}}}), "4");  // nothing carries over between renders
  Template moved = std::move(t);
  // json::array() is spelled out because empty braces would make a null, not an empty list.
  EXPECT_EQ(moved.render({{"ms", json::array()}}), "0");
  EXPECT_THROW(moved.render(json::array({1})), Error);  // variables must be an object
}

TEST(JinjaInterface, DeeplyNestedVariablesAreRefused) {
  json deep = json::array();
  // Every round wraps the value in one more array.
  for (int k = 0; k < 5000; ++k) deep = json::array({deep});
  json vars = {{"x", deep}};
  // The template asks just for the length of the outermost array, so it is the depth of the
  // variables themselves that is refused, not something the template does with them.
  EXPECT_THROW(render("{{ x|length }}", vars), Error);
}

TEST(JinjaInterface, UnicodeTextIsHandledByCodePoint) {
  json vars = {{"s", "naïve 日本語 ß"}};
  // The text has 11 code points in 19 bytes, so counting or slicing by bytes would give other
  // results and could cut a character in half. Case mapping may lengthen it: ß becomes SS in upper
  // and Ss in title.
  EXPECT_EQ(render("{{ s|length }}|{{ s[6:9] }}|{{ s[::-1] }}|{{ s|upper }}|{{ s.title() }}", vars),
            "11|日本語|ß 語本日 evïan|NAÏVE 日本語 SS|Naïve 日本語 Ss");
}

}  // namespace
}  // namespace velto::jinja

"""Small templates rendered by our engine and by jinja2 (transformers' chat
environment) must give the same bytes, or both fail."""
import pytest

from jinja_oracle import assert_same

CTX = {
    "messages": [
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "Héllo <b> & 'q' \"dq\"\n2nd line"},
        {"role": "assistant", "content": "<think>\nhm\n</think>\n\nHi!"},
    ],
    "n": 3, "f": 2.5, "neg": -7, "big": 12345678901234, "s": "héllo wörld", "empty": "", "none": None,
    "t": True, "no": False, "lst": [3, 1, 2], "words": ["b", "A", "c", "a"], "d": {"b": 1, "a": 2},
    "nested": {"x": {"y": [10, 20, {"z": "deep"}]}},
    "people": [{"name": "Bo", "age": 30, "tag": None}, {"name": "al", "age": 25}, {"name": "Cy", "age": 30}],
    "tools": [{"type": "function", "function": {"name": "get_weather", "description": "Weather.",
                                                  "parameters": {"type": "object", "properties": {
                                                      "city": {"type": "string"}}, "required": ["city"]}}}],
}

CASES = [
    # literals, printing and str() of values
    ("literals", "{{ 1 }}|{{ -2 }}|{{ 1.0 }}|{{ 0.1 }}|{{ 1e-5 }}|{{ 1e16 }}|{{ 1.5e300 }}|{{ 123456789.125 }}|{{ 0x1F }}|{{ 1_000 }}"),
    ("literals2", "{{ true }}{{ True }}{{ false }}{{ none }}{{ None }}|{{ 'a\\'b' }}|{{ \"x\\ty\\n\\u00e9\\x41\" }}|{{ 'a' 'b' }}"),
    ("containers", "{{ [1, 'a', none, true, 1.5] }}|{{ (1,) }}|{{ () }}|{{ (1, 'b') }}|{{ {'k': [1, {'n': none}]} }}|{{ [] }}{{ {} }}"),
    ("repr-quotes", "{{ [\"it's\", 'say \"x\"', 'both \\' \"', 'tab\\t', 'é', '\\x01'] }}"),
    ("floats", "{{ 1/3 }}|{{ 2/2 }}|{{ 10/4 }}|{{ 0.1 + 0.2 }}|{{ 1e22 }}|{{ 100.0 }}|{{ -0.0 }}|{{ 5e-324 }}|{{ 2.5|string }}"),
    # arithmetic
    ("arith", "{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 // -2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 2.0 ** 3 }} {{ 2 ** 3 ** 2 }}"),
    ("arith-mixed", "{{ 1 + 2.0 }} {{ 3 - 1 }} {{ 2 * 3.5 }} {{ true + 1 }} {{ 'ab' * 3 }} {{ 3 * 'x' }} {{ [1] * 2 }} {{ 'a' + 'b' }} {{ [1] + [2] }} {{ -n }} {{ +f }} {{ 'x' * 0 }}"),
    ("precedence", "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 2 * 3 ~ 4 }} {{ 'a' ~ 1 ~ none }} {{ -2 ** 2 }} {{ not 1 == 2 }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }}"),
    ("div-zero", "{{ 1 / 0 }}"),
    ("mod-zero", "{{ 1 % 0 }}"),
    ("add-mismatch", "{{ 'a' + 1 }}"),
    # comparisons, logic
    ("compare", "{{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ (1, 2) == (1, 2) }} {{ [1] == (1,) }} {{ none == none }} {{ 1 != 2 }} {{ 'b' >= 'a' }} {{ d == {'a': 2, 'b': 1} }}"),
    ("compare-type-error", "{{ 1 < 'a' }}"),
    ("in", "{{ 'ell' in s }} {{ 2 in lst }} {{ 'a' in d }} {{ 'z' not in d }} {{ 5 not in lst }} {{ 'x' in undefined_thing }}"),
    ("in-type-error", "{{ 1 in 'abc' }}"),
    ("logic-values", "{{ 0 or 'x' }}|{{ '' or none }}|{{ 'a' and 'b' }}|{{ [] and 1 }}|{{ not [] }}|{{ none or 0 or [] }}|{{ n and s }}"),
    ("condexpr", "{{ 'y' if t else 'n' }}|{{ 'y' if no else 'n' }}|{{ 'y' if no }}|{{ 1 if none else 2 if t else 3 }}"),
    # undefined behaviour
    ("undefined-print", "[{{ nope }}][{{ nope|default('d') }}][{{ nope is defined }}][{{ nope is undefined }}][{{ nope|length }}][{{ nope ~ 'x' }}]"),
    ("undefined-iter", "{% for x in nope %}{{ x }}{% else %}empty{% endfor %}|{{ nope|list }}|{{ nope == nope }}|{{ nope == none }}|{{ nope|first }}|{% if not nope %}falsy{% endif %}"),
    ("undefined-attr-error", "{{ nope.attr }}"),
    ("undefined-item-error", "{{ nope['k'] }}"),
    ("undefined-arith-error", "{{ nope + 1 }}"),
    ("undefined-call-error", "{{ nope() }}"),
    ("missing-attr-prints-empty", "[{{ messages[0].missing }}][{{ lst[10] }}][{{ d.zz }}][{{ none.x }}][{{ n.real }}]"),
    ("missing-attr-chain-error", "{{ messages[0].missing.deeper }}"),
    ("undefined-compare-error", "{{ nope < 1 }}"),
    # attribute and subscript access
    ("access", "{{ messages[0].role }} {{ messages[0]['content'] }} {{ nested.x.y[2].z }} {{ nested['x']['y'][-1]['z'] }} {{ lst.0 }} {{ lst[-1] }} {{ d['a'] }}"),
    ("dict-methods-attr", "{{ d.items() | list }} {{ d.keys()|list }} {{ d.values()|list }} {{ d.get('a') }} {{ d.get('q', 'dflt') }} {{ d.get('q') }} {{ d['items'] is defined }}"),
    ("slicing", "{{ s[1:4] }}|{{ s[::-1] }}|{{ s[::2] }}|{{ s[-3:] }}|{{ s[:-3] }}|{{ lst[1:] }}|{{ lst[::-1] }}|{{ lst[5:] }}|{{ s[100:] }}|{{ s[1] }}|{{ s[-1] }}|{{ lst[-2:0:-1] }}|{{ (1,2,3)[1:] }}"),
    ("slice-step-zero", "{{ lst[::0] }}"),
    ("search-long-needle", "{% set s = 'xyabcdefghijklmnopqrstabcdefghijklmnopqrstuv' * 3 + 'é' * 20 + 'abcdefghijklmnopqrst' %}{% set n = 'abcdefghijklmnopqrst' %}{{ s.find(n) }},{{ s.rfind(n) }},{{ s.find(n, 5) }},{{ s.rfind(n, 0, 60) }},{{ s.find(n, 200) }},{{ s.rfind(n, 3, 10) }},{{ s.count(n) }},{{ s.count(n, 10, 100) }},{{ s.index(n) }},{{ s.rindex(n) }},{{ n in s }},{{ (n ~ 'Z') in s }},{{ s.split(n) }},{{ s.rsplit(n, 1) }},{{ s.replace(n, '-') }},{{ s.partition(n) }},{{ s.rfind('', 2, 9) }},{{ s.find('é' * 18 + 'ab' + 'cdefghijklmnopq') }},{{ s.rfind('é' * 18) }},{{ ('a' * 40).count('a' * 20) }},{{ ('a' * 40).rfind('a' * 20) }},{{ 'a' * 20 is in ('a' * 19 ~ 'b') * 3 }},{{ s.rpartition(n) }},{{ s.rsplit(n) }},{{ ('a' * 50).rsplit('a' * 20) }},{{ ('a' * 50).rpartition('a' * 20) }},{{ ('ab' * 30).rsplit('ab' * 8, 2) }}"),
    # if / for
    ("if-elif", "{% for v in [0, 1, 2, 3] %}{% if v == 0 %}zero{% elif v == 1 %}one{% elif v == 2 %}two{% else %}many{% endif %},{% endfor %}"),
    ("loop-vars", "{% for x in lst %}{{ loop.index }}/{{ loop.index0 }}/{{ loop.revindex }}/{{ loop.revindex0 }}/{{ loop.first }}/{{ loop.last }}/{{ loop.length }}/{{ loop.previtem }}/{{ loop.nextitem }}/{{ loop.cycle('a', 'b') }};{% endfor %}"),
    ("loop-filter", "{% for p in people if p.age > 26 %}{{ loop.index }}:{{ p.name }}{{ ',' if not loop.last }}{% else %}none{% endfor %}"),
    ("loop-unpack", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% for a, (b, c) in [(1, (2, 3))] %}{{ a }}{{ b }}{{ c }}{% endfor %}{% for k in d %}{{ k }}{% endfor %}{% for ch in 'hé' %}[{{ ch }}]{% endfor %}"),
    ("loop-unpack-error", "{% for a, b in [(1, 2, 3)] %}{{ a }}{% endfor %}"),
    ("loop-break-continue", "{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x > 5 %}{% break %}{% endif %}{{ x }}{% endfor %}"),
    ("loop-scope", "{% set x = 'out' %}{% for i in range(3) %}{% if i == 1 %}{% set x = 'in' %}{% endif %}[{{ x }}]{% endfor %}{{ x }}"),
    ("loop-nested", "{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{{ a }}{{ b }} {% endfor %}{{ loop.index }}|{% endfor %}"),
    ("loop-changed", "{% for p in people %}{% if loop.changed(p.age) %}[{{ p.age }}]{% endif %}{% endfor %}"),
    ("loop-over-int-error", "{% for x in 5 %}{% endfor %}"),
    ("range", "{{ range(3)|list }} {{ range(1, 4)|list }} {{ range(10, 0, -3)|list }} {{ range(0)|list }} {{ range(2, 1)|list }}"),
    ("range-too-big", "{% for x in range(1000000) %}{% endfor %}"),
    # set, namespace, with
    ("set", "{% set a = 1 %}{% set b, c = 2, 3 %}{% set t = 1, 2 %}{{ a }}{{ b }}{{ c }}{{ t }}{% set a = a + 1 %}{{ a }}"),
    ("set-block", "{% set blk %}Hello {{ s }}!{% endset %}[{{ blk }}]{% set up | upper %}shout {{ n }}{% endset %}{{ up }}"),
    ("namespace", "{% set ns = namespace(count=0, found=false) %}{% for m in messages %}{% set ns.count = ns.count + 1 %}{% if m.role == 'user' %}{% set ns.found = true %}{% endif %}{% endfor %}{{ ns.count }} {{ ns.found }}{% set ns2 = namespace(d) %}{{ ns2.a }}"),
    ("set-attr-non-namespace", "{% set d.x = 1 %}"),
    ("with", "{% with a = 1, b = 'x' %}{{ a }}{{ b }}{% endwith %}[{{ a }}]"),
    # scoping
    ("scope-macro-local-set", "{% set x = 1 %}{% macro m() %}{% set x = x + 1 %}{{ x }}{% endmacro %}{{ m() }}{{ x }}"),
    ("scope-loop-accumulate", "{% set t = 10 %}{% for i in [1, 2] %}{% set t = t + i %}{{ t }},{% endfor %}{{ t }}"),
    ("scope-if-leaks", "{% set x = 5 %}{% if true %}{% set x = 6 %}{% endif %}{{ x }}"),
    ("scope-nested-macro", "{% macro outer() %}{% set y = 'Y' %}{% macro inner() %}{{ y }}{% endmacro %}{{ inner() }}{% endmacro %}{{ outer() }}"),
    ("scope-macro-in-loop", "{% for i in [1] %}{% macro m() %}{{ i }}{% endmacro %}{{ m() }}{% endfor %}"),
    ("scope-namespace-in-macro", "{% set ns = namespace(a=1) %}{% macro m() %}{% set ns.a = ns.a + 1 %}{% endmacro %}{{ m() }}{{ m() }}{{ ns.a }}"),
    ("scope-outer-loop", "{% for a in [1, 2] %}{% set outer_loop = loop %}{% for b in [3] %}{{ outer_loop.index }}{{ loop.index }}{% endfor %}{% endfor %}"),
    ("scope-with-and-set-block", "{% with %}{% set q = 1 %}{{ q }}{% endwith %}[{{ q }}]{% set x = 'a' %}{% set y %}{{ x }}{% set x = 'b' %}{{ x }}{% endset %}{{ y }}{{ x }}"),
    ("macro-varargs-only", "{% macro m() %}{{ varargs }}{% endmacro %}{{ m(1, 2) }}"),
    ("macro-duplicate-arg", "{% macro m(a, b) %}{{ a }}{{ b }}{% endmacro %}{{ m(1, a=2) }}"),
    ("if-condition-takes-no-inline-if", "{% if 1 if t else 2 %}x{% endif %}"),
    # macros and call blocks
    ("macro", "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}{{ greet('Bo') }} {{ greet('Al', '?') }} {{ greet(punct='.', name='Cy') }} [{{ greet() }}]"),
    ("macro-varargs", "{% macro m(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, k='v') }}"),
    ("macro-too-many-args", "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}"),
    ("macro-sees-globals", "{% macro m() %}{{ n }}{{ later }}{% endmacro %}{% set later = 'L' %}{{ m() }}"),
    ("macro-recursion", "{% macro fact(k) %}{% if k <= 1 %}1{% else %}{{ k * fact(k - 1)|int }}{% endif %}{% endmacro %}{{ fact(6) }}"),
    ("macro-result-filters", "{% macro m() %}  ab  {% endmacro %}[{{ m()|trim }}][{{ m()|length }}]"),
    ("call-block", "{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('b') %}inner {{ n }}{% endcall %}"),
    ("call-block-args", "{% macro each(items) %}{% for i in items %}{{ caller(i) }}{% endfor %}{% endmacro %}{% call(x) each([1, 2]) %}<{{ x }}>{% endcall %}"),
    ("filter-block", "{% filter upper %}abc {{ s }}{% endfilter %}|{% filter replace('a', 'o')|title %}banana split{% endfilter %}"),
    ("raw", "{% raw %}{{ not parsed }} {% if %}{% endraw %}|{%- raw -%}  x  {%- endraw -%}  |"),
    ("generation", "{% for m in messages %}{% if m.role == 'assistant' %}{% generation %}{{ m.content }}{% endgeneration %}{% endif %}{% endfor %}"),
    ("comments", "a{# comment {{ x }} #}b{#- trimmed -#}  c"),
    # whitespace control
    ("ws-trim-lstrip", "<a>\n  {% if t %}\n    x\n  {% endif %}\n  {{ n }}\n  {# c #}\n</a>\n"),
    ("ws-minus", "a   {{- n -}}   b  {%- if t -%}  c  {%- endif -%}  d"),
    ("ws-plus", "x\n    {%+ if t %}y{% endif +%}\nz\n  {%+ if t +%}\nw{% endif %}"),
    ("ws-var-no-lstrip", "line\n    {{ n }}\n    {% if t %}in{% endif %}\n"),
    ("ws-after-var-tag", "{{ n }}  {% if t %}x{% endif %}\n\t{% for i in lst %}\n{{ i }}\n{% endfor %}\n"),
    ("ws-crlf", "a\r\n{% if t %}\r\nb\r\n{% endif %}\r\nc\r\n"),
    ("ws-trailing-newline", "x\n"),
    ("ws-inline-block-middle", "a {% if t %}b{% endif %} c\n  d {%- if t %} e{% endif %}"),
    # tests
    ("tests-types", "{{ none is none }} {{ 1 is number }} {{ 1.5 is float }} {{ 1 is integer }} {{ true is integer }} {{ true is boolean }} {{ 'a' is string }} {{ d is mapping }} {{ lst is sequence }} {{ s is iterable }} {{ 1 is iterable }} {{ range is callable }} {{ t is true }} {{ no is false }} {{ 0 is false }}"),
    ("tests-compare", "{{ 2 is eq 2 }} {{ 2 is equalto 3 }} {{ 2 is ne 3 }} {{ 1 is lt 2 }} {{ 3 is gt 2 }} {{ 2 is le 2 }} {{ 2 is ge 3 }} {{ 2 is in lst }} {{ 3 is odd }} {{ 4 is even }} {{ 9 is divisibleby 3 }} {{ 'abc' is lower }} {{ 'ABC' is upper }} {{ none is sameas none }} {{ n is not none }}"),
    ("tests-chained", "{{ messages is defined and messages is not none and messages|length > 1 }} {{ 'x' is string and not ('x' is number) }} {{ n is defined if t else 0 }}"),
    ("test-unknown", "{{ 1 is flubbed }}"),
    # filters
    ("f-string-case", "{{ s|upper }}|{{ 'HeLLo wOrld'|lower }}|{{ 'hello big-world (yes) x'|title }}|{{ 'hELLO'|capitalize }}|{{ 'straße'|upper }}|{{ 'İ'|lower|length }}|{{ 'ǆemal'|title }}|{{ 'ΟΔΟΣ'|lower }}"),
    ("f-trim-replace", "[{{ '  x  '|trim }}][{{ 'xxhixx'|trim('x') }}][{{ 'aaa'|replace('a', 'b', 2) }}][{{ 'abc'|replace('', '-') }}][{{ s|replace('l', 'L') }}]"),
    ("f-default", "{{ nope|default('d') }} {{ none|default('d') }} {{ ''|default('d', true) }} {{ 0|d(5, boolean=true) }} {{ 'v'|default('d') }}"),
    ("f-first-last", "{{ lst|first }} {{ lst|last }} {{ 'hé'|last }} {{ d|first }} {{ []|first }}|{{ (1, 2)|last }}"),
    ("f-length", "{{ s|length }} {{ lst|count }} {{ d|length }} {{ ''|length }} {{ messages|length }}"),
    ("f-length-error", "{{ 5|length }}"),
    ("f-join", "{{ lst|join(', ') }}|{{ people|join('/', attribute='name') }}|{{ [1, none, 'x']|join }}|{{ 'abc'|join('.') }}"),
    ("f-list", "{{ 'abc'|list }} {{ d|list }} {{ (1, 2)|list }}"),
    ("f-map", "{{ people|map(attribute='name')|join(',') }} {{ words|map('upper')|list }} {{ lst|map('string')|list }} {{ people|map(attribute='tag', default='-')|list }} {{ ['a', 'bb']|map('replace', 'b', 'c')|list }}"),
    ("f-select", "{{ lst|select('odd')|list }} {{ lst|reject('odd')|list }} {{ [0, 1, '', 'a', none]|select|list }} {{ people|selectattr('age', 'equalto', 30)|map(attribute='name')|list }} {{ people|rejectattr('tag')|map(attribute='name')|list }} {{ people|selectattr('age', 'gt', 26)|list|length }} {{ messages|selectattr('role', 'in', ['user', 'system'])|list|length }}"),
    ("f-unique-sort", "{{ words|unique|list }} {{ words|unique(case_sensitive=true)|list }} {{ words|sort }} {{ words|sort(case_sensitive=true) }} {{ lst|sort(reverse=true) }} {{ people|sort(attribute='name')|map(attribute='name')|list }} {{ people|sort(attribute='age,name')|map(attribute='name')|list }}"),
    ("f-unique-keys", "{{ [1, 1.0, true, 0, false, -0.0, none, '1', 'A', 'a']|unique|list }} {{ people|unique(attribute='age')|map(attribute='name')|list }} {{ [(1, 2), (1.0, 2), (true, 2.0), (2, 1)]|unique|list }} {{ words|unique(attribute=0)|list }} {{ (range(300)|list + range(299, -1, -1)|list)|map('string')|unique|list == range(300)|map('string')|list }}"),
    ("f-unique-unhashable", "{{ [[1], [1]]|unique|list }}"),
    ("dict-many-keys", "{% set d = dict(range(60)|batch(2)) %}{{ d }} {{ d[2.0] }} {{ d.get(58) }} {{ d[true] is defined }} {{ 4 in d }} {{ d == dict(d) }} {% set ns = namespace() %}{% for i in range(20) %}{% set ns.x = i %}{% endfor %}{{ ns.x }}"),
    ("f-sort-error", "{{ [1, 'a']|sort }}"),
    ("f-reverse-items", "{{ lst|reverse|list }} {{ 'abc'|reverse }} {{ d|items|list }} {{ d|dictsort }} {{ d|dictsort(by='value', reverse=true) }} {{ {'B': 1, 'a': 2}|dictsort }}"),
    ("f-numbers", "{{ '42'|int }} {{ '4.7'|int }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ 3.9|int }} {{ '0x1A'|int(0, 16) }} {{ '2.5'|float }} {{ 'z'|float }} {{ 3|float }} {{ -3|abs }} {{ -2.5|abs }} {{ true|int }}"),
    ("f-int-float-text", "{% for v in ['42', ' 42 ', '4_2', '+5', '-3.7', '1e3', 'inf', '-inf', 'nan', '.5', '5.', '0x10', '0b11', '', '1_0.5', '12abc', '١٢', '1e400', '-0', 'Infinity', '_1', '0x_1f', '1__0'] %}[{{ v|int }}|{{ v|float }}|{{ v|int(-1, 16) }}|{{ v|int(-1, 0) }}]{% endfor %}"),
    ("f-number-formats", "{% for v in [0.5, -0.5, 2.5, -2.5, 3.999, true, 7, -1234567] %}[{{ v|round(1) }}|{{ '%d %5.1f %s %r %e %g %+d %x'|format(v, v, v, v, v, v, v, v|int) }}|{{ '{:.2f} {} {:>8} {:e} {:,}'.format(v, v, v, v, v) }}]{% endfor %}{{ '%d|%+d|%.0f' % (1e20, -1e20, 1e20) }}"),
    ("f-round", "{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(method='floor') }} {{ 5|round }} {{ 1234.5678|round(-2) }} {{ 0.125|round(2) }}"),
    ("f-indent", "[{{ 'a\\nb\\n\\nc'|indent }}][{{ 'a\\nb'|indent(2, true) }}][{{ 'a\\n\\nb\\n'|indent(width='> ', blank=true) }}][{{ 'x\\n'|indent(first=true) }}]"),
    ("f-escape", "{{ messages[1].content|e }}|{{ '<&>'|escape }}|{{ '<x>'|safe }}|{{ none|e }}"),
    ("markup", "{{ '<a>' ~ ('x'|safe) ~ '<b>' }}|{{ ('x'|safe) + '<b>' }}|{{ '<b>' + ('x'|safe) }}|{{ ('x'|e) + '<b>' }}|{{ ('<x>'|safe)|length }}|{{ ('<x>'|e)|upper }}|{{ ('a'|safe) * 2 + '&' }}|{{ ('%s|%d'|safe) % ('<', 3) }}|{{ ('a,b'|safe).split(',') }}|{{ ('<x>'|safe)|replace('x', '<y>') }}|{{ [('a'|safe)] }}|{{ ('a'|safe)|tojson }}|{{ '<'|e|e }}|{{ ('x'|safe).strip() + '<' }}|{{ ('{}'|safe).format('<') }}|{{ ('ab'|safe)[0] + '<' }}|{{ ('<'|forceescape)|forceescape }}|{{ ('x'|safe)|string + '<' }}"),
    ("f-misc", "{{ 'one two  three'|wordcount }} [{{ 'ab'|center(6) }}] [{{ 'abc'|center(6) }}] {{ lst|min }} {{ lst|max }} {{ words|min }} {{ words|max(case_sensitive=true) }} {{ people|max(attribute='age')|attr('name') is defined }} {{ lst|sum }} {{ people|sum(attribute='age') }} {{ [1.5, 2]|sum(start=1) }} {{ []|min }}"),
    ("f-format", "{{ '%s-%d'|format('a', 3) }} {{ '%5.2f|%-4s|%04d|%x|%%|%r'|format(3.14159, 'ab', 42, 255, 'q') }} {{ '%(a)s/%(b)s'|format(a=1, b=2) }} {{ 'x=%s' % n }} {{ '%s+%s' % (1, 2) }}"),
    ("f-truncate", "{{ 'hello world this is long'|truncate(12) }}|{{ 'hello world this is long'|truncate(12, true) }}|{{ 'short'|truncate(10) }}|{{ 'hello world foo'|truncate(9, false, '..', 0) }}"),
    ("f-tojson", "{{ messages|tojson }}\n{{ tools|tojson(indent=4) }}\n{{ d|tojson(sort_keys=true) }}\n{{ {'é': 'ü\\n\\t\"\\\\', 'n': [1.0, none, true, 1e20]}|tojson }}\n{{ 'é'|tojson(ensure_ascii=true) }}\n{{ d|tojson(separators=(',', ':')) }}\n{{ [1, [2, {}], []]|tojson(indent=2) }}\n{{ {1: 'a', none: 'b', true: 'c', 2.5: 'd'}|tojson }}\n{{ (1, 2)|tojson }}\n{{ '<script>'|tojson }}"),
    ("f-tojson-indent-str", "{{ d|tojson(indent='\\t') }}|{{ d|tojson(indent=0) }}"),
    ("f-tojson-undefined-error", "{{ nope|tojson }}"),
    ("f-unknown", "{{ 1|flubber }}"),
    ("f-string", "{{ lst|string }} {{ none|string }} {{ 1.0|string }} {{ d|string }}"),
    # string methods
    ("m-strip-split", "[{{ '  x y  '.strip() }}][{{ 'xxaxx'.strip('x') }}][{{ '  a'.lstrip() }}][{{ 'a\\n'.rstrip() }}][{{ 'a,b,,c'.split(',') }}][{{ ' a  b '.split() }}][{{ 'a,b,c'.split(',', 1) }}][{{ 'a,b,c'.rsplit(',', 1) }}][{{ 'a b c'.rsplit(None, 1) }}][{{ 'l1\\nl2\\r\\nl3'.splitlines() }}]"),
    ("m-starts-ends", "{{ s.startswith('hé') }} {{ s.endswith(('x', 'rld')) }} {{ s.startswith('llo', 2) }} {{ 'abc'.endswith('b', 0, 2) }} {{ ''.startswith('') }}"),
    ("m-find-count", "{{ s.find('l') }} {{ s.rfind('l') }} {{ s.find('zz') }} {{ s.index('w') }} {{ 'aaaa'.count('aa') }} {{ s.count('l', 3) }} {{ s.replace('l', '_', 1) }}"),
    ("m-index-error", "{{ 'abc'.index('z') }}"),
    ("m-case", "{{ s.upper() }} {{ 'AbC'.lower() }} {{ \"they're bill's\".title() }} {{ 'hello'.capitalize() }} {{ 'aBc'.swapcase() }}"),
    ("case-mixed-text", "{{ 'hELLO wORLD-x1b2 [abc] <dEF> 3rd ǆemal éCOLE\tnew_line\nZ'|title }}|{{ \"he's 3rd-place,x1y ALL_CAPS ǆx éCOLE aÉb\".title() }}"),
    ("m-format", "{{ '{} and {}'.format('a', 'b') }} {{ '{1}{0}'.format('x', 'y') }} {{ '{name}!'.format(name='N') }} {{ '{:>5}|{:<4}|{:^6}|{:05.1f}|{:,}'.format('r', 'l', 'c', 3.14159, 1234567) }} {{ '{{literal}}'.format() }} {{ '{0[0]}'.format(lst) }}"),
    ("m-join-misc", "{{ ', '.join(words) }} {{ '12'.isdigit() }} {{ 'ab'.isalpha() }} {{ ' '.isspace() }} {{ 'Ab'.isupper() }} {{ 'ab'.islower() }} {{ 'x'.zfill(3) }} {{ 'ab'.ljust(4, '*') }} {{ 'ab'.rjust(4) }}"),
    ("m-list-methods", "{{ lst.index(1) }} {{ lst.count(3) }} {{ words.index('c') }}"),
    ("m-list-append-unsafe", "{{ lst.append(4) }}"),
    ("m-dict-update-unsafe", "{% set _ = d.update({'z': 1}) %}"),
    ("m-unknown-method", "{{ s.nosuchmethod() }}"),
    # globals
    ("g-dict-namespace", "{{ dict(a=1, b='x') }} {{ dict(d, c=3) }} {% set ns = namespace(a=1) %}{% set ns.b = 2 %}{{ ns.a }}{{ ns.b }}"),
    ("g-raise", "{% if messages[0].role == 'system' %}{{ raise_exception('System role not supported') }}{% endif %}"),
    ("g-strftime", "{{ strftime_now('%Y') }}"),
    ("g-cycler", "{% set c = cycler('odd', 'even') %}{% for x in lst %}{{ c.next() }}/{{ c.current }} {% endfor %}{% set _ = c.reset() %}{{ c.current }}"),
    ("f-batch-slice", "{{ range(7)|batch(3)|list }} {{ range(7)|batch(3, 'x')|list }} {{ range(7)|slice(3)|list }} {{ range(7)|slice(3, 0)|list }} {{ []|batch(2)|list }}"),
    ("g-joiner", "{% set j = joiner(' | ') %}{% for x in lst %}{{ j() }}{{ x }}{% endfor %}"),
    # syntax errors
    ("syntax-unclosed-if", "{% if t %}x"),
    ("syntax-unclosed-var", "{{ n "),
    ("syntax-bad-token", "{{ n ! 2 }}"),
    ("syntax-unknown-tag", "{% frobnicate %}"),
    ("syntax-stray-end", "{% endif %}"),
    ("syntax-unclosed-string", "{{ 'abc }}"),
    ("syntax-unclosed-comment", "{# abc"),
    ("syntax-break-outside-loop", "{% break %}"),
    ("syntax-empty-var", "{{ }}"),
    ("syntax-mismatched-end", "{% for x in lst %}{% endif %}"),
    ("syntax-dangling-op", "{{ 1 + }}"),
]


@pytest.mark.parametrize("name,source", CASES, ids=[c[0] for c in CASES])
def test_matches_jinja2(tmp_path, name, source):
    assert_same(tmp_path, source, CTX, name)


def test_render_command_contract(tmp_path):
    from conftest import run_inspect
    tpl = tmp_path / "t.jinja"
    tpl.write_text("{{ greeting }}, {{ name }}!\n\n")
    ctx = tmp_path / "c.json"
    ctx.write_text('{"greeting": "Hello", "name": "wörld"}')
    done = run_inspect("render", tpl, ctx)
    assert done.stdout == "Hello, wörld!\n".encode() and done.stderr == b""  # one trailing newline dropped, as jinja2 does
    assert run_inspect("render", tpl, check=False).returncode == 2
    missing = run_inspect("render", tmp_path / "absent.jinja", ctx, check=False)
    assert missing.returncode == 1 and b"absent.jinja" in missing.stderr
    ctx.write_text("[1, 2]")
    not_object = run_inspect("render", tpl, ctx, check=False)
    assert not_object.returncode == 1 and not_object.stdout == b""
    tpl.write_text("{% if %}")
    ctx.write_text("{}")
    bad = run_inspect("render", tpl, ctx, check=False)
    assert bad.returncode == 1 and bad.stdout == b"" and b"line 1" in bad.stderr

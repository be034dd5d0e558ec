#include "tokenizer/property_classes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "tokenizer/unicode_categories.h"

namespace velto::tokenizer {

namespace {

using unicode::CodeRange;
using unicode::GeneralCategory;
using enum unicode::GeneralCategory;

struct ClassName {
  std::string_view name;  // lower case, without ' ', '-', '_'
  std::initializer_list<GeneralCategory> categories;
};

// General category values by their short and long names (Unicode's
// PropertyValueAliases), and Oniguruma's "digit".
const ClassName kClassNames[] = {
    {"l", {Lu, Ll, Lt, Lm, Lo}}, {"letter", {Lu, Ll, Lt, Lm, Lo}},
    {"lc", {Lu, Ll, Lt}}, {"casedletter", {Lu, Ll, Lt}},
    {"lu", {Lu}}, {"uppercaseletter", {Lu}},
    {"ll", {Ll}}, {"lowercaseletter", {Ll}},
    {"lt", {Lt}}, {"titlecaseletter", {Lt}},
    {"lm", {Lm}}, {"modifierletter", {Lm}},
    {"lo", {Lo}}, {"otherletter", {Lo}},
    {"m", {Mn, Mc, Me}}, {"mark", {Mn, Mc, Me}}, {"combiningmark", {Mn, Mc, Me}},
    {"mn", {Mn}}, {"nonspacingmark", {Mn}},
    {"mc", {Mc}}, {"spacingmark", {Mc}},
    {"me", {Me}}, {"enclosingmark", {Me}},
    {"n", {Nd, Nl, No}}, {"number", {Nd, Nl, No}},
    {"nd", {Nd}}, {"decimalnumber", {Nd}}, {"digit", {Nd}},
    {"nl", {Nl}}, {"letternumber", {Nl}},
    {"no", {No}}, {"othernumber", {No}},
    {"p", {Pc, Pd, Ps, Pe, Pi, Pf, Po}}, {"punctuation", {Pc, Pd, Ps, Pe, Pi, Pf, Po}},
    {"pc", {Pc}}, {"connectorpunctuation", {Pc}},
    {"pd", {Pd}}, {"dashpunctuation", {Pd}},
    {"ps", {Ps}}, {"openpunctuation", {Ps}},
    {"pe", {Pe}}, {"closepunctuation", {Pe}},
    {"pi", {Pi}}, {"initialpunctuation", {Pi}},
    {"pf", {Pf}}, {"finalpunctuation", {Pf}},
    {"po", {Po}}, {"otherpunctuation", {Po}},
    {"s", {Sm, Sc, Sk, So}}, {"symbol", {Sm, Sc, Sk, So}},
    {"sm", {Sm}}, {"mathsymbol", {Sm}},
    {"sc", {Sc}}, {"currencysymbol", {Sc}},
    {"sk", {Sk}}, {"modifiersymbol", {Sk}},
    {"so", {So}}, {"othersymbol", {So}},
    {"z", {Zs, Zl, Zp}}, {"separator", {Zs, Zl, Zp}},
    {"zs", {Zs}}, {"spaceseparator", {Zs}},
    {"zl", {Zl}}, {"lineseparator", {Zl}},
    {"zp", {Zp}}, {"paragraphseparator", {Zp}},
    {"c", {Cc, Cf, Cs, Co, Cn}}, {"other", {Cc, Cf, Cs, Co, Cn}},
    {"cc", {Cc}}, {"control", {Cc}},
    {"cf", {Cf}}, {"format", {Cf}},
    {"cs", {Cs}}, {"surrogate", {Cs}},
    {"co", {Co}}, {"privateuse", {Co}},
    {"cn", {Cn}}, {"unassigned", {Cn}},
};

const ClassName* findClass(std::string_view written) {
  std::string name;
  for (const char c : written) {
    if (c == ' ' || c == '-' || c == '_') continue;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const auto& entry : kClassNames)
    if (entry.name == name) return &entry;
  return nullptr;
}

// The bracket set of the union of `categories` and of `also`, a set element
// written for Oniguruma (the complement of that union when `negated`).
std::string bracketSet(std::initializer_list<GeneralCategory> categories, bool negated,
                       std::string_view also = {}) {
  std::vector<CodeRange> ranges;
  for (const auto category : categories) {
    const auto part = unicode::categoryRanges(category);
    ranges.insert(ranges.end(), part.begin(), part.end());
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const CodeRange& a, const CodeRange& b) { return a.first < b.first; });
  std::string out = negated ? "[^" : "[";
  out += also;
  char buffer[40];
  for (std::size_t i = 0; i < ranges.size();) {
    const char32_t first = ranges[i].first;
    char32_t last = ranges[i].last;
    for (++i; i < ranges.size() && ranges[i].first <= last + 1; ++i)
      last = std::max(last, ranges[i].last);
    if (first == last)
      std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(first));
    else
      std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}", static_cast<unsigned>(first),
                    static_cast<unsigned>(last));
    out += buffer;
  }
  out += ']';
  return out;
}

}  // namespace

std::string expandPropertyClasses(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  int depth = 0;  // of bracket sets around the current position
  std::vector<bool> groups;  // open groups outside brackets: look-behind or not
  int lookBehinds = 0;
  // Oniguruma folds case for a bracket set under (?i) but not for a property
  // written on its own, so a set that replaces one outside brackets is
  // shielded with (?-i:...). Inside brackets the set folds with the others.
  const auto emit = [&](const std::string& set) {
    if (depth == 0) out += "(?-i:";
    out += set;
    if (depth == 0) out += ')';
  };
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '[') {
      ++depth;
      out += c;
      ++i;
      // A ']' right at the start of a set is a literal.
      if (i < pattern.size() && pattern[i] == '^') out += pattern[i++];
      if (i < pattern.size() && pattern[i] == ']') out += pattern[i++];
      continue;
    }
    if (c == ']' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      const std::string_view opening = pattern.substr(i, 4);
      groups.push_back(opening == "(?<=" || opening == "(?<!");
      lookBehinds += groups.back();
    }
    if (c == ')' && depth == 0 && !groups.empty()) {
      lookBehinds -= groups.back();
      groups.pop_back();
    }
    if (c != '\\' || i + 1 == pattern.size()) {
      out += c;
      ++i;
      continue;
    }
    const char escape = pattern[i + 1];
    if (escape == 'd' || escape == 'D') {
      emit(bracketSet({Nd}, escape == 'D'));
      i += 2;
      continue;
    }
    if (escape == 'w' || escape == 'W') {
      // A word character is Alphabetic, a mark, a decimal number or a
      // connector. Oniguruma's own \w also holds some older numbers and
      // symbols (superscript digits, circled letters) that no general
      // category picks out, so it stays, and the categories add what was
      // assigned after its tables. Oniguruma's \w on its own and inside
      // brackets differ for a few of those (U+00B2 is a word character only
      // on its own), so each form keeps its own \w; in a look-behind, where
      // Oniguruma allows no look-ahead, \W takes the bracket form.
      const std::initializer_list<GeneralCategory> kWord = {Lu, Ll, Lt, Lm, Lo, Mn,
                                                            Mc, Me, Nd, Nl, Pc};
      if (depth > 0)
        out += bracketSet(kWord, escape == 'W', "\\w");
      else if (escape == 'W' && lookBehinds > 0)
        emit(bracketSet(kWord, true, "\\w"));
      else if (escape == 'w')
        out += "(?:\\w|(?-i:" + bracketSet(kWord, false) + "))";
      else
        out += "(?:(?!\\w)(?-i:" + bracketSet(kWord, true) + "))";
      i += 2;
      continue;
    }
    if ((escape == 'p' || escape == 'P') && i + 2 < pattern.size() && pattern[i + 2] == '{') {
      const std::size_t close = pattern.find('}', i + 3);
      if (close != std::string_view::npos) {
        std::string_view name = pattern.substr(i + 3, close - (i + 3));
        bool negated = escape == 'P';
        if (!name.empty() && name.front() == '^') {
          negated = !negated;
          name.remove_prefix(1);
        }
        if (const ClassName* found = findClass(name)) {
          emit(bracketSet(found->categories, negated));
          i = close + 1;
          continue;
        }
      }
    }
    // Any other escape pair stays as written (so "\\p{L}" stays a literal).
    out += pattern.substr(i, 2);
    i += 2;
  }
  return out;
}

}  // namespace velto::tokenizer

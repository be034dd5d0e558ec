#pragma once
// Rewrites the general-category classes of an Oniguruma pattern into explicit
// code point sets from unicode_categories.h, so that patterns classify
// characters by the Unicode version the reference uses rather than by the
// older tables of the system's Oniguruma.

#include <string>
#include <string_view>

namespace velto::tokenizer {

// `\p{X}`, `\p{^X}` and `\P{X}` for a general category X (short or long name,
// spelled as Oniguruma accepts: any case, spaces, '-' and '_' ignored), and
// `\d`, `\D` (decimal numbers) and `\w`, `\W` (word characters), become
// bracket sets such as `[\x{41}-\x{5A}...]` or `[^...]`; inside a bracket they
// become nested sets, which Oniguruma's Ruby syntax unions. Outside brackets
// the set is wrapped in `(?-i:...)`: Oniguruma folds case for bracket sets
// under (?i), not for a property written on its own. Everything else
// (scripts, binary properties, `\b`, POSIX brackets, escaped backslashes) is
// left as written.
std::string expandPropertyClasses(std::string_view pattern);

}  // namespace velto::tokenizer

#pragma once
// A JSON5 reader: JSON plus comments, trailing commas, unquoted keys,
// single-quoted strings, hexadecimal numbers, Infinity/NaN and the other
// extensions of the JSON5 grammar. Model configurations are often edited by
// hand, so the runtime and the tokenizer library read every configuration file
// through it.

#include <string_view>

#include <nlohmann/json.hpp>

namespace velto::json5 {

// Parses `text` as one JSON5 value. Throws std::invalid_argument naming the
// line and column of the first error.
nlohmann::json parseJson5(std::string_view text);

}  // namespace velto::json5

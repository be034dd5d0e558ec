#pragma once
// The compact JSON writer for response bodies: members in insertion order, "/"
// escaped, non-ASCII written as raw UTF-8, numbers in their shortest form.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velto::http {

using Json = nlohmann::ordered_json;

// The JSON text of `value`, or nothing when it holds a number that JSON cannot
// represent (NaN or an infinity) or a value that is not JSON data.
std::optional<std::string> writeJson(const Json& value);

}  // namespace velto::http

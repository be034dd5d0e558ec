#pragma once
// Text rules of the request head: lossy UTF-8 decoding, Unicode lower-casing,
// line splitting and the strict integer reading used for header values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::http {

// Decodes `bytes` as UTF-8; every maximal ill-formed subpart becomes one
// U+FFFD, so the result is always well-formed UTF-8.
std::string decodeUtf8Lossy(std::string_view bytes);

// Unicode default lower-case mapping of well-formed UTF-8 text, code point by
// code point (full mappings such as U+0130 -> "i\u0307" included).
std::string lowerCase(std::string_view text);

// Whether `a` and `b` are the same bytes, in a time that depends on their
// lengths only, not on where they differ (for comparing secrets).
bool sameBytesConstantTime(std::string_view a, std::string_view b);

// Splits at every CR LF pair and drops empty lines; lone CR or LF stay inside.
std::vector<std::string_view> splitLines(std::string_view text);

// Removes Unicode space separators (Zs) and horizontal tabs from both ends.
std::string_view trimSpaces(std::string_view text);

// An optional single sign, then one or more ASCII digits and nothing else,
// within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view text);

}  // namespace velto::http

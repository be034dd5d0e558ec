/*
 * Turns a JSON value into compact text in one recursive walk that appends to a single string. The
 * walk returns false at the first value it cannot represent, and each level passes that on at
 * once, so writeJson drops the partly built text and returns nothing. Strings and object keys
 * share one escaping routine, so both are repaired and escaped alike.
 */
#include "http/json_writer.h"

#include <charconv>
#include <cmath>

#include "http/text.h"

namespace velto::http {

namespace {

void writeString(std::string& out, const std::string& raw) {
  // Strings from the model may hold ill-formed UTF-8 (a cut multi-byte
  // character); they are written as the replacement character instead.
  std::string text = decodeUtf8Lossy(raw);
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

bool write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return true;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // to_chars would succeed on these and write inf or nan, which JSON has no form for.
      if (!std::isfinite(d)) return false;
      char digits[32];
      // Without a precision, to_chars writes the shortest digits that read back as the same
      // double, at most 24 characters, so the buffer suffices.
      auto [end, error] = std::to_chars(digits, digits + sizeof digits, d);
      if (error != std::errc()) return false;
      out.append(digits, end);
      return true;
    }
    case Json::value_t::string: writeString(out, value.get_ref<const std::string&>()); return true;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!write(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        if (!write(out, element)) return false;
      }
      out += '}';
      return true;
    }
    default:
      return false;  // binary or discarded values are not JSON data
  }
}

}  // namespace

std::optional<std::string> writeJson(const Json& value) {
  std::string out;
  if (!write(out, value)) return std::nullopt;
  return out;
}

}  // namespace velto::http

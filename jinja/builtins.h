#pragma once
// Helpers shared by the filters, tests and global functions.

#include <algorithm>
#include <string>

#include "jinja/jinja.h"
#include "jinja/render.h"
#include "jinja/text.h"

namespace velto::jinja::builtins {

inline const Value kUndef;
inline const Value kNone = Value::none();
inline const Value kFalse = Value::boolean(false);
inline const Value kTrue = Value::boolean(true);
inline const Value kZero = Value::integer(0);
inline const Value kEmpty = Value::string("");

inline std::string needString(Renderer& r, const Value& v, const char* what) {
  if (v.kind != Kind::String) r.fail(std::string(what) + " must be a string, not " + typeName(v));
  return v.s;
}

inline std::int64_t needInt(Renderer& r, const Value& v, const char* what) {
  if (!v.isIntegral()) r.fail(std::string(what) + " must be an integer, not " + typeName(v));
  return v.asInt();
}

// Looks up "a.b.0" on an item the way jinja2's attribute getters do.
inline Value attrPath(Renderer& r, const Value& item, const std::string& path) {
  Value cur = item;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = path.find('.', pos);
    std::string part = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    cur = digits ? r.getItem(cur, Value::integer(std::stoll(part))) : r.getItem(cur, Value::string(part));
    if (dot == std::string::npos) return cur;
    if (cur.kind == Kind::Undefined) r.fail(cur.s);
    pos = dot + 1;
  }
}

inline Value attrOrSelf(Renderer& r, const Value& item, const Value& attribute) {
  if (attribute.kind == Kind::None || attribute.kind == Kind::Undefined) return item;
  if (attribute.isIntegral()) return r.getItem(item, attribute);
  return attrPath(r, item, str(attribute));
}

// The key that sort, unique, min, max and dictsort compare: the text in lower
// case unless case_sensitive.
inline Value sortKey(Renderer& r, const Value& v, bool caseSensitive) {
  if (!caseSensitive && v.kind == Kind::String) {
    r.walk(v.s.size());
    return Value::string(text::lower(v.s));
  }
  return v;
}

inline bool pyLess(Renderer& r, const Value& a, const Value& b) {
  try {
    return r.before(a, b);
  } catch (const std::invalid_argument& e) {
    r.fail(e.what());
  }
}

// pyLess for sorting and for min and max (Renderer::sortsBefore).
inline bool sortLess(Renderer& r, const Value& a, const Value& b) {
  try {
    return r.sortsBefore(a, b);
  } catch (const std::invalid_argument& e) {
    r.fail(e.what());
  }
}


}  // namespace velto::jinja::builtins

// tojson: Python's json.dumps with the options the chat-template filter takes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "jinja/jinja.h"
#include "jinja/render.h"
#include "jinja/text.h"

namespace velto::jinja {
namespace {

// The two-character escape of `c`, or null when it has none.
const char* shortEscape(char32_t c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return nullptr;
  }
}

// Appends s to out as a quoted JSON string. Without ensureAscii it can work byte by byte, since
// all bytes of a multi-byte UTF-8 character are 0x80 or above and pass through untouched; with it,
// the text must be decoded to get the code point numbers.
void escapeInto(std::string& out, const std::string& s, bool ensureAscii) {
  out += '"';
  auto hex = [&](unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "\\u%04x", v);
    out += b;
  };
  if (!ensureAscii) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (const char* e = shortEscape(c)) out += e;
      else if (c < 0x20) hex(c);
      else out += ch;
    }
  } else {
    for (char32_t c : text::decode(s)) {
      if (const char* e = shortEscape(c)) {
        out += e;
      } else if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else if (c < 0x10000) {
        hex(static_cast<unsigned>(c));
      } else {
        char32_t v = c - 0x10000;
        hex(0xD800 + static_cast<unsigned>(v >> 10));
        hex(0xDC00 + static_cast<unsigned>(v & 0x3FF));
      }
    }
  }
  out += '"';
}

// NaN and the infinities have no JSON form; these are the names Python's json.dumps writes.
std::string floatJson(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return floatRepr(d);
}

// JSON keys must be strings, so scalar keys are turned into text that the caller then quotes: the
// key 1 becomes "1" and None becomes "null". Lists, dicts and other kinds throw.
std::string keyText(const Value& k) {
  switch (k.kind) {
    case Kind::String: return k.s;
    case Kind::Int: return std::to_string(k.i);
    case Kind::Bool: return k.b ? "true" : "false";
    case Kind::Float: return floatJson(k.f);
    case Kind::None: return "null";
    default: throw std::invalid_argument("keys must be str, int, float, bool or None, not " + typeName(k));
  }
}

void dump(std::string& out, const Value& v, const JsonOptions& o, int level) {
  if (level > 1000) throw std::invalid_argument("the value nests too deeply for tojson");
  // Tested on entry to each value, so the output may pass the limit by what one value adds before
  // the next call stops it.
  if (out.size() > kMaxOutputBytes) throw std::invalid_argument("tojson output grows beyond the output limit");
  auto newline = [&](int lvl) {
    out += '\n';
    for (int k = 0; k < lvl; ++k) out += o.indent;
  };
  switch (v.kind) {
    case Kind::None: out += "null"; return;
    case Kind::Bool: out += v.b ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(v.i); return;
    case Kind::Float: out += floatJson(v.f); return;
    case Kind::String: escapeInto(out, v.s, o.ensureAscii); return;
    case Kind::List: case Kind::Tuple: {
      // An empty list stays [] even in pretty mode, with no line break between the brackets.
      if (v.list->empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (auto& x : *v.list) {
        if (!first) out += o.itemSep;
        first = false;
        if (o.pretty) newline(level + 1);
        dump(out, x, o, level + 1);
      }
      if (o.pretty) newline(level);
      out += ']';
      return;
    }
    case Kind::Dict: {
      if (v.dict->items.empty()) {
        out += "{}";
        return;
      }
      // Pointers are sorted instead of the entries, which leaves the dict's own order alone and
      // copies no values.
      std::vector<const std::pair<Value, Value>*> items;
      for (auto& kv : v.dict->items) items.push_back(&kv);
      if (o.sortKeys) {
        // The keys are compared as values, not as their JSON text, so integer key 2 comes before
        // 10.
        std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return less(a->first, b->first); });
      }
      out += '{';
      bool first = true;
      for (auto* kv : items) {
        if (!first) out += o.itemSep;
        first = false;
        if (o.pretty) newline(level + 1);
        escapeInto(out, keyText(kv->first), o.ensureAscii);
        out += o.keySep;
        dump(out, kv->second, o, level + 1);
      }
      if (o.pretty) newline(level);
      out += '}';
      return;
    }
    default:
      throw std::invalid_argument("Object of type " + typeName(v) + " is not JSON serializable");
  }
}

}  // namespace

std::string toJson(const Value& v, const JsonOptions& opts) {
  std::string out;
  dump(out, v, opts, 0);
  return out;
}

}  // namespace velto::jinja

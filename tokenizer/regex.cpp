#include "tokenizer/regex.h"

#include <mutex>
#include <stdexcept>

#include <oniguruma.h>

#include "tokenizer/unicode.h"

namespace velto::tokenizer {

namespace {

void initializeOniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

}  // namespace

Regex::Regex(const std::string& pattern, const std::string& component)
    : regex_(nullptr) {
  initializeOniguruma();
  OnigRegex regex = nullptr;
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int status = onig_new(&regex, begin, begin + pattern.size(),
                              ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                              ONIG_SYNTAX_RUBY, &info);
  if (status != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, status, &info);
    throw std::invalid_argument("[" + component + "] regular expression '" +
                                pattern + "' does not compile: " +
                                reinterpret_cast<const char*>(message));
  }
  regex_ = regex;
}

Regex::~Regex() { onig_free(static_cast<OnigRegex>(regex_)); }

std::vector<Span> Regex::findAll(std::string_view text) const {
  std::vector<Span> matches;
  auto* regex = static_cast<OnigRegex>(regex_);
  OnigRegion* region = onig_region_new();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t start = 0;
  bool hadMatch = false;
  std::size_t lastEnd = 0;
  while (start <= text.size()) {
    const int at = onig_search(regex, begin, end, begin + start, end, region,
                               ONIG_OPTION_NONE);
    if (at < 0) break;
    const auto first = static_cast<std::size_t>(region->beg[0]);
    const auto last = static_cast<std::size_t>(region->end[0]);
    if (first == last && hadMatch && first == lastEnd) {
      // An empty match touching the previous one: retry one character on.
      if (first >= text.size()) break;
      start = first + unicode::sequenceLength(static_cast<unsigned char>(text[first]));
      continue;
    }
    matches.emplace_back(first, last);
    hadMatch = true;
    lastEnd = last;
    if (last == first) {
      if (first >= text.size()) break;
      start = first + unicode::sequenceLength(static_cast<unsigned char>(text[first]));
    } else {
      start = last;
    }
  }
  onig_region_free(region, 1);
  return matches;
}

Pattern::Pattern(const nlohmann::json& spec, const std::string& component) {
  if (spec.is_object() && spec.contains("String") && spec["String"].is_string()) {
    literal_ = spec["String"].get<std::string>();
  } else if (spec.is_object() && spec.contains("Regex") &&
             spec["Regex"].is_string()) {
    regex_ = std::make_unique<Regex>(spec["Regex"].get<std::string>(), component);
  } else if (spec.is_string()) {
    literal_ = spec.get<std::string>();
  } else {
    throw std::invalid_argument("[" + component +
                                "] pattern must be {\"String\": ...} or "
                                "{\"Regex\": ...}, got " + spec.dump());
  }
}

std::vector<Span> Pattern::findAll(std::string_view text) const {
  if (regex_) return regex_->findAll(text);
  std::vector<Span> matches;
  if (literal_.empty()) return matches;
  std::size_t at = 0;
  while ((at = text.find(literal_, at)) != std::string_view::npos) {
    matches.emplace_back(at, at + literal_.size());
    at += literal_.size();
  }
  return matches;
}

}  // namespace velto::tokenizer

#include "tokenizer/regex.h"

#include <mutex>
#include <stdexcept>

#include <oniguruma.h>

#include "tokenizer/property_classes.h"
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
    : regex_(nullptr), pattern_(pattern), component_(component) {
  initializeOniguruma();
  OnigRegex regex = nullptr;
  OnigErrorInfo info;
  // Category classes are spelled out from our own, newer Unicode tables.
  const std::string expanded = expandPropertyClasses(pattern);
  const auto* begin = reinterpret_cast<const OnigUChar*>(expanded.data());
  const int status = onig_new(&regex, begin, begin + expanded.size(),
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

namespace {

struct ScanState {
  std::vector<Span>* matches;
  bool hadMatch = false;
  std::size_t lastEnd = 0;
};

int collectMatch(int, int, OnigRegion* region, void* arg) {
  auto& state = *static_cast<ScanState*>(arg);
  const auto first = static_cast<std::size_t>(region->beg[0]);
  const auto last = static_cast<std::size_t>(region->end[0]);
  // An empty match touching the previous match does not count.
  if (first == last && state.hadMatch && first == state.lastEnd) return 0;
  state.matches->emplace_back(first, last);
  state.hadMatch = true;
  state.lastEnd = last;
  return 0;
}

}  // namespace

std::vector<Span> Regex::findAll(std::string_view text) const {
  // One scan keeps Oniguruma's match state across matches (cheaper than a
  // search per match); after an empty match it moves on one character.
  std::vector<Span> matches;
  ScanState state{&matches};
  OnigRegion* region = onig_region_new();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const int status = onig_scan(static_cast<OnigRegex>(regex_), begin, begin + text.size(),
                               region, ONIG_OPTION_NONE, collectMatch, &state);
  onig_region_free(region, 1);
  // A negative status other than "no match" means the scan stopped part way
  // (backtracking over its limit): the matches so far would split the text
  // wrongly, so the encoding fails instead.
  if (status < 0 && status != ONIG_MISMATCH) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, status);
    throw std::runtime_error("[" + component_ + "] regular expression '" + pattern_ +
                             "' failed on a text of " + std::to_string(text.size()) +
                             " bytes: " + reinterpret_cast<const char*>(message));
  }
  return matches;
}

Pattern::Pattern(const nlohmann::json& node, const std::string& component) {
  if (node.is_object() && node.contains("String") && node["String"].is_string()) {
    literal_ = node["String"].get<std::string>();
  } else if (node.is_object() && node.contains("Regex") &&
             node["Regex"].is_string()) {
    regex_ = std::make_unique<Regex>(node["Regex"].get<std::string>(), component);
  } else if (node.is_string()) {
    literal_ = node.get<std::string>();
  } else {
    throw std::invalid_argument("[" + component +
                                "] pattern must be {\"String\": ...} or "
                                "{\"Regex\": ...}, got " + node.dump());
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

/*
 * Reads typed values out of the tokenizer's JSON and turns a wrong type into an invalid_argument
 * that names the component. The scalar readers share one rule: an absent or null key yields the
 * caller's fallback, while a present value of another type throws. A per-thread depth counter,
 * held by guard objects, bounds how far nested stages recurse.
 */
#include <stdexcept>

#include "tokenizer/components.h"

namespace velto::tokenizer::field {

namespace {

std::string describe(const nlohmann::json& value) {
  std::string text = value.dump();
  // Long values are cut to 57 bytes plus three dots, so a message quotes 60 bytes at most.
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

}  // namespace

std::string type(const nlohmann::json& node, const std::string& component) {
  if (!node.is_object())
    throw std::invalid_argument("[" + component + "] expected an object, got " +
                                describe(node));
  const auto it = node.find("type");
  if (it == node.end() || !it->is_string())
    throw std::invalid_argument("[" + component +
                                "] expected a \"type\" text, got " + describe(node));
  return it->get<std::string>();
}

std::string string(const nlohmann::json& node, const char* key,
                   const std::string& component, const std::string& fallback) {
  const auto it = node.find(key);
  if (it == node.end() || it->is_null()) return fallback;
  if (!it->is_string())
    throw std::invalid_argument("[" + component + "] \"" + key +
                                "\" must be a text, got " + describe(*it));
  return it->get<std::string>();
}

bool boolean(const nlohmann::json& node, const char* key,
             const std::string& component, bool fallback) {
  const auto it = node.find(key);
  if (it == node.end() || it->is_null()) return fallback;
  if (!it->is_boolean())
    throw std::invalid_argument("[" + component + "] \"" + key +
                                "\" must be true or false, got " + describe(*it));
  return it->get<bool>();
}

std::int64_t integer(const nlohmann::json& node, const char* key,
                     const std::string& component, std::int64_t fallback) {
  const auto it = node.find(key);
  if (it == node.end() || it->is_null()) return fallback;
  // A float such as 3.0 is refused here, even though its value is whole.
  if (!it->is_number_integer())
    throw std::invalid_argument("[" + component + "] \"" + key +
                                "\" must be an integer, got " + describe(*it));
  return it->get<std::int64_t>();
}

namespace {
thread_local int nesting = 0;
constexpr int kMaxNesting = 32;
}  // namespace

NestingGuard::NestingGuard(const std::string& component) {
  if (++nesting > kMaxNesting) {
    // A constructor that throws gets no destructor call, so the count is taken back here. At the
    // 33rd level it goes 32, 33, 32, and the 32 outer guards then unwind it to 0.
    --nesting;
    throw std::invalid_argument("[" + component + "] Sequence stages nested more than " +
                                std::to_string(kMaxNesting) + " deep");
  }
}

NestingGuard::~NestingGuard() { --nesting; }

// Has no fallback: an absent or null list throws. The result refers into `node`, which must
// outlive it.
const nlohmann::json& array(const nlohmann::json& node, const char* key,
                            const std::string& component) {
  const auto it = node.find(key);
  if (it == node.end() || !it->is_array())
    throw std::invalid_argument("[" + component + "] \"" + key +
                                "\" must be a list");
  return *it;
}

}  // namespace velto::tokenizer::field

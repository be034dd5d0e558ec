/*
 * Copies the command line once and answers lookups from that copy. saveArguments must run before
 * hideSecretArguments, which blanks the key in argv itself, and before the first Config call,
 * because each Config function keeps its first result for good.
 */
#include "app/config.h"

namespace velto::app {

namespace {

std::vector<std::string>& savedArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

void saveArguments(int argc, const char* const* argv) {
  auto& arguments = savedArguments();
  // Builds separate strings, so blanking argv afterwards leaves the saved key intact.
  arguments.assign(argv, argv + argc);
}

void hideSecretArguments(int argc, char** argv) {
  // Stopping one short of argc means a trailing "--key" has no value to blank.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--key")
      for (char* c = argv[i + 1]; *c; ++c) *c = '\0';
}

std::optional<std::string> argument(std::string_view flag) {
  const auto& arguments = savedArguments();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == flag) {
      if (i + 1 < arguments.size()) return arguments[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::uint16_t parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + unsigned(c - '0');
    // Testing after each digit keeps value at 655359 or less, so long input cannot wrap around.
    if (value > 65535) return 0;  // leading zeros never reach this
  }
  if (negative && value != 0) return 0;
  return static_cast<std::uint16_t>(value);
}

namespace Config {

const std::string& modelPath() {
  static const std::string value = argument("--model").value_or("");
  return value;
}

std::uint16_t port() {
  // The temporary string lives until parsePort returns, so its view stays valid.
  static const std::uint16_t value = parsePort(argument("--port").value_or(""));
  return value;
}

const std::string& key() {
  static const std::string value = argument("--key").value_or("");
  return value;
}

const std::string& adapterPath() {
  static const std::string value = argument("--adapter").value_or("");
  return value;
}

}  // namespace Config

}  // namespace velto::app

#pragma once
// The process-wide settings, each taken once from the command line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::app {

// Keeps the process's argument list (the first element is the program's path)
// for argument() and Config; called once, first thing in main.
void saveArguments(int argc, const char* const* argv);

// Overwrites the value after every "--key" in the process's own argument
// memory (once saved), so that other local users cannot read the key from the
// process list (/proc/PID/cmdline, ps).
void hideSecretArguments(int argc, char** argv);

// The element right after the first one equal to `flag` (it may begin with
// "--" or be empty), or nothing when the flag is absent or last.
std::optional<std::string> argument(std::string_view flag);

// Reads an optional single sign and one or more ASCII digits as a port in
// 0..65535; anything else (blanks, other characters, too large, a negative
// non-zero value) gives 0.
std::uint16_t parsePort(std::string_view text);

// Each setting is computed on first use, safely from any thread, and then
// never changes.
namespace Config {
const std::string& modelPath();    // after --model, or empty
std::uint16_t port();              // after --port, parsed; 0 when absent or unreadable
const std::string& key();          // after --key, or empty
const std::string& adapterPath();  // after --adapter, or empty
}  // namespace Config

}  // namespace velto::app

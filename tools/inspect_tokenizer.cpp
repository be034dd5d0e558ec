// velto-inspect encode / decode: the tokenizer exactly as the server loads it.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "model/tokenizer_bridge.h"
#include "tools/inspect.h"

namespace velto::inspect {

namespace {

// Parses "DIR [FLAG]" where FLAG is the one optional switch.
std::string parseArgs(const Args& args, const std::string& flag, bool& flagSet,
                      const char* command) {
  // An empty directory means none has been seen yet. "DIR --special" and "--special DIR" are
  // therefore equal, while a second directory or an unknown switch throws.
  std::string directory;
  flagSet = false;
  for (const auto& arg : args) {
    if (arg == flag) flagSet = true;
    else if (directory.empty() && arg.rfind("--", 0) != 0) directory = arg;
    else
      throw std::invalid_argument(std::string("[inspect] unexpected argument '") + arg +
                                  "'; usage: velto-inspect " + command + " DIR [" + flag + "]");
  }
  if (directory.empty())
    throw std::invalid_argument(std::string("[inspect] usage: velto-inspect ") + command +
                                " DIR [" + flag + "]");
  return directory;
}

}  // namespace

// Standard input is encoded byte for byte, so a trailing newline from the shell is part of the
// text. The ids come out as a JSON array that decode can read back, for example [5,17], or [] when
// there are none.
int encode(const Args& args) {
  bool special = false;
  const std::string directory = parseArgs(args, "--special", special, "encode");
  // Loading comes before the read, so a directory that fails to load is reported without waiting
  // for input.
  const auto tokenizer = model::TransformersLoader().load(directory);
  const auto ids = tokenizer->encode(readStdin(), special);
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += "]\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int decode(const Args& args) {
  bool skip = false;
  const std::string directory = parseArgs(args, "--skip-special", skip, "decode");
  const auto tokenizer = model::TransformersLoader().load(directory);
  nlohmann::json input;
  try {
    // Only JSON errors are reworded here; a failed read throws std::runtime_error from readStdin
    // and keeps its own message.
    input = nlohmann::json::parse(readStdin());
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("[inspect] standard input must be a JSON array of "
                                            "token ids: ") + e.what());
  }
  if (!input.is_array())
    throw std::invalid_argument("[inspect] standard input must be a JSON array of token ids");
  std::vector<runtime::TokenId> ids;
  for (const auto& id : input) {
    // The test is on the JSON type, not the value: 3 passes, but 3.0 is a float and is refused.
    if (!id.is_number_integer())
      throw std::invalid_argument("[inspect] token ids must be integers, got " + id.dump());
    ids.push_back(id.get<runtime::TokenId>());
  }
  const std::string text = tokenizer->decode(ids, skip);
  // No newline is added, so the output is exactly the decoded text, and writing by size keeps any
  // zero bytes in it.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace velto::inspect

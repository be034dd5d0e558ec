// The test_tokenizer binary: GoogleTest's runner, plus a hidden batch mode
// for the end-to-end tests, which compare many strings against the reference
// tokenizers without starting one process per string:
//   test_tokenizer --batch DIR   (JSON lines on stdin, one answer line each)
// Requests: {"encode": TEXT, "special": BOOL}, {"decode": [IDS], "skip": BOOL},
// {"chat": MESSAGES, "tools": ..., "context": {...}}, {"info": TOKEN_OR_ID}.
// And the benchmark's measuring side (bench/tokenizer_bench.py):
//   test_tokenizer --bench DIR TEXTS_JSON ROUNDS

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.h"

namespace {

using velto::tokenizer::Json;

std::string dumpLine(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Requests are read with their key order kept: templates see objects as sent.
nlohmann::json answer(const velto::tokenizer::Tokenizer& tokenizer, const Json& request) {
  if (request.contains("encode"))
    return tokenizer.encode(request["encode"].get<std::string>(), request.value("special", false));
  if (request.contains("decode"))
    return tokenizer.decode(request["decode"].get<std::vector<std::int64_t>>(),
                            request.value("skip", false));
  if (request.contains("chat")) {
    const Json& messages = request["chat"];
    const Json tools = request.contains("tools") ? request["tools"] : Json();
    const Json context = request.contains("context") ? request["context"] : Json();
    const std::string text = tokenizer.renderChatTemplate(messages, tools, context);
    return {{"text", text}, {"ids", tokenizer.applyChatTemplate(messages, tools, context)}};
  }
  if (request.contains("info")) {
    nlohmann::json out = nlohmann::json::object();
    const auto optional = [](const auto& value) -> nlohmann::json {
      return value ? nlohmann::json(*value) : nlohmann::json();
    };
    out["bos"] = optional(tokenizer.bosToken());
    out["eos"] = optional(tokenizer.eosToken());
    out["unk"] = optional(tokenizer.unknownToken());
    out["size"] = tokenizer.vocabularySize();
    const auto& info = request["info"];
    if (info.is_string()) out["id"] = optional(tokenizer.tokenToId(info.get<std::string>()));
    if (info.is_number_integer()) out["token"] = optional(tokenizer.idToToken(info.get<std::int64_t>()));
    return out;
  }
  throw std::invalid_argument("unknown request");
}

int runBatch(const std::string& directory) {
  std::shared_ptr<velto::tokenizer::Tokenizer> tokenizer;
  try {
    tokenizer = velto::tokenizer::Tokenizer::fromDirectory(directory, true);
  } catch (const std::exception& e) {
    std::cout << dumpLine({{"load_error", e.what()}}) << std::endl;
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json reply;
    try {
      reply = {{"ok", answer(*tokenizer, Json::parse(line))}};
    } catch (const velto::tokenizer::MissingChatTemplateError& e) {
      reply = {{"error", e.what()}, {"missing_template", true}};
    } catch (const std::exception& e) {
      reply = {{"error", e.what()}};
    }
    std::cout << dumpLine(reply) << '\n' << std::flush;
  }
  return 0;
}

// Times loading (best of three) and encoding a list of texts ROUNDS times
// on one thread; prints one JSON object.
int runBench(const std::string& directory, const std::string& textsFile, int rounds) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::ifstream in(textsFile, std::ios::binary);
  const auto texts = nlohmann::json::parse(in).get<std::vector<std::string>>();
  double load = 1e9;
  std::shared_ptr<velto::tokenizer::Tokenizer> tokenizer;
  for (int i = 0; i < 3; ++i) {
    tokenizer.reset();
    const auto start = Clock::now();
    tokenizer = velto::tokenizer::Tokenizer::fromDirectory(directory, true);
    load = std::min(load, seconds(start));
  }
  std::size_t tokens = 0, bytes = 0;
  const auto start = Clock::now();
  for (int round = 0; round < rounds; ++round)
    for (const auto& text : texts) {
      tokens += tokenizer->encode(text, false).size();
      bytes += text.size();
    }
  const double encode = seconds(start);
  std::cout << nlohmann::json{{"load_seconds", load}, {"encode_seconds", encode},
                              {"tokens", tokens}, {"bytes", bytes}}.dump()
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--batch") == 0) return runBatch(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--bench") == 0)
    return runBench(argv[2], argv[3], std::atoi(argv[4]));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

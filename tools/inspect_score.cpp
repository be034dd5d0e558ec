// velto-inspect score: yes/no scores of chats read from standard input, through
// the same loading and scoring path as the server.
//
//   score DIR [--adapter ADAPTER_DIR] [--passes packed|per-chat] [--lines]
//     {"chats": [[{"role": ..., "content": ...}, ...], ...]} on stdin ->
//     {"scores": [...]}
//   --passes   how the forward passes are arranged: "packed" (the server's:
//              shared beginnings once, chats packed into passes where the
//              model packs) or "per-chat" (one pass per chat); the scores have
//              the same bits either way
//   --lines    the model is loaded once and every line of stdin is a request
//              of its own, answered by a line {"scores": [...], "seconds": S}
//              as soon as it is scored (S: the scoring call's wall time)

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "model/scoring.h"
#include "model/tokenizer_bridge.h"
#include "runtime/container.h"
#include "runtime/model_thread.h"
#include "tools/inspect.h"

namespace velto::inspect {

namespace {

std::vector<model::Chat> readChats(const std::string& text) {
  nlohmann::json input;
  try {
    input = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::invalid_argument(std::string("[inspect] standard input is not JSON: ") + e.what());
  }
  auto chats = input.is_object() ? input.find("chats") : input.end();
  if (!input.is_object() || chats == input.end() || !chats->is_array()) {
    throw std::invalid_argument(
        "[inspect] expected {\"chats\": [[{\"role\": ..., \"content\": ...}, ...], ...]} on "
        "standard input");
  }
  std::vector<model::Chat> result;
  for (const auto& chat : *chats) {
    if (!chat.is_array()) {
      throw std::invalid_argument("[inspect] chat " + std::to_string(result.size()) +
                                  " is " + chat.type_name() + ", expected an array of messages");
    }
    model::Chat messages;
    for (const auto& message : chat) {
      if (!message.is_object()) {
        throw std::invalid_argument("[inspect] a message of chat " +
                                    std::to_string(result.size()) + " is " +
                                    message.type_name() + ", expected an object");
      }
      model::Message converted;
      for (const char* key : {"role", "content"}) {
        auto it = message.find(key);
        if (it == message.end()) continue;
        if (!it->is_string()) {
          throw std::invalid_argument(std::string("[inspect] message key \"") + key + "\" is " +
                                      it->type_name() + ", expected a string");
        }
        converted[key] = it->get<std::string>();
      }
      messages.push_back(std::move(converted));
    }
    result.push_back(std::move(messages));
  }
  return result;
}

// The double in the shortest digits that read back as it.
std::string formatNumber(double value) {
  if (!std::isfinite(value)) {
    throw std::runtime_error("[inspect] a score is not a finite number");
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) throw std::runtime_error("[inspect] cannot format a number");
  return std::string(buffer, end);
}

constexpr const char* kUsage =
    "usage: velto-inspect score DIR [--adapter ADAPTER_DIR] [--passes packed|per-chat] "
    "[--lines]\n";

struct Options {
  std::filesystem::path directory;
  std::optional<std::filesystem::path> adapter;
  model::ScoringPasses passes = model::ScoringPasses::packed;
  bool lines = false;
};

std::optional<Options> parseOptions(const Args& args) {
  Options options;
  bool haveDirectory = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--adapter" && i + 1 < args.size()) {
      options.adapter = args[++i];
    } else if (args[i] == "--passes" && i + 1 < args.size()) {
      const auto& value = args[++i];
      if (value == "packed") {
        options.passes = model::ScoringPasses::packed;
      } else if (value == "per-chat") {
        options.passes = model::ScoringPasses::perChat;
      } else {
        return std::nullopt;
      }
    } else if (args[i] == "--lines") {
      options.lines = true;
    } else if (!haveDirectory && args[i].rfind("--", 0) != 0) {
      options.directory = args[i];
      haveDirectory = true;
    } else {
      return std::nullopt;
    }
  }
  if (!haveDirectory) return std::nullopt;
  return options;
}

struct Scored {
  std::vector<float> scores;
  double seconds = 0;
};

std::string scoresJson(const std::vector<float>& scores) {
  std::string out = "\"scores\": [";
  for (size_t i = 0; i < scores.size(); ++i) {
    if (i) out += ", ";
    out += formatNumber(static_cast<double>(scores[i]));
  }
  return out + "]";
}

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int score(const Args& args) {
  const auto options = parseOptions(args);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A single request is read and checked before the model loads.
  std::optional<std::vector<model::Chat>> single;
  if (!options->lines) single = readChats(readStdin());

  // Declared first so that it is destroyed last: the thread's destructor runs
  // the release job and joins before the pointer goes away.
  std::shared_ptr<runtime::ModelContainer> container;
  runtime::ModelThread thread;
  // The model's arrays are released on the thread that made them, also when a
  // request fails.
  struct Release {
    runtime::ModelThread& thread;
    std::shared_ptr<runtime::ModelContainer>& container;
    ~Release() {
      thread.post([&container = container] { container.reset(); });
    }
  } release{thread, container};

  // Loading and scoring run on the model thread, as in the server.
  std::promise<void> loaded;
  thread.post([&] {
    try {
      model::TransformersLoader loader;
      container = runtime::loadModelContainer(options->directory, loader, thread);
      loaded.set_value();
    } catch (...) {
      loaded.set_exception(std::current_exception());
    }
  });
  loaded.get_future().get();

  auto scoreAll = [&](const std::vector<model::Chat>& chats) {
    std::promise<Scored> result;
    auto scored = result.get_future();
    container->perform([&](runtime::ModelContext& context) {
      try {
        const auto start = std::chrono::steady_clock::now();
        auto scores = model::scoreChats(context, chats, options->adapter, options->passes);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        result.set_value({std::move(scores), took.count()});
      } catch (...) {
        result.set_exception(std::current_exception());
      }
    });
    return scored.get();
  };

  if (single) {
    writeLine("{" + scoresJson(scoreAll(*single).scores) + "}\n");
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const auto scored = scoreAll(readChats(line));
    writeLine("{" + scoresJson(scored.scores) + ", \"seconds\": " +
              formatNumber(scored.seconds) + "}\n");
  }
  if (std::cin.bad()) throw std::runtime_error("[inspect] cannot read standard input");
  return 0;
}

}  // namespace velto::inspect

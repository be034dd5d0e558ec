// velto-inspect score: yes/no scores of chats read from standard input, through
// the same loading and scoring path as the server.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <future>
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

// The float widened to double, in the shortest digits that read back as it.
std::string formatScore(float score) {
  if (!std::isfinite(score)) {
    throw std::runtime_error("[inspect] a score is not a finite number");
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(score));
  if (ec != std::errc()) throw std::runtime_error("[inspect] cannot format a score");
  return std::string(buffer, end);
}

}  // namespace

int score(const Args& args) {
  std::optional<std::filesystem::path> directory;
  std::optional<std::filesystem::path> adapter;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--adapter" && i + 1 < args.size()) {
      adapter = args[++i];
    } else if (!directory && args[i].rfind("--", 0) != 0) {
      directory = args[i];
    } else {
      std::fputs("usage: velto-inspect score DIR [--adapter ADAPTER_DIR]\n", stderr);
      return 2;
    }
  }
  if (!directory) {
    std::fputs("usage: velto-inspect score DIR [--adapter ADAPTER_DIR]\n", stderr);
    return 2;
  }
  const std::string text = readStdin();
  const auto chats = readChats(text);

  // Loading and scoring run on the model thread, as in the server.
  std::promise<std::vector<float>> result;
  auto scores = result.get_future();
  {
    // Declared first so that it is destroyed last: the thread's destructor
    // runs the release job below and joins before the pointer goes away.
    std::shared_ptr<runtime::ModelContainer> container;
    runtime::ModelThread thread;
    thread.post([&] {
      try {
        model::TransformersLoader loader;
        container = runtime::loadModelContainer(*directory, loader, thread);
        container->perform([&](runtime::ModelContext& context) {
          try {
            result.set_value(model::scoreChats(context, chats, adapter));
          } catch (...) {
            result.set_exception(std::current_exception());
          }
        });
      } catch (...) {
        result.set_exception(std::current_exception());
      }
    });
    scores.wait();
    // The model's arrays are released on the thread that made them.
    thread.post([&] { container.reset(); });
  }

  std::string out = "{\"scores\": [";
  const auto values = scores.get();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += formatScore(values[i]);
  }
  out += "]}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace velto::inspect

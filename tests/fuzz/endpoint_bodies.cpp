// The two endpoints' body readers on arbitrary bytes: parseChatRequest and
// parseScoreRequest agree on which bodies are JSON objects, never throw, and
// every message they give carries exactly a role and a content; messageFromJson
// takes any JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/endpoints.h"

namespace {

using namespace velto;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "endpoint_bodies: %s\n", what);
  std::abort();
}

void checkChat(const model::Chat& chat) {
  for (const auto& message : chat) {
    if (message.size() != 2 || !message.count("role") || !message.count("content"))
      fail("a message without exactly a role and a content");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto chat = http::parseChatRequest(body);
  auto score = http::parseScoreRequest(body);
  if (chat.has_value() != score.has_value()) fail("the two readers disagree on the body");
  if (chat) checkChat(chat->chat);
  if (score) {
    for (const auto& one : score->chats) checkChat(one);
  }
  // Every element of a "messages" array or of a chat, taken one by one.
  auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!value.is_discarded() && value.is_object()) {
    for (const char* name : {"messages", "chats"}) {
      auto list = value.find(name);
      if (list == value.end() || !list->is_array()) continue;
      for (const auto& element : *list) {
        model::Message message = http::messageFromJson(element);
        if (message.size() != 2) fail("messageFromJson gave other than a role and a content");
      }
    }
  }
  if (chat && (value.is_discarded() || !value.is_object())) fail("a body that is not a JSON object taken");
  return 0;
}

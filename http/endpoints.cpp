#include "http/endpoints.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "model/model.h"

namespace velto::http {

namespace {

// Whether no array or object in `body` lies deeper than maxNesting levels,
// strings skipped. Meant for text about to be parsed: for text that is not
// JSON the answer does not matter.
bool nestingWithinLimit(std::string_view body) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxNesting) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// A JSON object, or nothing when the text is not JSON (ill-formed UTF-8
// included), nests deeper than maxNesting or its top level is not an object.
// The depth check keeps a hostile body from building tens of millions of
// nested values (about 100 bytes of memory per byte of body).
std::optional<nlohmann::json> parseObject(std::string_view body) {
  if (!nestingWithinLimit(body)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// "max_tokens": an integer, or a fractional number with a whole value (500.0),
// within the signed 64-bit range; anything else gives the default.
std::int64_t maxTokensFrom(const nlohmann::json& body) {
  constexpr std::int64_t fallback = 3000;
  auto it = body.find("max_tokens");
  if (it == body.end()) return fallback;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return value <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(value) : fallback;
  }
  if (it->is_number_float()) {
    double value = it->get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::isfinite(value) && value == std::trunc(value) && value >= -9223372036854775808.0 &&
        value < 9223372036854775808.0) {
      return static_cast<std::int64_t>(value);
    }
  }
  return fallback;
}

// A list of messages, taken only when every element is an object.
std::optional<model::Chat> chatFrom(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  model::Chat chat;
  chat.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_object()) return std::nullopt;
    chat.push_back(messageFromJson(element));
  }
  return chat;
}

Json errorBody(const char* text) { return Json{{"error", text}}; }

}  // namespace

std::filesystem::path directoryPath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  // "/a/m/" names the directory m, like "/a/m".
  while (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

model::Message messageFromJson(const nlohmann::json& value) {
  model::Message message;
  auto role = value.find("role");
  message["role"] = role != value.end() && role->is_string() ? role->get<std::string>() : "user";
  auto content = value.find("content");
  message["content"] = content != value.end() && content->is_string() ? content->get<std::string>() : "";
  return message;
}

std::optional<ChatRequest> parseChatRequest(std::string_view body) {
  auto object = parseObject(body);
  if (!object) return std::nullopt;
  ChatRequest request;
  if (auto messages = object->find("messages"); messages != object->end()) {
    request.chat = chatFrom(*messages).value_or(model::Chat());
  }
  request.maxTokens = maxTokensFrom(*object);
  if (auto kwargs = object->find("chat_template_kwargs"); kwargs != object->end() && kwargs->is_object()) {
    auto thinking = kwargs->find("enable_thinking");
    request.thinking = thinking != kwargs->end() && thinking->is_boolean() && thinking->get<bool>();
  }
  return request;
}

std::optional<ScoreRequest> parseScoreRequest(std::string_view body) {
  auto object = parseObject(body);
  if (!object) return std::nullopt;
  ScoreRequest request;
  if (auto chats = object->find("chats"); chats != object->end() && chats->is_array()) {
    std::vector<model::Chat> list;
    list.reserve(chats->size());
    for (const auto& element : *chats) {
      auto chat = chatFrom(element);
      if (!chat) {
        list.clear();
        break;
      }
      list.push_back(std::move(*chat));
    }
    request.chats = std::move(list);
  }
  auto adapter = object->find("adapter");
  request.adapter = adapter != object->end() && adapter->is_boolean() && adapter->get<bool>();
  return request;
}

std::pair<int, Json> scoreResponse(const std::vector<float>& scores) {
  Json list = Json::array();
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // JSON cannot carry NaN or an infinity; a 200 with an empty body would
    // pass a broken model's output off as a success.
    if (!std::isfinite(scores[i])) {
      return {500, Json{{"error", "[http] the score of chat " + std::to_string(i + 1) + " of " +
                                      std::to_string(scores.size()) + " is not a finite number"}}};
    }
    list.push_back(static_cast<double>(scores[i]));
  }
  return {200, Json{{"scores", std::move(list)}}};
}

asio::awaitable<void> chatEndpoint(ConnectionPtr connection, std::string body) {
  auto request = parseChatRequest(body);
  body = std::string();  // nothing of the request is kept while waiting
  if (!request) {
    Server::reply(connection, 404, errorBody("not found"));
    co_return;
  }
  std::string text;
  try {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    Server::watchForReset(connection, gone);
    text = co_await model::Server::model().answer(std::move(request->chat), request->maxTokens,
                                                  request->thinking, gone, asio::use_awaitable);
  } catch (const std::exception& error) {
    Server::reply(connection, 500, Json{{"error", error.what()}});
    co_return;
  }
  // Errors of other types are answered by the router.
  Json message = {{"role", "assistant"}, {"content", std::move(text)}};
  Server::reply(connection, 200, Json{{"choices", Json::array({Json{{"message", std::move(message)}}})}});
}

asio::awaitable<void> scoreEndpoint(ConnectionPtr connection, std::string body, Settings settings) {
  auto request = parseScoreRequest(body);
  body = std::string();
  if (!request) {
    Server::reply(connection, 400, errorBody("bad request"));
    co_return;
  }
  std::optional<std::filesystem::path> adapter;
  if (request->adapter) {
    const std::string& path = settings.adapterPath();
    if (path.empty()) {
      Server::reply(connection, 409, errorBody("no adapter"));
      co_return;
    }
    adapter = directoryPath(path);
  }
  std::vector<float> scores;
  try {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    Server::watchForReset(connection, gone);
    scores = co_await model::Server::model().score(std::move(request->chats), std::move(adapter), gone,
                                                   asio::use_awaitable);
  } catch (const std::exception& error) {
    Server::reply(connection, 500, Json{{"error", error.what()}});
    co_return;
  }
  auto [status, payload] = scoreResponse(scores);
  Server::reply(connection, status, payload);
}

}  // namespace velto::http

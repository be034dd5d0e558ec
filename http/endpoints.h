#pragma once
// The two model routes: decoding their JSON bodies into the model service's
// arguments, and the coroutines that call the service and answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "http/router.h"
#include "model/chat.h"

namespace velto::http {

// Bodies whose arrays and objects nest deeper than this are not accepted as
// JSON (the top-level object counts as the first level).
inline constexpr std::size_t maxNesting = 512;

struct ChatRequest {
  model::Chat chat;
  std::int64_t maxTokens = 3000;
  bool thinking = false;
};

struct ScoreRequest {
  std::vector<model::Chat> chats;
  bool adapter = false;  // the body asked for the configured adapter
};

// One message on the wire: "role" and "content" when they are JSON strings,
// else "user" and the empty text.
model::Message messageFromJson(const nlohmann::json& value);

// The chat completion's arguments, or nothing when the body is not a JSON
// object.
std::optional<ChatRequest> parseChatRequest(std::string_view body);

// The scoring arguments, or nothing when the body is not a JSON object.
std::optional<ScoreRequest> parseScoreRequest(std::string_view body);

// The absolute form of a directory path given on the command line, resolved
// against the current directory, without a trailing separator.
std::filesystem::path directoryPath(const std::string& path);

// The status and body for the scores of one scoring call: 200 with the
// scores widened to double, or 500 when one of them is not a finite number.
std::pair<int, Json> scoreResponse(const std::vector<float>& scores);

// Serves "POST /v1/chat/completions" with `body`.
asio::awaitable<void> chatEndpoint(ConnectionPtr connection, std::string body);

// Serves "POST /v1/score" with `body`.
asio::awaitable<void> scoreEndpoint(ConnectionPtr connection, std::string body, Settings settings);

}  // namespace velto::http

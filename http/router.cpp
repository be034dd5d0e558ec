/*
 * Takes one request from its raw bytes to an endpoint. The read's callback runs route, which
 * closes the connection if there is no complete head, looks for the expected authorization line
 * and only then starts serve as a coroutine on the worker executor. There serve picks an endpoint
 * by the start of the request line and turns exceptions into a 500 reply.
 */
#include "http/router.h"

#include "http/endpoints.h"
#include "http/text.h"
#include "model/model.h"

namespace velto::http {

namespace {

Json errorBody(const char* text) { return Json{{"error", text}}; }

// All parameters are values because the coroutine outlives route; references would dangle after
// the first suspension.
asio::awaitable<void> serve(ConnectionPtr connection, std::string requestLine, std::string body,
                            Settings settings) {
  try {
    if (requestLine.starts_with("GET /health")) {
      bool loaded = co_await model::Server::model().loaded(asio::use_awaitable);
      if (loaded) {
        Server::reply(connection, 200, Json{{"status", "ok"}});
      } else {
        Server::reply(connection, 503, Json{{"status", "loading"}});
      }
    } else if (requestLine.starts_with("POST /v1/score")) {
      co_await scoreEndpoint(connection, std::move(body), std::move(settings));
    } else if (requestLine.starts_with("POST /v1/chat/completions")) {
      co_await chatEndpoint(connection, std::move(body));
    } else {
      Server::reply(connection, 404, errorBody("not found"));
    }
  } catch (const std::exception& error) {
    // Endpoints answer the model's errors themselves; this catches what the
    // front end itself could not do (for example running out of memory).
    Server::reply(connection, 500, Json{{"error", error.what()}});
  } catch (...) {
    Server::reply(connection, 500, errorBody("[http] the request failed with an error of unknown type"));
  }
}

void route(ConnectionPtr connection, std::optional<std::string> request, const Settings& settings,
           asio::any_io_executor executor) {
  if (!request) {
    Server::cancel(std::move(connection));
    return;
  }
  std::size_t split = request->find("\r\n\r\n");
  if (split == std::string::npos) {
    Server::cancel(std::move(connection));
    return;
  }
  std::string head = decodeUtf8Lossy(std::string_view(*request).substr(0, split));
  auto lines = splitLines(head);
  std::string expected = lowerCase("authorization: bearer " + settings.key());
  bool authorised = false;
  for (std::string_view line : lines) {
    // Every line is compared, each in constant time, so the time taken says
    // nothing about the key.
    if (sameBytesConstantTime(lowerCase(line), expected)) authorised = true;
  }
  if (!authorised) {
    Server::reply(std::move(connection), 401, errorBody("unauthorized"));
    return;
  }
  // A matching line was found, so lines is not empty and front() is valid. The copy is needed
  // because the views point into the local head.
  std::string requestLine(lines.front());
  // Drops the head and the four bytes of CR LF CR LF, leaving the body.
  request->erase(0, split + 4);
  // The detached token discards the outcome, so serve has to answer its own failures.
  asio::co_spawn(executor, serve(std::move(connection), std::move(requestLine), std::move(*request), settings),
                 asio::detached);
}

}  // namespace

namespace Server {

void handle(ConnectionPtr connection, const Settings& settings, asio::any_io_executor executor) {
  // Settings are captured by value, since the caller's reference may be gone when the read
  // completes.
  Server::read(connection, [connection, settings, executor](std::optional<std::string> request) mutable {
    route(std::move(connection), std::move(request), settings, std::move(executor));
  });
}

}  // namespace Server

}  // namespace velto::http

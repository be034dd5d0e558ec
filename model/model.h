#pragma once
// The model service: owns the one loaded model, answers whether it is loaded,
// and runs chat completions and scoring against it, one at a time.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "model/chat.h"
#include "runtime/container.h"
#include "runtime/model_thread.h"

namespace velto::model {

namespace detail {

// Wraps a completion handler so that it can travel as a copyable callback
// through the model thread; calling it posts the handler, with the values, to
// the handler's own executor.
template <class Handler, class... Values>
auto relay(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared](Values... values) {
    auto executor = asio::get_associated_executor(*shared);
    asio::post(executor, [shared, ... values = std::move(values)]() mutable {
      std::move (*shared)(std::move(values)...);
    });
  };
}

}  // namespace detail

// Set by the front end once the client of a request can no longer receive its
// reply. A request whose flag is set when its turn comes is dropped (it fails
// with ServerError::clientGone); one that has started runs to its end.
using Abandoned = std::shared_ptr<const std::atomic<bool>>;

class Model {
 public:
  // A service without a model, with its own serial executor and model thread.
  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Loads the model directory on the model thread and stores the container;
  // completes with the runtime's error, unchanged, when loading fails.
  template <class Token>
  auto load(std::filesystem::path directory, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr)>(
        [this](auto handler, std::filesystem::path directory) {
          loadOn(std::move(directory),
                 detail::relay<decltype(handler), std::exception_ptr>(std::move(handler)));
        },
        token, std::move(directory));
  }

  // Whether a model has been loaded; answered during a load or a generation.
  template <class Token>
  auto loaded(Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler) { loadedOn(detail::relay<decltype(handler), bool>(std::move(handler))); },
        token);
  }

  // Greedy chat completion of `chat` with at most `maxTokens` tokens; fails at
  // once with ServerError::notLoaded while no model is loaded.
  template <class Token>
  auto answer(Chat chat, std::int64_t maxTokens, bool thinking, Token&& token) {
    return answer(std::move(chat), maxTokens, thinking, Abandoned(), std::forward<Token>(token));
  }
  template <class Token>
  auto answer(Chat chat, std::int64_t maxTokens, bool thinking, Abandoned abandoned, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, std::string)>(
        [this](auto handler, Chat chat, std::int64_t maxTokens, bool thinking, Abandoned abandoned) {
          answerOn(std::move(chat), maxTokens, thinking, std::move(abandoned),
                   detail::relay<decltype(handler), std::exception_ptr, std::string>(std::move(handler)));
        },
        token, std::move(chat), maxTokens, thinking, std::move(abandoned));
  }

  // One yes/no probability per chat, through the adapter directory when one
  // is given; fails at once with ServerError::notLoaded while nothing is loaded.
  template <class Token>
  auto score(std::vector<Chat> chats, std::optional<std::filesystem::path> adapter, Token&& token) {
    return score(std::move(chats), std::move(adapter), Abandoned(), std::forward<Token>(token));
  }
  template <class Token>
  auto score(std::vector<Chat> chats, std::optional<std::filesystem::path> adapter, Abandoned abandoned,
             Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, std::vector<float>)>(
        [this](auto handler, std::vector<Chat> chats, std::optional<std::filesystem::path> adapter,
               Abandoned abandoned) {
          scoreOn(std::move(chats), std::move(adapter), std::move(abandoned),
                  detail::relay<decltype(handler), std::exception_ptr, std::vector<float>>(std::move(handler)));
        },
        token, std::move(chats), std::move(adapter), std::move(abandoned));
  }

 private:
  void loadOn(std::filesystem::path directory, std::function<void(std::exception_ptr)> done);
  void loadedOn(std::function<void(bool)> done);
  void answerOn(Chat chat, std::int64_t maxTokens, bool thinking, Abandoned abandoned,
                std::function<void(std::exception_ptr, std::string)> done);
  void scoreOn(std::vector<Chat> chats, std::optional<std::filesystem::path> adapter, Abandoned abandoned,
               std::function<void(std::exception_ptr, std::vector<float>)> done);

  // The service's serial executor: one thread runs it, so `container_` is
  // touched by one piece of code at a time and needs no lock.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread executorThread_;
  // The one thread on which all model work (and every MLX call) runs.
  runtime::ModelThread modelThread_;
  std::shared_ptr<runtime::ModelContainer> container_;
};

namespace Server {

// The process-wide model service, created without a model on first use.
Model& model();

}  // namespace Server

}  // namespace velto::model

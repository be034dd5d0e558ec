/*
 * Runs requests through two threads: a serial executor that owns the container pointer, and the
 * model thread that does the heavy work. Each request is posted to the executor first, which
 * answers at once or hands a job on, so a loaded query need not wait for a generation. Results and
 * errors both leave through the done callbacks, on whichever thread finished.
 */
#include "model/model.h"

#include "model/answer.h"
#include "model/scoring.h"
#include "model/server_error.h"
#include "model/tokenizer_bridge.h"

namespace velto::model {

namespace {

// An empty pointer means no flag was given. Relaxed order suffices because the flag guards no
// other data.
bool gone(const Abandoned& abandoned) { return abandoned && abandoned->load(std::memory_order_relaxed); }

}  // namespace

Model::Model()
    : work_(asio::make_work_guard(context_)), executorThread_([this] { context_.run(); }) {}

Model::~Model() {
  // Without stop(), run() would first work through the queued handlers. The join must precede
  // destruction of the members that handlers use.
  work_.reset();
  context_.stop();
  executorThread_.join();
}

void Model::loadOn(std::filesystem::path directory, std::function<void(std::exception_ptr)> done) {
  asio::post(context_, [this, directory = std::move(directory), done = std::move(done)]() mutable {
    // The load itself runs on the model thread; the service stays free
    // meanwhile and only stores the result.
    modelThread_.post([this, directory = std::move(directory), done = std::move(done)] {
      try {
        TransformersLoader loader;
        auto container = runtime::loadModelContainer(directory, loader, modelThread_);
        asio::post(context_, [this, container = std::move(container), done] {
          // Stored before done is called, so a caller told of success finds the model loaded. A
          // failed load leaves any earlier container in place.
          container_ = container;
          done(nullptr);
        });
      } catch (...) {
        done(std::current_exception());
      }
    });
  });
}

void Model::loadedOn(std::function<void(bool)> done) {
  asio::post(context_, [this, done = std::move(done)] { done(container_ != nullptr); });
}

void Model::answerOn(Chat chat, std::int64_t maxTokens, bool thinking, Abandoned abandoned,
                     std::function<void(std::exception_ptr, std::string)> done) {
  asio::post(context_, [this, chat = std::move(chat), maxTokens, thinking, abandoned = std::move(abandoned),
                        done = std::move(done)]() mutable {
    if (!container_) {
      done(std::make_exception_ptr(ServerError::notLoaded()), std::string());
      return;
    }
    container_->perform([chat = std::move(chat), maxTokens, thinking, abandoned = std::move(abandoned),
                         done](runtime::ModelContext& context) {
      // Read when the job's turn comes, not when it is queued, so a client that left while waiting
      // costs no generation.
      if (gone(abandoned)) {
        done(std::make_exception_ptr(ServerError::clientGone()), std::string());
        return;
      }
      std::string text;
      std::exception_ptr error;
      try {
        text = answerChat(context, chat, maxTokens, thinking);
      } catch (...) {
        error = std::current_exception();
      }
      // Kept outside the try block: an exception from done itself would otherwise be caught and
      // done called twice.
      done(error, std::move(text));
    });
  });
}

void Model::scoreOn(std::vector<Chat> chats, std::optional<std::filesystem::path> adapter, Abandoned abandoned,
                    std::function<void(std::exception_ptr, std::vector<float>)> done) {
  asio::post(context_, [this, chats = std::move(chats), adapter = std::move(adapter),
                        abandoned = std::move(abandoned), done = std::move(done)]() mutable {
    if (!container_) {
      done(std::make_exception_ptr(ServerError::notLoaded()), {});
      return;
    }
    container_->perform([chats = std::move(chats), adapter = std::move(adapter), abandoned = std::move(abandoned),
                         done](runtime::ModelContext& context) {
      if (gone(abandoned)) {
        done(std::make_exception_ptr(ServerError::clientGone()), {});
        return;
      }
      std::vector<float> scores;
      std::exception_ptr error;
      try {
        // A model whose packs() is false still gets one pass per chat.
        scores = scoreChats(context, chats, adapter, ScoringPasses::packed);
      } catch (...) {
        error = std::current_exception();
      }
      done(error, std::move(scores));
    });
  });
}

namespace Server {

Model& model() {
  // Never destroyed: the service and its threads live until the process ends.
  static Model* instance = new Model();
  return *instance;
}

}  // namespace Server

}  // namespace velto::model

// The model service as the front end sees it before any model is loaded.
#include <gtest/gtest.h>

#include <future>

#include "model/model.h"
#include "model/server_error.h"

namespace velto::model {
namespace {

// An exception_ptr can be read only by rethrowing it. A null pointer, meaning success, gives the
// empty text.
std::string errorText(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ModelService, WithoutAModelRefusesAtOnceAndAFailedLoadChangesNothing) {
  Model service;
  auto loaded = [&] {
    // The promise lives on this stack and is captured by reference; that holds because get()
    // blocks until the callback has run. A callback that never came would hang the test here.
    std::promise<bool> p;
    service.loaded([&](bool value) { p.set_value(value); });
    return p.get_future().get();
  };
  auto answer = [&] {
    std::promise<std::exception_ptr> p;
    service.answer({{{"role", "user"}, {"content", "hi"}}}, 5, false,
                   [&](std::exception_ptr e, std::string) { p.set_value(e); });
    return errorText(p.get_future().get());
  };
  auto score = [&] {
    std::promise<std::exception_ptr> p;
    service.score({}, std::nullopt, [&](std::exception_ptr e, std::vector<float>) { p.set_value(e); });
    return errorText(p.get_future().get());
  };
  EXPECT_FALSE(loaded());
  EXPECT_EQ(answer(), "notLoaded");
  // Even an empty list of chats is refused, not answered with an empty result.
  EXPECT_EQ(score(), "notLoaded");

  std::promise<std::exception_ptr> done;
  service.load("/nonexistent/velto-model", [&](std::exception_ptr e) { done.set_value(e); });
  EXPECT_NE(errorText(done.get_future().get()), "");
  EXPECT_FALSE(loaded());
  EXPECT_EQ(answer(), "notLoaded");
}

TEST(ModelService, IsOneInstancePerProcess) {
  Model* seen[8];
  std::vector<std::thread> threads;
  // The threads race for the first call. Each writes its own slot, and the joins come before the
  // slots are read.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Server::model(); });
  for (auto& t : threads) t.join();
  for (Model* m : seen) EXPECT_EQ(m, seen[0]);
}

}  // namespace
}  // namespace velto::model

/*
 * Checks that jobs posted to a ModelThread can compute with MLX and run in posting order.
 */
#include <gtest/gtest.h>

#include <future>

#include <mlx/mlx.h>

#include "runtime/model_thread.h"

namespace mx = mlx::core;

// The array framework links and computes: a small product and a reduction.
TEST(Mlx, ComputesOnTheModelThread) {
  velto::runtime::ModelThread thread;
  std::promise<float> result;
  thread.post([&] {
    auto a = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
    auto b = mx::matmul(a, mx::transpose(a));  // [[5, 11], [11, 25]]
    result.set_value(mx::sum(b).item<float>());
  });
  // get() blocks until the job has set its value; 5 + 11 + 11 + 25 = 52.
  EXPECT_FLOAT_EQ(result.get_future().get(), 52.0f);
}

TEST(ModelThread, RunsJobsInOrder) {
  std::vector<int> seen;
  {
    // The inner scope ends the thread before seen is read, so its destructor has to finish the
    // queued jobs.
    velto::runtime::ModelThread thread;
    for (int i = 0; i < 100; ++i) thread.post([&seen, i] { seen.push_back(i); });
  }
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

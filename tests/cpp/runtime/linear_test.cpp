// Linear products split over CPU streams give exactly the whole product.

#include <gtest/gtest.h>

#include "runtime/linear.h"
#include "runtime_fixtures.h"

namespace velto::runtime::testing {
namespace {

// The seeded keys give the same inputs on each run, and every comparison uses array_equal, which
// has no tolerance, so one element rounded differently fails.
TEST(LinearProduct, SplitProductsEqualTheWholeProduct) {
  ModelThread thread;
  onThread(thread, [] {
    for (auto dtype : {mx::float32, mx::bfloat16}) {
      for (int rows : {1, 64}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        auto x = mx::astype(mx::random::normal({1, rows, 256}, mx::float32, 0, 1,
                                               mx::random::key(1)), dtype);
        auto w = mx::astype(mx::random::normal({1000, 256}, mx::float32, 0, 0.1f,
                                               mx::random::key(2)), dtype);
        auto b = mx::astype(mx::random::normal({1000}, mx::float32, 0, 1, mx::random::key(3)),
                            dtype);
        // Weights are stored as outputs by inputs, so the transpose turns {1, rows, 256} into {1,
        // rows, 1000}.
        auto plain = mx::matmul(x, mx::transpose(w));
        EXPECT_TRUE(mx::array_equal(linearProduct(x, w, std::nullopt), plain).item<bool>());
        // With a bias the reference is addmm, which multiplies and adds in one operation.
        EXPECT_TRUE(mx::array_equal(linearProduct(x, w, b),
                                    mx::addmm(b, x, mx::transpose(w))).item<bool>());
        auto q = mx::quantize(w, 64, 4);
        // quantized_matmul takes no bias, so the reference adds it afterwards; q holds the packed
        // weight, scales and biases.
        auto whole = mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, 4);
        auto split = quantizedLinearProduct(x, q[0], q[1], q[2], b, 64, 4, "affine");
        EXPECT_TRUE(mx::array_equal(split, mx::add(whole, b)).item<bool>());
      }
    }
  });
}

}  // namespace
}  // namespace velto::runtime::testing

#pragma once
// Support for the CPU kernel tests: random arrays, bit-exact comparison, a
// model thread to run MLX on, and the instruction-set variants this processor
// can run.

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/cpu/isa.h"
#include "runtime/cpu/threads.h"
#include "runtime/model_thread.h"

namespace velto::runtime::cpu::testing {

namespace mx = mlx::core;

inline mx::array randomArray(const mx::Shape& shape, mx::Dtype dtype, int seed,
                             float scale = 1.0f) {
  return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed)),
                    dtype);
}

// True when a and b hold the same bits (shape and type included).
inline bool sameBits(const mx::array& a, const mx::array& b) {
  if (a.shape() != b.shape() || a.dtype() != b.dtype()) return false;
  auto ca = mx::contiguous(a);
  auto cb = mx::contiguous(b);
  mx::eval(ca, cb);
  return std::memcmp(ca.data<char>(), cb.data<char>(), ca.nbytes()) == 0;
}

inline std::vector<Isa> supportedIsas() {
  std::vector<Isa> out;
  for (Isa isa : kAllIsas)
    if (isaSupported(isa)) out.push_back(isa);
  return out;
}

// Runs `work` on a model thread (MLX streams belong to the thread that made them).
template <typename F>
void onModelThread(F work) {
  static ModelThread thread;
  std::promise<void> done;
  thread.post([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

inline std::string dtypeName(mx::Dtype d) {
  if (d == mx::float32) return "float32";
  if (d == mx::bfloat16) return "bfloat16";
  if (d == mx::float16) return "float16";
  return "other";
}

// Half the spacing of the type's numbers near 1: the rounding of one result.
inline double roundingOf(mx::Dtype d) {
  if (d == mx::bfloat16) return 1.0 / 256;
  if (d == mx::float16) return 1.0 / 2048;
  return 1.0 / (1 << 23);
}

}  // namespace velto::runtime::cpu::testing

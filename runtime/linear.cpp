#include "runtime/linear.h"

#include <algorithm>
#include <thread>

namespace velto::runtime {

namespace {

// MLX runs each CPU stream's work on a thread of its own, and its bfloat16 and
// quantized CPU kernels use one thread. Large products are therefore split by
// output rows over a few CPU streams and joined again: every output element is
// still the same dot product, computed by the same kernel, so the result is
// unchanged; only the rows run in parallel.
constexpr double kSplitWork = 1 << 21;  // multiply-adds worth a split
constexpr int kRowsPerPart = 128;       // fewest output rows per part

int workerCount() {
  static const int count =
      std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
  return count;
}

// Streams are bound to the thread that made them, so each thread that runs
// products gets its own set.
const std::vector<mx::Stream>& workerStreams() {
  thread_local const std::vector<mx::Stream> streams = [] {
    std::vector<mx::Stream> made;
    for (int i = 0; i < workerCount(); ++i) made.push_back(mx::new_stream(mx::Device::cpu));
    return made;
  }();
  return streams;
}

// How many parts a product of `rows` output rows over x (inner size `inner`)
// is split into; 1 keeps it whole.
int partsFor(const mx::array& x, int rows, int inner) {
  if (mx::default_device() != mx::Device::cpu || workerCount() < 2) return 1;
  double work = static_cast<double>(x.size()) * rows;
  (void)inner;
  if (work < kSplitWork) return 1;
  return std::clamp(rows / kRowsPerPart, 1, workerCount());
}

// Runs `product(start, end, stream)` for consecutive row ranges and joins the
// pieces along the last axis.
template <typename Product>
mx::array splitRows(int rows, int parts, Product product) {
  const auto& streams = workerStreams();
  int step = (rows + parts - 1) / parts;
  std::vector<mx::array> pieces;
  for (int i = 0, start = 0; start < rows; ++i, start += step)
    pieces.push_back(product(start, std::min(start + step, rows), streams[i]));
  return mx::concatenate(pieces, -1);
}

mx::array rowSlice(const mx::array& a, int start, int end, mx::Stream stream) {
  auto from = mx::Shape(a.ndim(), 0);
  auto to = a.shape();
  from[0] = start;
  to[0] = end;
  return mx::slice(a, from, to, stream);
}

}  // namespace

mx::array linearProduct(const mx::array& x, const mx::array& weight,
                        const std::optional<mx::array>& bias) {
  const int rows = weight.shape(0);
  const int parts = partsFor(x, rows, weight.shape(1));
  if (parts <= 1) {
    if (bias) return mx::addmm(*bias, x, mx::transpose(weight));
    return mx::matmul(x, mx::transpose(weight));
  }
  return splitRows(rows, parts, [&](int start, int end, mx::Stream s) {
    auto w = mx::transpose(rowSlice(weight, start, end, s), s);
    if (bias) return mx::addmm(rowSlice(*bias, start, end, s), x, w, 1.0f, 1.0f, s);
    return mx::matmul(x, w, s);
  });
}

mx::array quantizedLinearProduct(const mx::array& x, const mx::array& weight,
                                 const mx::array& scales,
                                 const std::optional<mx::array>& biases,
                                 const std::optional<mx::array>& bias,
                                 int groupSize, int bits,
                                 const std::string& mode) {
  const int rows = weight.shape(0);
  const int parts = partsFor(x, rows, x.shape(-1));
  mx::array y = parts <= 1
      ? mx::quantized_matmul(x, weight, scales, biases, /*transpose=*/true, groupSize,
                             bits, mode)
      : splitRows(rows, parts, [&](int start, int end, mx::Stream s) {
          std::optional<mx::array> b;
          if (biases) b = rowSlice(*biases, start, end, s);
          return mx::quantized_matmul(x, rowSlice(weight, start, end, s),
                                      rowSlice(scales, start, end, s), b, true, groupSize,
                                      bits, mode, s);
        });
  if (bias) y = mx::add(y, *bias);
  return y;
}

}  // namespace velto::runtime

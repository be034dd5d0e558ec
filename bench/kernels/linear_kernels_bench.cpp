// Throughput of the CPU linear kernels on the Qwen3-0.6B projection shapes, at
// several row counts: our kernels and, when the build found it, oneDNN's
// matmul on the same buffers. Prints one JSON object per (kernel, shape, rows).
// Weights sit in huge pages where the system has them, as a loaded model's do
// (PAGES "4k" keeps them in ordinary pages).
//   build/velto-kernel-bench [REPEATS [SHAPE [ROWS [PAGES]]]]
// SHAPE "step" measures one decoding step instead: one row through every
// projection of the 28 layers and the output head, each weight read from
// memory as in a loaded model (all of them side by side in one huge-page
// arena, far beyond the caches), beside a plain read of the same bytes by the
// team; GB/s count packed weights, scales and biases. A second line gives the
// fastest step's milliseconds and GB/s per kind of projection (28 layers'
// worth each), where small products and large ones part ways.
//   build/velto-kernel-bench [REPEATS step [FORMAT]]   FORMAT: bf16, q4, q8 (all)

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cpu/huge_pages.h"
#include "runtime/cpu/products.h"
#include "runtime/cpu/threads.h"

#if defined(VELTO_BENCH_ONEDNN)
#include <dnnl.hpp>
#endif

namespace cpu = velto::runtime::cpu;

namespace {

struct Shape {
  const char* name;
  std::int64_t outputs, inner;
};

const Shape kShapes[] = {{"q_proj", 2048, 1024}, {"kv_proj", 1024, 1024},
                         {"o_proj", 1024, 2048}, {"gate_up", 3072, 1024},
                         {"down", 1024, 3072},   {"lm_head", 151936, 1024}};
const std::int64_t kRows[] = {1, 16, 256, 512, 2048};

// A buffer in huge pages (when `huge` and the system offers them).
template <class T>
struct Buffer {
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  Buffer(std::size_t n, bool huge) : count(n) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    memory.reset(static_cast<T*>(std::aligned_alloc(kHuge, bytes)));
    if (!memory) throw std::bad_alloc();
    if (huge) cpu::adviseHugePages(memory.get(), bytes);
  }
  T* data() { return memory.get(); }
  T* begin() { return memory.get(); }
  T* end() { return memory.get() + count; }
  std::unique_ptr<T, Free> memory;
  std::size_t count;
};

bool gHugePages = true;

Buffer<std::uint16_t> randomBf16(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 0.5f);
  Buffer<std::uint16_t> out(n, gHugePages);
  for (auto& v : out) {
    float f = dist(gen);
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    v = static_cast<std::uint16_t>(u >> 16);
  }
  return out;
}

template <class F>
double bestSeconds(int repeats, F&& f) {
  f();  // warm-up (oneDNN makes its primitive here)
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

void report(const char* kernel, const Shape& shape, std::int64_t rows, double seconds) {
  const double flops = 2.0 * rows * shape.outputs * shape.inner;
  const double bits = std::strcmp(kernel, "ours_q4") == 0 ? 4.5 : std::strcmp(kernel, "ours_q8") == 0 ? 8.5 : 16;
  const double bytes = bits / 8 * shape.outputs * shape.inner;
  std::printf(
      "{\"kernel\":\"%s\",\"shape\":\"%s\",\"rows\":%lld,\"threads\":%d,\"ms\":%.4f,"
      "\"gflops\":%.1f,\"weight_gbps\":%.1f}\n",
      kernel, shape.name, static_cast<long long>(rows), cpu::threadCount(), seconds * 1e3,
      flops / seconds * 1e-9, bytes / seconds * 1e-9);
  std::fflush(stdout);
}

// A decoding step of the qwen3-0.6b shape: per layer q, k, v, o, gate, up and
// down, then the output head; `bits` 16 for bfloat16 weights, else affine
// groups of 64 with bfloat16 scales and biases.
void decodingStep(int repeats, int bits) {
  struct Matrix {
    std::int64_t outputs, inner;
    std::size_t weight, scales, biases;  // byte offsets in the arena
    int kind;                            // index in kKinds
  };
  static constexpr const char* kKinds[] = {"q", "k", "v", "o", "gate", "up", "down", "lm_head"};
  constexpr int kKindCount = 8;
  const std::pair<std::int64_t, std::int64_t> layer[] = {{2048, 1024}, {1024, 1024}, {1024, 1024}, {1024, 2048},
                                                         {3072, 1024}, {3072, 1024}, {1024, 3072}};
  std::vector<Matrix> matrices;
  std::size_t bytes = 0;
  const auto take = [&](std::size_t n) {
    const std::size_t at = bytes;
    bytes += (n + 63) / 64 * 64;
    return at;
  };
  const auto add = [&](std::int64_t outputs, std::int64_t inner, int kind) {
    Matrix m{outputs, inner, 0, 0, 0, kind};
    m.weight = take(static_cast<std::size_t>(outputs * inner * bits / 8));
    if (bits != 16) {
      m.scales = take(static_cast<std::size_t>(outputs * inner / 64 * 2));
      m.biases = take(static_cast<std::size_t>(outputs * inner / 64 * 2));
    }
    matrices.push_back(m);
  };
  for (int l = 0; l < 28; ++l)
    for (int kind = 0; kind < 7; ++kind) add(layer[kind].first, layer[kind].second, kind);
  add(151936, 1024, 7);
  Buffer<std::uint16_t> arena(bytes / 2, gHugePages);
  {
    // Random bits; scales and biases as small normal bfloat16 values.
    std::mt19937 gen(7);
    for (auto& v : arena) v = static_cast<std::uint16_t>(gen());
    std::normal_distribution<float> dist(0.0f, 0.01f);
    const auto fill = [&](std::size_t at, std::size_t n) {
      auto* p = arena.data() + at / 2;
      for (std::size_t i = 0; i < n; ++i) {
        const float f = dist(gen);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        p[i] = static_cast<std::uint16_t>(u >> 16);
      }
    };
    for (const auto& m : matrices)
      if (bits == 16) fill(m.weight, static_cast<std::size_t>(m.outputs * m.inner));
      else {
        fill(m.scales, static_cast<std::size_t>(m.outputs * m.inner / 64));
        fill(m.biases, static_cast<std::size_t>(m.outputs * m.inner / 64));
      }
  }
  auto x = randomBf16(3072, 2);
  std::vector<std::uint16_t> out(151936);
  const auto* base = reinterpret_cast<const std::byte*>(arena.data());
  // Seconds per kind of projection in the last step.
  double kindSeconds[kKindCount] = {};
  const auto step = [&] {
    std::fill(std::begin(kindSeconds), std::end(kindSeconds), 0.0);
    auto last = std::chrono::steady_clock::now();
    const auto lap = [&](int kind) {
      const auto now = std::chrono::steady_clock::now();
      kindSeconds[kind] += std::chrono::duration<double>(now - last).count();
      last = now;
    };
    for (const auto& m : matrices) {
      if (bits == 16) {
        cpu::DenseProblem p{};
        p.x = x.data();
        p.xType = cpu::ElementType::bf16;
        p.xStride = m.inner;
        p.w = base + m.weight;
        p.wType = cpu::ElementType::bf16;
        p.wStride = m.inner;
        p.out = out.data();
        p.outType = cpu::ElementType::bf16;
        p.outStride = m.outputs;
        p.rows = 1;
        p.cols = m.outputs;
        p.inner = m.inner;
        cpu::runDense(p);
        lap(m.kind);
        continue;
      }
      cpu::QuantizedProblem q{};
      q.x = x.data();
      q.xType = cpu::ElementType::bf16;
      q.xStride = m.inner;
      q.w = reinterpret_cast<const std::uint32_t*>(base + m.weight);
      q.wStride = m.inner * bits / 32;
      q.scales = base + m.scales;
      q.biases = base + m.biases;
      q.scaleType = cpu::ElementType::bf16;
      q.scaleStride = m.inner / 64;
      q.out = out.data();
      q.outType = cpu::ElementType::bf16;
      q.outStride = m.outputs;
      q.rows = 1;
      q.cols = m.outputs;
      q.inner = m.inner;
      q.groupSize = 64;
      q.bits = bits;
      cpu::runQuantized(q);
      lap(m.kind);
    }
  };
  // The plain read: the arena in 64 KiB pieces over the team.
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::uint64_t> sinks(static_cast<std::size_t>(cpu::threadCount()) * 8 + 8);
  const auto read = [&] {
    const auto* words = reinterpret_cast<const std::uint64_t*>(base);
    cpu::parallelFor(static_cast<std::int64_t>((bytes + kPiece - 1) / kPiece), [&](std::int64_t piece) {
      const std::size_t begin = static_cast<std::size_t>(piece) * kPiece / 8;
      const std::size_t end = std::min(bytes, static_cast<std::size_t>(piece + 1) * kPiece) / 8;
      std::uint64_t a = 0, b = 0, c = 0, d = 0;
      for (std::size_t i = begin; i + 4 <= end; i += 4) {
        a ^= words[i];
        b ^= words[i + 1];
        c ^= words[i + 2];
        d ^= words[i + 3];
      }
      sinks[static_cast<std::size_t>(piece) % sinks.size()] ^= a ^ b ^ c ^ d;
    });
  };
  const char* name = bits == 16 ? "bf16" : bits == 4 ? "q4" : "q8";
  // Alternating, so that both see the same moments of a shared machine.
  const auto seconds = [](auto& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  step();
  read();
  // Bytes per kind (weights, scales and biases of all its layers).
  double kindBytes[kKindCount] = {};
  for (const auto& m : matrices)
    kindBytes[m.kind] += static_cast<double>(m.outputs * m.inner) * (bits == 16 ? 2.0 : bits / 8.0 + 4.0 / 64);
  for (int round = 0; round < 2; ++round) {
    double stepSeconds = 1e30, readSeconds = 1e30;
    double bestKinds[kKindCount];
    for (int i = 0; i < repeats; ++i) {
      const double s = seconds(step);
      if (s < stepSeconds) {
        stepSeconds = s;
        std::copy(std::begin(kindSeconds), std::end(kindSeconds), bestKinds);
      }
      readSeconds = std::min(readSeconds, seconds(read));
    }
    std::printf(
        "{\"kernel\":\"step_%s\",\"threads\":%d,\"mb\":%.1f,\"step_ms\":%.2f,\"step_gbps\":%.2f,"
        "\"read_ms\":%.2f,\"read_gbps\":%.2f,\"ratio\":%.3f}\n",
        name, cpu::threadCount(), static_cast<double>(bytes) * 1e-6, stepSeconds * 1e3,
        static_cast<double>(bytes) / stepSeconds * 1e-9, readSeconds * 1e3,
        static_cast<double>(bytes) / readSeconds * 1e-9, readSeconds / stepSeconds);
    // The fastest step's time per kind of projection, and its GB/s.
    std::printf("{\"kernel\":\"step_%s_parts\",\"threads\":%d", name, cpu::threadCount());
    for (int kind = 0; kind < kKindCount; ++kind)
      std::printf(",\"%s\":[%.2f,%.2f]", kKinds[kind], bestKinds[kind] * 1e3, kindBytes[kind] / bestKinds[kind] * 1e-9);
    std::printf("}\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  if (repeats < 1) {
    std::fprintf(stderr,
                 "usage: velto-kernel-bench [REPEATS [SHAPE [ROWS [4k]]]]\n"
                 "       velto-kernel-bench REPEATS step [bf16|q4|q8]\n");
    return 2;
  }
  const std::string onlyShape = argc > 2 ? argv[2] : "";
  if (onlyShape == "step") {
    const std::string format = argc > 3 ? argv[3] : "";
    for (auto [bits, fname] : {std::pair{16, "bf16"}, {4, "q4"}, {8, "q8"}})
      if (format.empty() || format == fname) decodingStep(repeats, bits);
    return 0;
  }
  const std::int64_t onlyRows = argc > 3 ? std::atoll(argv[3]) : 0;
  gHugePages = !(argc > 4 && std::string(argv[4]) == "4k");
  for (const auto& shape : kShapes) {
    if (!onlyShape.empty() && onlyShape != shape.name) continue;
    auto w = randomBf16(static_cast<std::size_t>(shape.outputs * shape.inner), 1);
    for (std::int64_t rows : kRows) {
      if (shape.outputs > 100000 && rows > 512) continue;
      if (onlyRows && rows != onlyRows) continue;
      auto x = randomBf16(static_cast<std::size_t>(rows * shape.inner), 2);
      std::vector<std::uint16_t> out(static_cast<std::size_t>(rows * shape.outputs));
      cpu::DenseProblem p{};
      p.x = x.data();
      p.xType = cpu::ElementType::bf16;
      p.xStride = shape.inner;
      p.w = w.data();
      p.wType = cpu::ElementType::bf16;
      p.wStride = shape.inner;
      p.out = out.data();
      p.outType = cpu::ElementType::bf16;
      p.outStride = shape.outputs;
      p.rows = rows;
      p.cols = shape.outputs;
      p.inner = shape.inner;
      report("ours", shape, rows, bestSeconds(repeats, [&] { cpu::runDense(p); }));
      for (int bits : {4, 8}) {
        // Affine quantized weight, groups of 64, bfloat16 scales and biases.
        Buffer<std::uint32_t> packed(static_cast<std::size_t>(shape.outputs * shape.inner * bits / 32), gHugePages);
        std::mt19937 gen(3);
        for (auto& word : packed) word = gen();
        const std::int64_t groups = shape.inner / 64;
        auto scales = randomBf16(static_cast<std::size_t>(shape.outputs * groups), 4);
        auto biases = randomBf16(static_cast<std::size_t>(shape.outputs * groups), 5);
        cpu::QuantizedProblem q{};
        q.x = x.data();
        q.xType = cpu::ElementType::bf16;
        q.xStride = shape.inner;
        q.w = packed.data();
        q.wStride = shape.inner * bits / 32;
        q.scales = scales.data();
        q.biases = biases.data();
        q.scaleType = cpu::ElementType::bf16;
        q.scaleStride = groups;
        q.out = out.data();
        q.outType = cpu::ElementType::bf16;
        q.outStride = shape.outputs;
        q.rows = rows;
        q.cols = shape.outputs;
        q.inner = shape.inner;
        q.groupSize = 64;
        q.bits = bits;
        const double seconds = bestSeconds(repeats, [&] { cpu::runQuantized(q); });
        report(bits == 4 ? "ours_q4" : "ours_q8", shape, rows, seconds);
      }
#if defined(VELTO_BENCH_ONEDNN)
      {
        using namespace dnnl;
        static engine eng(engine::kind::cpu, 0);
        static stream strm(eng);
        memory::desc xd({rows, shape.inner}, memory::data_type::bf16, memory::format_tag::ab);
        memory::desc wd({shape.inner, shape.outputs}, memory::data_type::bf16, memory::format_tag::ba);
        memory::desc od({rows, shape.outputs}, memory::data_type::bf16, memory::format_tag::ab);
        double made = bestSeconds(1, [&] { matmul(matmul::primitive_desc(matmul::desc(xd, wd, od), eng)); });
        matmul mm(matmul::primitive_desc(matmul::desc(xd, wd, od), eng));
        memory xm(xd, eng, x.data()), wm(wd, eng, w.data()), om(od, eng, out.data());
        report("onednn", shape, rows, bestSeconds(repeats, [&] {
                 mm.execute(strm, {{DNNL_ARG_SRC, xm}, {DNNL_ARG_WEIGHTS, wm}, {DNNL_ARG_DST, om}});
                 strm.wait();
               }));
        std::printf("{\"kernel\":\"onednn_make\",\"shape\":\"%s\",\"rows\":%lld,\"ms\":%.3f}\n",
                    shape.name, static_cast<long long>(rows), made * 1e3);
      }
#endif
    }
  }
}

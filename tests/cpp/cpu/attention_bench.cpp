// Throughput of the CPU attention kernel on the Qwen3-0.6B attention shape
// (16 query heads, 8 kv heads, dimension 128): causal prefill, scoring and
// decode against a cache-like key layout. Not a test (nothing is asserted);
// run with (taskset pins the team: 2 CPUs here)
//   taskset -c 0,1 build/test_cpu --gtest_also_run_disabled_tests
//     --gtest_filter='*DISABLED_AttentionThroughput*'
// GFLOP/s count 4·D flops per visible query-key pair (scores and values).
// Decode passes run over 28 layers' caches in turn, as a decoding step does, so
// that the keys and values come from memory rather than the cache; their time
// is per layer.
// VELTO_BENCH_PASS=decode (or prefill, scoring) runs only those passes, e.g.
// under perf record.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/attention.h"
#include "runtime/cpu/threads.h"

namespace velto::runtime::cpu::testing {
namespace {

struct Pass {
  const char* name;
  std::int64_t queries, keys;
};

std::vector<std::uint16_t> randomBits(std::size_t n, ElementType type, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<std::uint16_t> out(n * (type == ElementType::f32 ? 2 : 1));
  for (std::size_t i = 0; i < n; ++i) {
    float f = dist(gen);
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    if (type == ElementType::f32) std::memcpy(&out[2 * i], &f, 4);
    else out[i] = static_cast<std::uint16_t>(u >> 16);  // bfloat16 (f16 is not benchmarked)
  }
  return out;
}

TEST(CpuAttentionBench, DISABLED_AttentionThroughput) {
  const std::int64_t qHeads = 16, kvHeads = 8, dim = 128;
  // "prefill" 512 x 2048 is the last chunk of a 2049-token prompt's prefill.
  const Pass passes[] = {{"prefill", 512, 512},   {"prefill", 2048, 2048},
                         {"prefill", 512, 2048},  {"scoring", 256, 256},
                         {"decode", 1, 512},      {"decode", 1, 2300}};
  for (ElementType type : {ElementType::bf16, ElementType::f32}) {
    for (const auto& pass : passes) {
      const char* only = std::getenv("VELTO_BENCH_PASS");
      if (only && *only && std::strcmp(only, pass.name) != 0) continue;
      const std::int64_t capacity = (pass.keys + 255) / 256 * 256;  // as the cache grows
      const std::int64_t layers = pass.queries == 1 ? 28 : 1;
      const std::size_t layerElements = kvHeads * capacity * dim;
      auto q = randomBits(pass.queries * qHeads * dim, type, 1);
      auto k = randomBits(layerElements, type, 2);
      auto v = randomBits(layerElements, type, 3);
      const std::size_t layerWords = k.size();  // 16-bit words per layer
      k.resize(layerWords * layers);
      v.resize(layerWords * layers);
      for (std::int64_t l = 1; l < layers; ++l) {
        std::memcpy(k.data() + l * layerWords, k.data(), layerWords * 2);
        std::memcpy(v.data() + l * layerWords, v.data(), layerWords * 2);
      }
      std::vector<float> out(pass.queries * qHeads * dim);
      AttentionProblem p{};
      p.q = q.data();
      p.k = k.data();
      p.v = v.data();
      p.out = out.data();
      p.type = type;
      p.batch = 1;
      p.qHeads = qHeads;
      p.kvHeads = kvHeads;
      p.queries = pass.queries;
      p.keys = pass.keys;
      p.qkDim = p.vDim = dim;
      const std::int64_t qs[4] = {pass.queries * qHeads * dim, dim, qHeads * dim, 1};
      const std::int64_t ks[4] = {kvHeads * capacity * dim, capacity * dim, dim, 1};
      const std::int64_t os[4] = {qHeads * pass.queries * dim, pass.queries * dim, dim, 1};
      std::memcpy(p.qStride, qs, sizeof qs);
      std::memcpy(p.kStride, ks, sizeof ks);
      std::memcpy(p.vStride, ks, sizeof ks);
      std::memcpy(p.outStride, os, sizeof os);
      p.scale = 0.088f;
      // Visible pairs of a causal pass aligned to the last key.
      const double pairs = double(pass.queries) * (pass.keys - pass.queries) +
                           double(pass.queries) * (pass.queries + 1) / 2;
      const double flops = 4.0 * dim * pairs * qHeads;
      auto round = [&] {
        for (std::int64_t l = 0; l < layers; ++l) {
          p.k = k.data() + l * layerWords;
          p.v = v.data() + l * layerWords;
          runAttention(p);
        }
      };
      round();  // warm-up
      double best = 1e30;
      const int repeats = pass.queries == 1 ? 20 : 10;
      for (int r = 0; r < repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        round();
        best = std::min(best, std::chrono::duration<double>(
                                  std::chrono::steady_clock::now() - t0).count() / layers);
      }
      std::printf(
          "{\"pass\":\"%s\",\"type\":\"%s\",\"queries\":%lld,\"keys\":%lld,\"threads\":%d,"
          "\"isa\":\"%s\",\"ms\":%.4f,\"gflops\":%.1f,\"kv_gbps\":%.1f}\n",
          pass.name, type == ElementType::f32 ? "f32" : "bf16", (long long)pass.queries,
          (long long)pass.keys, threadCount(), isaName(activeIsa()), best * 1e3,
          flops / best * 1e-9,
          2.0 * kvHeads * pass.keys * dim * (type == ElementType::f32 ? 4 : 2) / best * 1e-9);
      std::fflush(stdout);
    }
  }
}

}  // namespace
}  // namespace velto::runtime::cpu::testing

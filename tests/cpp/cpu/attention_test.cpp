// Attention through the CPU kernel: every instruction-set variant against a
// float32 reference built from MLX operations, and a query's bits independent
// of the rest of its pass (other queries, the team size, a cached prefix).

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cpu_test_support.h"
#include "runtime/cpu/attention.h"
#include "runtime/passes/kv_cache.h"

namespace velto::runtime::cpu::testing {
namespace {

struct Sizes {
  int batch, qHeads, kvHeads, queries, keys, dim;
};

std::string describe(const Sizes& s, mx::Dtype dtype, const AttentionOptions& o) {
  return dtypeName(dtype) + " B" + std::to_string(s.batch) + " Hq" + std::to_string(s.qHeads) +
         " Hkv" + std::to_string(s.kvHeads) + " L" + std::to_string(s.queries) + " S" +
         std::to_string(s.keys) + " D" + std::to_string(s.dim) + " scale " +
         std::to_string(o.scale) + " window " + std::to_string(o.window) + " cap " +
         std::to_string(o.softCap);
}

// Inputs laid out as the runtime's are: queries a transposed view of
// B x L x H x D, keys and values the first S positions of a larger buffer.
struct Inputs {
  mx::array q, k, v;
};

Inputs makeInputs(const Sizes& s, mx::Dtype dtype, int seed, float queryScale = 1.0f) {
  auto q = mx::transpose(
      randomArray({s.batch, s.queries, s.qHeads, s.dim}, dtype, seed, queryScale), {0, 2, 1, 3});
  const int capacity = s.keys + 37;
  auto whole = [&](int offset) {
    return mx::slice(randomArray({s.batch, s.kvHeads, capacity, s.dim}, dtype, seed + offset),
                     {0, 0, 0, 0}, {s.batch, s.kvHeads, s.keys, s.dim});
  };
  return {q, whole(1), whole(2)};
}

struct Reference {
  mx::array out;        // softmax(capped, masked scores) · v in float32
  mx::array magnitude;  // p · |v|, which bounds the float32 error of each element
  mx::array flips;      // what a score rounded one step the other way can move an element
};

// Scores as the kernel forms them (and MLX's attention does): for 16-bit inputs
// q · scale and q · kᵀ rounded to the inputs' type; the rest in float32.
Reference reference(const Inputs& in, const AttentionOptions& o) {
  const auto dtype = in.q.dtype();
  auto rounded = [&](const mx::array& a) { return mx::astype(mx::astype(a, dtype), mx::float32); };
  auto q = mx::astype(mx::multiply(in.q, mx::array(o.scale, dtype)), mx::float32);
  auto k = mx::astype(in.k, mx::float32);
  auto v = mx::astype(in.v, mx::float32);
  const int group = q.shape(1) / k.shape(1);
  k = mx::repeat(k, group, 1);
  v = mx::repeat(v, group, 1);
  auto s = rounded(mx::matmul(q, mx::transpose(k, {0, 1, 3, 2})));
  if (o.softCap > 0)
    s = mx::multiply(mx::tanh(mx::divide(s, mx::array(o.softCap))), mx::array(o.softCap));
  const int L = q.shape(2), S = k.shape(2);
  auto position = mx::reshape(mx::add(mx::arange(L), mx::array(S - L)), {L, 1});
  auto key = mx::reshape(mx::arange(S), {1, S});
  auto visible = mx::less_equal(key, position);
  if (o.window > 0)
    visible = mx::logical_and(visible, mx::greater(key, mx::subtract(position, mx::array(o.window))));
  s = mx::where(visible, s, mx::array(-std::numeric_limits<float>::infinity()));
  auto p = mx::softmax(s, -1, true);
  // Our float32 score and the reference's may round to neighbouring 16-bit
  // values: one step is at most 2u|s|, moving an element by at most
  // 2 p |Δs| max|v|; allow two such scores per row.
  const float u = dtype == mx::float32 ? 0.0f : float(roundingOf(dtype));
  auto weighted = mx::max(mx::multiply(p, mx::abs(mx::where(visible, s, mx::array(0.0f)))), -1, true);
  auto flips = mx::multiply(mx::multiply(weighted, mx::max(mx::abs(v), 2, true)), mx::array(8 * u));
  return {mx::matmul(p, v), mx::matmul(p, mx::abs(v)), flips};
}

// |ours - reference| <= (rounding of the output type + float32 error) · p·|v|
// plus the allowance for scores rounded the other way.
void expectMatchesReference(const Inputs& in, const AttentionOptions& o) {
  auto ours = attention(in.q, in.k, in.v, o);
  EXPECT_EQ(ours.dtype(), in.q.dtype());
  auto expected = reference(in, o);
  ASSERT_EQ(ours.shape(), expected.out.shape());
  auto bound = mx::add(
      mx::multiply(expected.magnitude, mx::array(float(roundingOf(in.q.dtype()) + 2e-5))),
      mx::add(expected.flips, mx::array(1e-30f)));
  auto error = mx::abs(mx::subtract(mx::astype(ours, mx::float32), expected.out));
  auto excess = mx::max(mx::divide(error, bound)).item<float>();
  EXPECT_LE(excess, 1.0f) << "worst error " << excess << " times the bound";
}

TEST(CpuAttention, EveryVariantMatchesTheReference) {
  const std::vector<std::pair<mx::Dtype, Sizes>> cases = {
      {mx::float32, {1, 2, 2, 1, 1, 64}},      {mx::float32, {1, 4, 2, 7, 7, 64}},
      {mx::float32, {2, 8, 1, 33, 40, 128}},   {mx::float32, {1, 2, 1, 255, 511, 128}},
      {mx::bfloat16, {1, 16, 8, 31, 31, 128}}, {mx::bfloat16, {1, 4, 4, 32, 300, 64}},
      {mx::bfloat16, {1, 8, 1, 1, 255, 128}},  {mx::bfloat16, {2, 6, 2, 65, 65, 72}},
      {mx::float16, {1, 4, 2, 255, 255, 128}}, {mx::float16, {1, 2, 1, 33, 97, 64}},
      {mx::bfloat16, {1, 2, 1, 9, 20, 33}},
  };
  onModelThread([&] {
    for (Isa isa : supportedIsas()) {
      IsaOverride use(isa);
      for (const auto& [dtype, sizes] : cases) {
        for (float queryScale : {1.0f, 4.0f}) {  // flat and peaked distributions
          AttentionOptions options{1.0f / std::sqrt(float(sizes.dim))};
          SCOPED_TRACE(std::string(isaName(isa)) + " " + describe(sizes, dtype, options) +
                       " queries x" + std::to_string(queryScale));
          expectMatchesReference(makeInputs(sizes, dtype, 10, queryScale), options);
        }
      }
    }
  });
}

TEST(CpuAttention, OptionsMatchTheReference) {
  struct Case {
    Sizes sizes;
    AttentionOptions options;
  };
  const std::vector<Case> cases = {
      {{1, 4, 2, 100, 130, 64}, {0.125f, 16, 0.0f}},  {{1, 2, 2, 7, 7, 64}, {0.125f, 1, 0.0f}},
      {{1, 2, 1, 1, 200, 128}, {0.09f, 70, 0.0f}},    {{1, 4, 2, 33, 64, 128}, {0.3f, 0, 5.0f}},
      {{1, 2, 1, 1, 70, 64}, {2.5f, 0, 0.0f}},        {{1, 4, 2, 64, 200, 128}, {0.09f, 40, 30.0f}},
      {{1, 2, 2, 40, 50, 64}, {-0.2f, 300, 0.0f}},
  };
  onModelThread([&] {
    for (Isa isa : supportedIsas()) {
      IsaOverride use(isa);
      for (auto dtype : {mx::float32, mx::bfloat16}) {
        for (const auto& c : cases) {
          SCOPED_TRACE(std::string(isaName(isa)) + " " + describe(c.sizes, dtype, c.options));
          expectMatchesReference(makeInputs(c.sizes, dtype, 20, 3.0f), c.options);
        }
      }
    }
  });
}

TEST(CpuAttention, KeysAndQueriesOfAnyStride) {
  onModelThread([] {
    const Sizes s{2, 4, 2, 17, 40, 64};
    for (Isa isa : supportedIsas()) {
      IsaOverride use(isa);
      for (auto dtype : {mx::float32, mx::bfloat16}) {
        SCOPED_TRACE(std::string(isaName(isa)) + " " + dtypeName(dtype));
        // Dimension-major keys, values and queries: no unit stride anywhere.
        auto flip = [](const mx::array& a) { return mx::swapaxes(mx::contiguous(mx::swapaxes(a, 2, 3)), 2, 3); };
        Inputs plain = makeInputs(s, dtype, 30);
        Inputs strided{flip(plain.q), flip(plain.k), flip(plain.v)};
        const AttentionOptions o{0.125f};
        expectMatchesReference(strided, o);
        EXPECT_TRUE(sameBits(attention(strided.q, strided.k, strided.v, o),
                             attention(plain.q, plain.k, plain.v, o)));
      }
    }
  });
}

// Two scores a 16-bit type cannot tell apart (1 and 1 + tiny) must weigh their
// values equally, as MLX's attention (which rounds the scores) weighs them:
// the output is exactly (1 + -1) / 2 = 0.
TEST(CpuAttention, SixteenBitScoresAreRoundedAsMlxRoundsThem) {
  onModelThread([] {
    for (auto types : {std::pair{mx::bfloat16, 1.0f / 1024}, {mx::float16, 1.0f / 8192}}) {
      const auto dtype = types.first;
      const float tiny = types.second;
      std::vector<float> q(64, 0.0f), k(128, 0.0f), v(128, 0.0f);
      q[0] = q[1] = 1.0f;
      k[0] = k[64] = 1.0f;
      k[65] = tiny;
      v[0] = 1.0f;
      v[64] = -1.0f;
      auto array = [&](const std::vector<float>& data, int rows) {
        return mx::astype(mx::array(data.data(), {1, 1, rows, 64}, mx::float32), dtype);
      };
      auto qa = array(q, 1), ka = array(k, 2), va = array(v, 2);
      auto mlx = mx::fast::scaled_dot_product_attention(qa, ka, va, 1.0f);
      for (Isa isa : supportedIsas()) {
        IsaOverride use(isa);
        SCOPED_TRACE(std::string(isaName(isa)) + " " + dtypeName(dtype));
        auto ours = attention(qa, ka, va, AttentionOptions{1.0f});
        EXPECT_EQ(mx::astype(mx::slice(ours, {0, 0, 0, 0}, {1, 1, 1, 1}), mx::float32).item<float>(), 0.0f);
        EXPECT_TRUE(sameBits(ours, mlx));
      }
    }
  });
}

mx::array queryRows(const mx::array& a, int begin, int end) {
  return mx::slice(a, {0, 0, begin, 0}, {a.shape(0), a.shape(1), end, a.shape(3)});
}

// A query's output must have the same bits whichever pass computes it: alone,
// with any other queries, on any team, after a cached prefix.
TEST(CpuAttention, AQueryIsIndependentOfItsPass) {
  // Groups of 2 and 5 query heads per key head: a single query's few rows read
  // the keys and values where they are stored, a longer pass lays them out.
  const std::vector<std::pair<Sizes, std::vector<mx::Dtype>>> cases = {
      {{1, 4, 2, 300, 300, 128}, {mx::float32, mx::bfloat16}},
      {{1, 5, 1, 300, 300, 64}, {mx::bfloat16, mx::float16}}};
  const std::vector<AttentionOptions> optionSets = {{0.088f, 0, 0.0f}, {0.088f, 50, 20.0f}};
  onModelThread([&] {
    for (const auto& [s, dtypes] : cases)
    for (auto dtype : dtypes) {
      const Inputs in = makeInputs(s, dtype, 40, 3.0f);
      auto keysUpTo = [&](const mx::array& a, int end) { return queryRows(a, 0, end); };
      for (Isa isa : supportedIsas()) {
        IsaOverride use(isa);
        for (const auto& o : optionSets) {
          SCOPED_TRACE(std::string(isaName(isa)) + " " + describe(s, dtype, o));
          KVCache cache(1);
          auto [k, v] = cache.update(0, in.k, in.v);
          auto whole = attention(in.q, k, v, o);
          mx::eval(whole);
          for (int threads : {1, 2, availableCpus()}) {
            ThreadCountOverride team(threads);
            EXPECT_TRUE(sameBits(attention(in.q, k, v, o), whole)) << threads << " threads";
          }
          for (auto [begin, end] : {std::pair{0, 1}, {1, 2}, {63, 64}, {64, 65}, {150, 151},
                                    {299, 300}, {5, 70}, {200, 300}}) {
            auto part = attention(queryRows(in.q, begin, end), keysUpTo(in.k, end),
                                  keysUpTo(in.v, end), o);
            EXPECT_TRUE(sameBits(part, queryRows(whole, begin, end)))
                << "queries " << begin << ".." << end;
          }
          for (int split : {1, 100, 257}) {
            KVCache pieces(1);
            auto [k1, v1] = pieces.update(0, keysUpTo(in.k, split), keysUpTo(in.v, split));
            auto first = attention(queryRows(in.q, 0, split), k1, v1, o);
            mx::eval(first);  // as the runtime evaluates each prompt chunk
            auto [k2, v2] = pieces.update(0, queryRows(in.k, split, s.keys),
                                          queryRows(in.v, split, s.keys));
            auto rest = attention(queryRows(in.q, split, s.queries), k2, v2, o);
            EXPECT_TRUE(sameBits(mx::concatenate({first, rest}, 2), whole))
                << "prefix of " << split;
          }
        }
      }
    }
  });
}

// Keys whose scores cancel: the second dimension of every four adds a large
// power of two that the fourth takes away again, so each score's float32 chain
// rounds the small term between them to that large value's step, and any
// reordering of a key's multiply-adds shows in its score (even rounded to
// bfloat16) and so in the output. A single query, whose rows read the keys
// where they are stored, must still give its row of the whole pass.
TEST(CpuAttention, ReadingKeysAsStoredKeepsEachScoresChain) {
  constexpr int kHeads = 4, kKvHeads = 2, kLength = 140, kDim = 128;
  std::mt19937 gen(11);
  std::normal_distribution<float> small(0.0f, 0.5f);
  std::vector<float> q(static_cast<std::size_t>(kLength * kHeads * kDim));
  std::vector<float> k(static_cast<std::size_t>(kKvHeads * kLength * kDim));
  std::vector<float> v(k.size());
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = i % 2 == 1 ? 1.0f : small(gen);
  for (std::size_t i = 0; i < k.size(); ++i) {
    const int d = static_cast<int>(i % kDim);
    const float large = std::ldexp(1.0f, 12 + static_cast<int>(i / kDim + d) % 8);
    k[i] = d % 4 == 1 ? large : d % 4 == 3 ? -k[i - 2] : small(gen);
    v[i] = small(gen);
  }
  const AttentionOptions o{1.0f, 0, 0.0f};
  onModelThread([&] {
    for (auto dtype : {mx::float32, mx::bfloat16}) {
      auto qs = mx::transpose(
          mx::astype(mx::array(q.data(), {1, kLength, kHeads, kDim}, mx::float32), dtype), {0, 2, 1, 3});
      auto ks = mx::astype(mx::array(k.data(), {1, kKvHeads, kLength, kDim}, mx::float32), dtype);
      auto vs = mx::astype(mx::array(v.data(), {1, kKvHeads, kLength, kDim}, mx::float32), dtype);
      for (Isa isa : supportedIsas()) {
        IsaOverride use(isa);
        SCOPED_TRACE(std::string(isaName(isa)) + " " + dtypeName(dtype));
        auto whole = attention(qs, ks, vs, o);
        mx::eval(whole);
        for (int end : {1, 9, 64, 65, 100, kLength}) {
          auto part = attention(queryRows(qs, end - 1, end), queryRows(ks, 0, end), queryRows(vs, 0, end), o);
          EXPECT_TRUE(sameBits(part, queryRows(whole, end - 1, end))) << "query " << end - 1;
        }
      }
    }
  });
}

// Attention over the first positions of a cache's buffers, as the cache
// hands them over: the bits of attention over those positions' slices.
TEST(CpuAttention, OverTheFirstPositionsOfBuffers) {
  onModelThread([] {
    for (auto dtype : {mx::float32, mx::bfloat16}) {
      auto k = randomArray({1, 2, 48, 64}, dtype, 80);
      auto v = randomArray({1, 2, 48, 64}, dtype, 81);
      for (Isa isa : supportedIsas()) {
        IsaOverride use(isa);
        for (auto [queries, keys] : {std::pair{1, 23}, {5, 40}, {3, 48}}) {
          SCOPED_TRACE(std::string(isaName(isa)) + " " + dtypeName(dtype) + " " +
                       std::to_string(queries) + " queries over " + std::to_string(keys));
          auto q = randomArray({1, 4, queries, 64}, dtype, 82 + queries);
          const AttentionOptions o{0.125f, 0, 0.0f};
          EXPECT_TRUE(sameBits(attention(q, k, v, o, keys),
                               attention(q, queryRows(k, 0, keys), queryRows(v, 0, keys), o)));
        }
      }
      auto q = randomArray({1, 4, 3, 64}, dtype, 90);
      EXPECT_THROW(attention(q, k, v, AttentionOptions{1.0f}, 49), std::invalid_argument);
      EXPECT_THROW(attention(q, k, v, AttentionOptions{1.0f}, 2), std::invalid_argument);
    }
  });
}

// Segments of a packed pass: each segment's rows are exactly what attention()
// gives for its queries over its pieces joined into one array, whatever the
// pieces' boundaries (inside a key block, one key long, at a block or chunk
// edge) and strides, with several segments sharing one prefix.
TEST(CpuAttention, PackedSegmentsMatchTheirJoinedKeys) {
  const Sizes prefixSizes{1, 4, 2, 300, 300, 64};
  onModelThread([&] {
    for (auto dtype : {mx::float32, mx::bfloat16}) {
      // A shared prefix of 300 keys in a larger buffer, and the packed pass's
      // own queries, keys and values (three segments of 37, 1 and 70 rows).
      const Inputs prefix = makeInputs(prefixSizes, dtype, 60);
      const Inputs own = makeInputs({1, 4, 2, 108, 108, 64}, dtype, 70, 3.0f);
      struct Case {
        std::vector<int> cuts;  // prefix pieces: [0, c1), [c1, c2), ...
        int keys;               // of the prefix, used by every segment
      };
      const std::vector<Case> cases = {{{}, 300}, {{100}, 300}, {{64, 256}, 300},
                                       {{1, 2, 3, 190}, 255}, {{299}, 300}, {{}, 1}};
      for (Isa isa : supportedIsas()) {
        IsaOverride use(isa);
        for (const auto& o : {AttentionOptions{0.125f}, AttentionOptions{0.125f, 40, 10.0f}}) {
          for (const auto& c : cases) {
            SCOPED_TRACE(std::string(isaName(isa)) + " " + dtypeName(dtype) + " window " +
                         std::to_string(o.window) + " prefix " + std::to_string(c.keys) + " in " +
                         std::to_string(c.cuts.size() + 1) + " pieces");
            std::vector<int> bounds{0};
            for (int cut : c.cuts) bounds.push_back(cut);
            bounds.push_back(c.keys);
            std::vector<AttentionSegment> segments;
            std::vector<mx::array> expected;
            int row = 0;
            for (int length : {37, 1, 70}) {
              AttentionSegment segment;
              segment.queryBegin = row;
              segment.queries = length;
              for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
                segment.keys.push_back(queryRows(prefix.k, bounds[i], bounds[i + 1]));
                segment.values.push_back(queryRows(prefix.v, bounds[i], bounds[i + 1]));
              }
              segment.keys.push_back(queryRows(own.k, row, row + length));
              segment.values.push_back(queryRows(own.v, row, row + length));
              auto joinedK = mx::concatenate(segment.keys, 2);
              auto joinedV = mx::concatenate(segment.values, 2);
              expected.push_back(attention(queryRows(own.q, row, row + length), joinedK, joinedV, o));
              segments.push_back(std::move(segment));
              row += length;
            }
            auto packed = packedAttention(own.q, segments, o);
            EXPECT_TRUE(sameBits(packed, mx::concatenate(expected, 2)));
          }
        }
      }
    }
  });
}

TEST(CpuAttention, PackedSegmentsMustCoverTheQueriesInOrder) {
  onModelThread([] {
    auto q = mx::zeros({1, 4, 3, 64}, mx::float32);
    auto k = mx::zeros({1, 2, 5, 64}, mx::float32);
    const AttentionOptions o{0.125f};
    auto segment = [&](int begin, int queries) {
      return AttentionSegment{begin, queries, {k}, {k}};
    };
    for (const auto& segments : std::vector<std::vector<AttentionSegment>>{
             {segment(0, 2)}, {segment(0, 2), segment(1, 2)}, {segment(1, 3)},
             {segment(0, 3), segment(3, 1)}, {AttentionSegment{0, 3, {}, {}}}})
      EXPECT_THROW(packedAttention(q, segments, o), std::invalid_argument);
    EXPECT_THROW(packedAttention(q, {AttentionSegment{0, 3, {mx::zeros({1, 2, 2, 64})},
                                                      {mx::zeros({1, 2, 2, 64})}}},
                                 o),
                 std::invalid_argument);  // fewer keys than queries
    EXPECT_NO_THROW(mx::eval(packedAttention(q, {segment(0, 1), segment(1, 2)}, o)));
  });
}

// More query-key pairs than a 32-bit index reaches, in one causal pass.
TEST(CpuAttention, PassesBeyondTwoBillionPairs) {
  const int n = 46341;  // n² > 2³¹ - 1
  onModelThread([] {
    const Sizes s{1, 1, 1, n, n, 16};
    const Inputs in = makeInputs(s, mx::bfloat16, 50);
    const AttentionOptions o{0.25f};
    auto whole = attention(in.q, in.k, in.v, o);
    mx::eval(whole);
    for (int i : {0, n / 2, n - 2, n - 1}) {
      SCOPED_TRACE("query " + std::to_string(i));
      auto keys = queryRows(in.k, 0, i + 1), values = queryRows(in.v, 0, i + 1);
      Inputs alone{queryRows(in.q, i, i + 1), keys, values};
      EXPECT_TRUE(sameBits(attention(alone.q, keys, values, o), queryRows(whole, i, i + 1)));
      expectMatchesReference(alone, o);
    }
  });
}

// A pass whose output cannot be had is an exception, not a crash (broadcast
// inputs take no memory; the output would take 4 TiB).
TEST(CpuAttention, APassWithoutMemoryIsAnError) {
  onModelThread([] {
    const int n = 1 << 20;
    auto q = mx::broadcast_to(mx::zeros({1, 1, 1, 8}), {1, 1, n, 8});
    auto k = mx::broadcast_to(mx::zeros({1, 1, 1, 8}), {1, 1, n, 8});
    auto v = mx::broadcast_to(mx::zeros({1, 1, 1, n}), {1, 1, n, n});
    EXPECT_THROW(mx::eval(attention(q, k, v, AttentionOptions{0.5f})), std::runtime_error);
  });
}

TEST(CpuAttention, RefusesMismatchedInputs) {
  onModelThread([] {
    auto q = mx::zeros({1, 4, 3, 64}, mx::float32);
    auto k = mx::zeros({1, 2, 5, 64}, mx::float32);
    const AttentionOptions o{0.125f};
    EXPECT_THROW(attention(q, mx::zeros({1, 3, 5, 64}), mx::zeros({1, 3, 5, 64}), o),
                 std::invalid_argument);  // heads not a multiple
    EXPECT_THROW(attention(q, mx::zeros({1, 2, 2, 64}), mx::zeros({1, 2, 2, 64}), o),
                 std::invalid_argument);  // fewer keys than queries
    EXPECT_THROW(attention(q, mx::astype(k, mx::bfloat16), k, o), std::invalid_argument);
    EXPECT_THROW(attention(q, k, mx::zeros({1, 2, 4, 64}), o), std::invalid_argument);
    EXPECT_FALSE(attentionSupported(mx::int32, mx::int32, mx::int32));
  });
}

}  // namespace
}  // namespace velto::runtime::cpu::testing

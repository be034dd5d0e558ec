// The gated delta rule's kernel against a plain reference in double precision,
// and its bit-identity when a sequence is split into runs or the team changes
// size.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "cpu_test_support.h"
#include "runtime/cpu/recurrent.h"

namespace velto::runtime::cpu {
namespace {

using testing::onModelThread;
using testing::randomArray;
using testing::sameBits;

// reference() assigns value head h to key head h / (valueHeads / keyHeads), so valueHeads has to
// be a multiple of keyHeads; fewer value heads than key heads would make that divisor zero.
struct Case {
  std::string name;
  int batch, length, keyHeads, valueHeads, keyDim, valueDim;
};

// The copy is made contiguous and evaluated before its buffer is read, so a sliced or lazy array
// still comes out in row-major order. Widening float32 to double is exact and adds no error to a
// comparison.
std::vector<double> values(const mx::array& a) {
  auto c = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(c);
  return {c.data<float>(), c.data<float>() + c.size()};
}

// The recurrence as the published definition writes it, in double: one
// sequence per batch row from `initial` (zeros when empty); returns the outputs
// and leaves the final state in `state`.
std::vector<double> reference(const Case& c, const DeltaInputs& in, std::vector<double>& state) {
  auto q = values(in.q), k = values(in.k), v = values(in.v), a = values(in.a), b = values(in.b),
       aLog = values(in.aLog), dt = values(in.dtBias);
  const int Hk = c.keyHeads, Hv = c.valueHeads, Dk = c.keyDim, Dv = c.valueDim;
  std::vector<double> y(static_cast<std::size_t>(c.batch) * c.length * Hv * Dv);
  // Only an empty state is reset to zeros. A filled one is continued and overwritten in place, so
  // passing the same vector to a second call carries the sequence on.
  if (state.empty()) state.assign(static_cast<std::size_t>(c.batch) * Hv * Dk * Dv, 0.0);
  for (int n = 0; n < c.batch; ++n)
    for (int h = 0; h < Hv; ++h) {
      // S points into the caller's state at a keyDim x valueDim matrix, one per batch row and
      // value head, with key feature i and value feature j at S[i * Dv + j].
      double* S = &state[(static_cast<std::size_t>(n) * Hv + h) * Dk * Dv];
      // With 2 key heads and 4 value heads the divisor is 2, so value heads 0 and 1 read key head
      // 0, and 2 and 3 read key head 1.
      const int g = h / (Hv / Hk);
      for (int t = 0; t < c.length; ++t) {
        const std::size_t row = static_cast<std::size_t>(n) * c.length + t;
        // Scales one key head's vector to unit length, then by `scale`. The 1e-6 under the root
        // keeps an all-zero vector from dividing by zero.
        auto norm = [&](const std::vector<double>& x, double scale) {
          const double* head = &x[(row * Hk + g) * Dk];
          std::vector<double> out(Dk);
          double sum = 0;
          for (int i = 0; i < Dk; ++i) sum += head[i] * head[i];
          for (int i = 0; i < Dk; ++i) out[i] = head[i] * scale / std::sqrt(sum + 1e-6);
          return out;
        };
        auto qn = norm(q, 1.0 / std::sqrt(static_cast<double>(Dk))), kn = norm(k, 1.0);
        const double x = a[row * Hv + h] + dt[h];
        // The inner term is softplus, log(1 + e^x). Above 20 it differs from x by less than 3e-9,
        // and using x there avoids overflow in exp. Softplus is positive, so the decay stays
        // between 0 and 1.
        const double decay = std::exp(-std::exp(aLog[h]) * (x > 20 ? x : std::log1p(std::exp(x))));
        const double beta = 1.0 / (1.0 + std::exp(-b[row * Hv + h]));
        // Each value feature j reads and writes only column j of S, so the columns can be updated
        // in place one after another.
        for (int j = 0; j < Dv; ++j) {
          double kv = 0;
          // The prediction needs the whole decayed column from before this step, so this loop has
          // to finish before the next one overwrites S.
          for (int i = 0; i < Dk; ++i) kv += decay * S[i * Dv + j] * kn[i];
          const double delta = beta * (v[(row * Hv + h) * Dv + j] - kv);
          double out = 0;
          for (int i = 0; i < Dk; ++i) {
            // The state is updated before it is read for the output, so the output at step t
            // already includes what step t wrote.
            S[i * Dv + j] = decay * S[i * Dv + j] + kn[i] * delta;
            out += S[i * Dv + j] * qn[i];
          }
          y[(row * Hv + h) * Dv + j] = out;
        }
      }
    }
  return y;
}

// Every tensor takes its own seed, from seed to seed + 6, so calls whose seeds lie at least 7
// apart share none. aLog is the log of a uniform draw, which puts exp(aLog) between 0.02 and 1.
// The initial state is left empty.
DeltaInputs inputsOf(const Case& c, int seed) {
  const int B = c.batch, L = c.length;
  return {randomArray({B, L, c.keyHeads, c.keyDim}, mx::float32, seed),
          randomArray({B, L, c.keyHeads, c.keyDim}, mx::float32, seed + 1),
          randomArray({B, L, c.valueHeads, c.valueDim}, mx::float32, seed + 2),
          randomArray({B, L, c.valueHeads}, mx::float32, seed + 3),
          randomArray({B, L, c.valueHeads}, mx::float32, seed + 4, 2.0f),
          mx::log(mx::random::uniform(0.02f, 1.0f, {c.valueHeads}, mx::float32,
                                      mx::random::key(seed + 5))),
          randomArray({c.valueHeads}, mx::float32, seed + 6, 0.5f),
          {}};
}

// The error is judged against the largest expected magnitude, not element by element: if that is
// 0.5, every element may be off by just under 1e-5. The 1e-3 floor keeps the bound above zero when
// all expected values are tiny.
void expectNear(const std::vector<double>& expected, const mx::array& got,
                const std::string& what) {
  auto g = values(got);
  ASSERT_EQ(expected.size(), g.size()) << what;
  double worst = 0, scale = 1e-3;
  for (std::size_t i = 0; i < g.size(); ++i) {
    worst = std::max(worst, std::abs(g[i] - expected[i]));
    scale = std::max(scale, std::abs(expected[i]));
  }
  EXPECT_LT(worst, 2e-5 * scale) << what;
}

// Lengths of at least 3 keep all three runs of the split test non-empty; a length of 2 would put
// the first cut at 0.
const Case kCases[] = {
    {"one head", 1, 7, 1, 1, 8, 8},
    {"value heads sharing key heads", 1, 12, 2, 4, 16, 8},
    {"two sequences, wide values", 2, 9, 1, 3, 8, 24},
    {"odd sizes", 1, 5, 3, 3, 5, 7},
    // Value features in more than one task, the last one partial.
    {"values over several tasks", 1, 6, 1, 2, 8, 72},
};

TEST(GatedDeltaRule, MatchesThePlainRecurrenceWithAndWithoutAnInitialState) {
  onModelThread([] {
    for (const auto& c : kCases) {
      // A state from a first sequence, then a second sequence continuing it.
      auto first = inputsOf(c, 11);
      std::vector<double> state;
      auto expectedFirst = reference(c, first, state);
      // A run gives its first row, its length, the index of its initial state (-1 for zeros) and
      // whether its final state is returned after the outputs.
      auto out = gatedDeltaRule(first, {{0, c.length, -1, true}});
      ASSERT_EQ(out.size(), 2u);
      expectNear(expectedFirst, out[0], c.name + ": outputs from a zero state");
      expectNear(state, out[1], c.name + ": final state");

      auto second = inputsOf(c, 23);
      second.initial = {out[1]};
      // The reference continues from its own double-precision state while the kernel continues
      // from its float32 one, so rounding from the first sequence also counts against the
      // tolerance.
      auto expectedSecond = reference(c, second, state);
      auto continued = gatedDeltaRule(second, {{0, c.length, 0, true}});
      expectNear(expectedSecond, continued[0], c.name + ": outputs from a given state");
      expectNear(state, continued[1], c.name + ": final state after a given one");
    }
  });
}

TEST(GatedDeltaRule, SplitRunsAndTeamSizesGiveTheSameBits) {
  onModelThread([] {
    for (const auto& c : kCases) {
      auto whole = inputsOf(c, 5);
      auto once = gatedDeltaRule(whole, {{0, c.length, -1, true}});
      mx::eval(once);
      // The same rows as three runs of one sequence, each continuing the last
      // one's state.
      const int cut1 = c.length / 3, cut2 = c.length - 1;
      auto rowsOf = [&](const mx::array& x, int begin, int end) {
        auto start = mx::Shape(x.ndim(), 0), stop = x.shape();
        start[1] = begin;
        stop[1] = end;
        return mx::slice(x, start, stop);
      };
      std::vector<mx::array> pieces;
      std::optional<mx::array> state;
      for (auto [begin, end] : {std::pair{0, cut1}, {cut1, cut2}, {cut2, c.length}}) {
        DeltaInputs part{rowsOf(whole.q, begin, end), rowsOf(whole.k, begin, end),
                         rowsOf(whole.v, begin, end), rowsOf(whole.a, begin, end),
                         rowsOf(whole.b, begin, end), whole.aLog, whole.dtBias, {}};
        if (state) part.initial = {*state};
        // Each part is already sliced, so its run starts at row 0. For length 12 the cuts are 4
        // and 11, giving runs of 4, 7 and 1 rows.
        auto out = gatedDeltaRule(part, {{0, end - begin, state ? 0 : -1, true}});
        pieces.push_back(out[0]);
        state = out[1];
      }
      EXPECT_TRUE(sameBits(mx::concatenate(pieces, 1), once[0])) << c.name;
      EXPECT_TRUE(sameBits(*state, once[1])) << c.name;

      // Two runs of different sequences in one call: each as on its own.
      DeltaInputs packed = whole;
      packed.initial = {once[1]};
      // Only the second run asks for its final state, so two[1] belongs to that run although it is
      // the first state returned.
      auto two = gatedDeltaRule(packed, {{0, cut1, -1, false}, {cut1, c.length - cut1, 0, true}});
      ASSERT_EQ(two.size(), 2u);
      auto alone = gatedDeltaRule(
          DeltaInputs{rowsOf(whole.q, cut1, c.length), rowsOf(whole.k, cut1, c.length),
                      rowsOf(whole.v, cut1, c.length), rowsOf(whole.a, cut1, c.length),
                      rowsOf(whole.b, cut1, c.length), whole.aLog, whole.dtBias, {once[1]}},
          {{0, c.length - cut1, 0, true}});
      // Outputs depend only on earlier steps and their own, so the first cut1 rows must equal
      // those of the uncut sequence.
      EXPECT_TRUE(sameBits(rowsOf(two[0], 0, cut1), rowsOf(once[0], 0, cut1))) << c.name;
      EXPECT_TRUE(sameBits(rowsOf(two[0], cut1, c.length), alone[0])) << c.name;
      EXPECT_TRUE(sameBits(two[1], alone[1])) << c.name;

      for (int threads : {1, 3}) {
        ThreadCountOverride team(threads);
        auto again = gatedDeltaRule(whole, {{0, c.length, -1, true}});
        EXPECT_TRUE(sameBits(again[0], once[0]) && sameBits(again[1], once[1]))
            << c.name << " with " << threads << " threads";
      }
    }
  });
}

TEST(GatedDeltaRule, RefusesInputsThatDoNotFit) {
  onModelThread([] {
    const Case c{"", 1, 4, 2, 4, 8, 8};
    auto in = inputsOf(c, 1);
    // The run covers 3 of the 4 rows.
    EXPECT_THROW(gatedDeltaRule(in, {{0, 3, -1, false}}), std::invalid_argument);
    // The run names initial state 0, but none was supplied.
    EXPECT_THROW(gatedDeltaRule(in, {{0, 4, 0, false}}), std::invalid_argument);
    auto odd = in;
    // Three value heads cannot be shared evenly among two key heads. The other per-head inputs are
    // resized to match, leaving that as the only mismatch.
    odd.v = randomArray({1, 4, 3, 8}, mx::float32, 2);
    odd.a = odd.b = randomArray({1, 4, 3}, mx::float32, 3);
    odd.aLog = odd.dtBias = randomArray({3}, mx::float32, 4);
    EXPECT_THROW(gatedDeltaRule(odd, {{0, 4, -1, false}}), std::invalid_argument);
    auto wrongState = in;
    // The last dimension is 7 where valueDim is 8.
    wrongState.initial = {randomArray({1, 4, 8, 7}, mx::float32, 5)};
    EXPECT_THROW(gatedDeltaRule(wrongState, {{0, 4, 0, false}}), std::invalid_argument);
  });
}

}  // namespace
}  // namespace velto::runtime::cpu

/*
 * Runs a sparse feed-forward layer, builds it from stored weights and checks its top-k setting. A
 * forward pass flattens the input to rows, scores every expert per row, ranks the scores on the
 * host, then groups the chosen (row, rank) pairs so that an expert gets all its rows in one batch.
 * The batched outputs are put back into pair order, weighted and summed over the ranks. The
 * ranking relies on k lying between 1 and the number of experts, which readTopK enforces for
 * configured values.
 */
#include "runtime/families/moe.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>

namespace velto::runtime {

namespace {

// The top k experts of one row of router values, best first; NaN counts as
// the lowest value and equal values go to the lower expert index.
void chooseTopK(const float* values, int k, std::vector<int>& order,
                std::int32_t* out) {
  // NaN compares false with everything, which would break the strict ordering std::partial_sort
  // requires, so it is mapped to negative infinity first.
  auto key = [&](int e) {
    float v = values[e];
    return std::isnan(v) ? -INFINITY : v;
  };
  // The scratch vector is reused between rows and must hold one slot per expert.
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int a, int b) {
    float va = key(a), vb = key(b);
    return va > vb || (va == vb && a < b);
  });
  for (int r = 0; r < k; ++r) out[r] = order[r];
}

}  // namespace

mx::array SparseMoe::operator()(const mx::array& x) const {
  const auto shape = x.shape();
  const int hidden = shape.back();
  const int rows = static_cast<int>(x.size() / hidden);
  const int count = static_cast<int>(experts.size());
  const int k = topK;
  auto flat = mx::reshape(x, {rows, hidden});

  // The router's values in the layer's element type, as the reference ranks
  // them: probabilities (softmax in float32, rounded once) or raw logits.
  auto logits = (*router)(flat);
  auto values = routing == Routing::softmaxThenTopK ? mx::softmax(logits, -1, /*precise=*/true)
                                                    : logits;
  // The host loop indexes the buffer as dense float32 rows, so the values are converted, made
  // contiguous and evaluated before the pointer is taken.
  auto onHost = mx::contiguous(mx::astype(values, mx::float32));
  mx::eval(onHost);
  const float* data = onHost.data<float>();
  std::vector<std::int32_t> chosen(static_cast<std::size_t>(rows) * k);
  std::vector<int> order(count);
  for (int r = 0; r < rows; ++r)
    chooseTopK(data + static_cast<std::size_t>(r) * count, k, order,
               chosen.data() + static_cast<std::size_t>(r) * k);
  auto chosenArray = mx::array(chosen.data(), {rows, k}, mx::int32);

  // Weights come from the router's own values, not the float32 copy, and follow the same rank
  // order as the chosen experts.
  auto weights = mx::take_along_axis(values, chosenArray, 1);
  if (routing == Routing::topKThenSoftmax) {
    weights = mx::softmax(weights, -1, /*precise=*/true);
  } else if (normalise) {
    // For example, kept probabilities 0.5 and 0.3 become 0.625 and 0.375.
    weights = mx::divide(weights, mx::sum(weights, -1, /*keepdims=*/true));
  }

  // Every (row, rank) pair by expert; each expert runs once over its rows.
  std::vector<std::vector<std::int32_t>> members(count);
  // Index i encodes row * k + rank. With k = 2, choices {3, 0} and {0, 1} give expert 0 the pairs
  // 1 and 2, expert 1 pair 3 and expert 3 pair 0.
  for (std::size_t i = 0; i < chosen.size(); ++i) members[chosen[i]].push_back(static_cast<std::int32_t>(i));
  std::vector<mx::array> outputs;
  std::vector<std::int32_t> where(chosen.size());
  std::int32_t next = 0;
  for (int e = 0; e < count; ++e) {
    const auto& pairs = members[e];
    // An unchosen expert adds no output and leaves next unchanged, so positions still match the
    // concatenated rows.
    if (pairs.empty()) continue;
    std::vector<std::int32_t> source(pairs.size());
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      // Integer division drops the rank: with k = 2, pair 5 is row 2.
      source[j] = pairs[j] / k;
      where[pairs[j]] = next++;
    }
    auto rowsOf = mx::take(flat, mx::array(source.data(), {static_cast<int>(source.size())},
                                           mx::int32), 0);
    outputs.push_back(experts[e](rowsOf));
  }
  auto all = outputs.size() == 1 ? outputs[0] : mx::concatenate(outputs, 0);
  // Undoes the grouping by expert: in the example above, where is {3, 0, 1, 2}, so pair 0 reads
  // the last concatenated row.
  auto perRank = mx::take(all, mx::array(where.data(), {rows * k}, mx::int32), 0);
  perRank = mx::reshape(perRank, {rows, k, hidden});
  auto out = mx::sum(mx::multiply(perRank, mx::expand_dims(weights, -1)), 1);
  return mx::reshape(out, shape);
}

// One dependent projection, in the router or any expert, makes the whole layer dependent.
bool SparseMoe::rowIndependent() const {
  if (!router->rowIndependent()) return false;
  for (const auto& expert : experts)
    if (!expert.gate->rowIndependent() || !expert.up->rowIndependent() ||
        !expert.down->rowIndependent())
      return false;
  return true;
}

SparseMoe loadSparseMoe(WeightStore& w, const std::string& p, int hidden, int intermediate,
                        int count, const ExpertNames& names, int topK,
                        SparseMoe::Routing routing, bool normalise) {
  SparseMoe moe;
  moe.router = w.linear(p + "gate", hidden, count, false);
  moe.topK = topK;
  moe.routing = routing;
  moe.normalise = normalise;
  // Only expert 0's gate is probed, and the answer decides the layout for all experts.
  const bool perExpert = w.contains(p + "experts.0." + names.gate + ".weight") ||
                         w.contains(p + "experts.0." + names.gate + ".scales");
  if (perExpert) {
    for (int e = 0; e < count; ++e) {
      auto q = p + "experts." + std::to_string(e) + ".";
      auto gate = w.linear(q + names.gate, hidden, intermediate, false);
      auto up = w.linear(q + names.up, hidden, intermediate, false);
      auto down = w.linear(q + names.down, intermediate, hidden, false);
      moe.experts.push_back({std::move(gate), std::move(up), std::move(down)});
    }
    return moe;
  }
  auto gates = w.stackedLinear(p + "switch_mlp.gate_proj", count, hidden, intermediate);
  auto ups = w.stackedLinear(p + "switch_mlp.up_proj", count, hidden, intermediate);
  auto downs = w.stackedLinear(p + "switch_mlp.down_proj", count, intermediate, hidden);
  for (int e = 0; e < count; ++e) moe.experts.push_back({gates[e], ups[e], downs[e]});
  return moe;
}

int readTopK(const ConfigFields& fields, const std::string& key, int experts,
             const std::string& expertsKey) {
  int k = fields.integer(key);
  if (k < 1 || k > experts)
    throw std::invalid_argument("field '" + key + "' must be between 1 and " + expertsKey +
                                " (" + std::to_string(experts) + "), found " +
                                std::to_string(k));
  return k;
}

}  // namespace velto::runtime

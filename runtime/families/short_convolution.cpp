/*
 * Turns a causal depthwise convolution into row lookups: zeros, saved states and the pass's rows
 * are laid end to end, and for each tap an index picks the row every position needs.
 * ShortConvolution's call operator projects its input, checks each run's saved state, hands both
 * to convolveRuns, then gives the pass the trailing rows as the next state. loadShortConvolution
 * cuts the stored weight into taps in the order that convolveRuns sums them.
 */
#include "runtime/families/short_convolution.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velto::runtime {

ConvolvedRuns convolveRuns(const mx::array& input, const std::vector<SequenceRun>& runs,
                           const std::vector<const mx::array*>& states,
                           const std::vector<mx::array>& taps, const std::vector<bool>& keep) {
  const int B = input.shape(0), L = input.shape(1), C = input.shape(2);
  const int width = static_cast<int>(taps.size()), back = width - 1;
  // The rows the convolution reads from: a zero row (the positions before a
  // sequence's first), each run's state before it, then the pass's own rows.
  std::vector<mx::array> parts{mx::zeros({B, 1, C}, input.dtype())};
  // -1 marks a run without a state, whose negative positions then fall to the zero row.
  std::vector<int> stateRow(runs.size(), -1);
  int next = 1;
  for (std::size_t r = 0; r < runs.size() && back > 0; ++r) {
    if (!states[r]) continue;
    parts.push_back(*states[r]);
    stateRow[r] = next;
    next += back;
  }
  const int own = next;
  parts.push_back(input);
  auto rows = mx::concatenate(parts, 1);
  // The source row of position `p` of run `r`, counted from its first row
  // (negative: before the run).
  auto sourceRow = [&](std::size_t r, int p) -> std::int32_t {
    // With width 3 and one run that has a state, the state fills rows 1 and 2 and the pass starts
    // at row 3, so p = -1 gives 1 + 2 - 1 = 2, the state's newest row. Callers never go below p =
    // -back.
    if (p >= 0) return own + runs[r].begin + p;
    if (stateRow[r] >= 0) return stateRow[r] + back + p;
    return 0;
  };
  auto rowsAt = [&](const mx::array& from, const std::vector<std::int32_t>& index) {
    return mx::take(from, mx::array(index.data(), {static_cast<int>(index.size())}, mx::int32), 1);
  };

  // Tap k of the row at position i of its run reads position i - back + k.
  auto source = mx::astype(rows, mx::float32);
  std::optional<mx::array> sum;
  // Entries start at 0, so a row that no run covers would read the zero row for every tap.
  std::vector<std::int32_t> index(static_cast<std::size_t>(L));
  for (int k = 0; k < width; ++k) {
    for (std::size_t r = 0; r < runs.size(); ++r)
      for (int i = 0; i < runs[r].rows; ++i)
        index[static_cast<std::size_t>(runs[r].begin + i)] = sourceRow(r, i - back + k);
    auto term = mx::multiply(rowsAt(source, index), taps[static_cast<std::size_t>(k)]);
    sum = sum ? mx::add(*sum, term) : term;
  }

  ConvolvedRuns result{*sum, std::vector<std::optional<mx::array>>(runs.size())};
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!keep[r] || back == 0) continue;
    std::vector<std::int32_t> last;
    // A run shorter than the state borrows from the old one: with back = 3 and one row, p runs
    // over -2, -1 and 0, so the state keeps its length.
    for (int p = runs[r].rows - back; p < runs[r].rows; ++p) last.push_back(sourceRow(r, p));
    result.last[r] = mx::contiguous(rowsAt(rows, last));
  }
  return result;
}

mx::array ShortConvolution::operator()(const mx::array& x, Pass& pass, int layer) const {
  const int B = x.shape(0), L = x.shape(1), H = hidden;
  auto projected = (*in)(x);
  auto part = [&](int i) { return mx::slice(projected, {0, 0, i * H}, {B, L, (i + 1) * H}); };
  auto gate = part(0), output = part(1);
  auto gated = mx::multiply(gate, part(2));  // B·x
  const int keep = width - 1;  // positions of the state
  const auto runs = pass.runs(layer, L);

  std::vector<const mx::array*> states(runs.size(), nullptr);
  std::vector<bool> kept(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    // Set before the width check, so that a layer of width 1 still reports its rows below, with an
    // empty state.
    kept[r] = pass.keepsRecurrentState(r);
    if (keep == 0) continue;
    const RecurrentState* state = pass.recurrentState(layer, r);
    if (!state) {
      // Without this check a run in mid-sequence would silently read zeros in place of its earlier
      // inputs.
      if (runs[r].position != 0)
        throw std::logic_error("[runtime] a short convolution continues a sequence without its state");
      continue;
    }
    if (state->size() != 1 || (*state)[0].shape() != mx::Shape{B, keep, H} ||
        (*state)[0].dtype() != gated.dtype())
      throw std::logic_error("[runtime] a short convolution's state does not fit the layer");
    // Borrowed, not copied: the pass's state must stay in place until convolveRuns has read it,
    // and new states are stored only after that.
    states[r] = &(*state)[0];
  }
  auto convolution = convolveRuns(gated, runs, states, taps, kept);
  auto sum = convolution.sum;
  if (bias) sum = mx::add(sum, *bias);
  // The bias is added in float32 first, so the sum is rounded to the activations' type once.
  auto convolved = mx::astype(sum, gated.dtype());

  // The state after each kept run: its last `keep` positions.
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!kept[r]) continue;
    RecurrentState state;
    if (convolution.last[r]) state.push_back(*convolution.last[r]);
    pass.keepRecurrentState(layer, r, runs[r].rows, std::move(state));
  }
  return (*out)(mx::multiply(output, convolved));
}

ShortConvolution loadShortConvolution(WeightStore& w, const std::string& prefix, int hidden,
                                      int width, bool bias) {
  ShortConvolution c;
  c.hidden = hidden;
  c.width = width;
  c.in = w.linear(prefix + "in_proj", hidden, 3 * hidden, bias);
  c.out = w.linear(prefix + "out_proj", hidden, hidden, bias);
  const std::string name = prefix + "conv.weight";
  // MLX's layout when the checkpoint has it (a width of 1 reads alike).
  mx::Shape shape{hidden, 1, width};
  if (auto stored = w.shapeOf(name); stored && *stored == mx::Shape{hidden, width, 1})
    shape = *stored;
  // Either layout has the same element order, as the extra axis has size 1, so a reshape suffices
  // without a transpose.
  auto weight = mx::astype(mx::reshape(w.tensor(name, shape), {hidden, width}), mx::float32);
  for (int k = 0; k < width; ++k)
    c.taps.push_back(mx::contiguous(mx::reshape(
        mx::slice(weight, {0, k}, {hidden, k + 1}), {hidden})));
  if (bias) c.bias = mx::astype(w.tensor(prefix + "conv.bias", {hidden}), mx::float32);
  return c;
}

}  // namespace velto::runtime

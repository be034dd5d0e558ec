#pragma once
// Where the rows of one forward pass sit: the position of each row (for the
// rotary embedding), the keys and values each row's attention sees, and the
// state each recurrent layer carries into the pass's rows. A pass is fresh
// (positions from 0, no history), continues a generation's key-value cache, or
// packs several segments of different prompts (PackedPass).

#include <cstddef>
#include <cstdint>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/cpu/attention.h"

namespace velto::runtime {

namespace mx = mlx::core;

// How a layer attends: the logits' scale, a sliding window (a query sees only
// the last `window` positions up to its own; 0 for all) and a soft cap of the
// logits (0 for none). The CPU kernel takes them as they are.
using AttentionOptions = cpu::AttentionOptions;

// What a recurrent layer carries from one position of a sequence to the next
// (a short convolution's last inputs, a delta rule's state per head); its
// arrays are the layer's own business.
using RecurrentState = std::vector<mx::array>;

// Rows [begin, begin + rows) of a pass: consecutive positions of one sequence,
// the first at `position`.
struct SequenceRun {
  int begin = 0, rows = 0;
  std::int64_t position = 0;
};

class Pass {
 public:
  virtual ~Pass() = default;

  // The position of the pass's first row in `layer` when its rows are
  // consecutive positions.
  virtual int offset(int layer) const = 0;
  // One position per row when they are not; null otherwise.
  virtual const std::vector<std::int64_t>* positions() const { return nullptr; }

  // Scaled dot-product attention of the pass's queries (B x H x L x D, rotated)
  // over the keys they see, given the pass's own keys and values.
  virtual mx::array attend(const mx::array& queries, const mx::array& keys,
                           const mx::array& values, const AttentionOptions& options,
                           int layer) = 0;
  // The attention of `layer` over the keys and values that the earlier layer
  // `source` attended over in this pass, `keys` and `values` being its rows of
  // this pass: the same result as attend() with them as the layer's own, which
  // is what it does unless the pass can hand over the source's history itself
  // (a cache then keeps them once).
  virtual mx::array attendShared(const mx::array& queries, const mx::array& keys,
                                 const mx::array& values, const AttentionOptions& options,
                                 int layer, int /*source*/) {
    return attend(queries, keys, values, options, layer);
  }
  // The same with only a scale: every key up to the query's position, no cap.
  mx::array attend(const mx::array& queries, const mx::array& keys, const mx::array& values,
                   float scale, int layer) {
    return attend(queries, keys, values, AttentionOptions{scale}, layer);
  }

  // Recurrent layers run each run of the pass over its own sequence: from the
  // state the sequence had before the run (none when the run starts it),
  // handing back the state after the run's last row where it is kept.
  //
  // The pass's `rows` rows in `layer` as runs in row order: one run unless the
  // pass packs several sequences.
  virtual std::vector<SequenceRun> runs(int layer, int rows) const {
    return {{0, rows, offset(layer)}};
  }
  // The state of `layer` before run `run`; null when the run starts its
  // sequence.
  virtual const RecurrentState* recurrentState(int, std::size_t) const { return nullptr; }
  // Whether the state after run `run` is kept (for the passes after it).
  virtual bool keepsRecurrentState(std::size_t) const { return false; }
  // The state of `layer` after the last of run `run`'s `rows` rows, where it
  // is kept.
  virtual void keepRecurrentState(int, std::size_t, int, RecurrentState) {}
};

// A pass over a whole prompt: positions from 0, causal, nothing kept.
class FreshPass final : public Pass {
 public:
  int offset(int) const override { return 0; }
  using Pass::attend;
  mx::array attend(const mx::array& queries, const mx::array& keys, const mx::array& values,
                   const AttentionOptions& options, int layer) override;
};

}  // namespace velto::runtime

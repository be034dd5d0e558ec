#pragma once
// A forward pass over segments of several prompts at once. Each segment
// continues a prefix whose keys and values (and recurrent layers' states) an
// earlier pass computed, or starts at position 0, and its rows see only that
// prefix and the segment's own earlier rows: a block-diagonal causal mask over
// the pass, and for recurrent layers one run per segment from the prefix's
// state. With kernels whose rows are independent of the rest of the pass (the
// CPU kernels), a segment row's hidden state has the very bits the same
// tokens give in a pass of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/passes/pass.h"

namespace velto::runtime {

// Keys and values of positions [0, length()) in every attention layer, as
// pieces that follow one another along the positions, and every recurrent
// layer's state after position length() - 1. Immutable; shared by the segments
// and prefixes that continue it.
class KeyValuePrefix {
 public:
  int length() const { return length_; }
  const std::vector<mx::array>& keys(int layer) const { return keys_.at(layer); }
  const std::vector<mx::array>& values(int layer) const { return values_.at(layer); }
  // Null for a layer without one (attention).
  const RecurrentState* recurrent(int layer) const {
    const auto& state = recurrent_.at(layer);
    return state ? &*state : nullptr;
  }
  // Every array it holds, layer by layer, for evaluation.
  std::vector<mx::array> arrays() const;

 private:
  friend class PackedPass;
  std::vector<std::vector<mx::array>> keys_, values_;  // [layer][piece]
  std::vector<std::optional<RecurrentState>> recurrent_;  // [layer]
  int length_ = 0;
};

struct PackedSegment {
  std::shared_ptr<const KeyValuePrefix> prefix;  // null: the segment starts at position 0
  int length = 0;                                // rows of the pass
  bool kept = false;  // its keys and states are kept for later passes (see PackedPass::prefix)
};

class PackedPass final : public Pass {
 public:
  // The segments in the order of the pass's rows. Throws std::invalid_argument
  // without segments or with an empty one.
  PackedPass(std::vector<PackedSegment> segments, int layers);

  int rows() const { return static_cast<int>(positions_.size()); }
  // Row of the pass where segment `s` starts.
  int start(std::size_t s) const { return starts_.at(s); }

  int offset(int) const override { return 0; }
  const std::vector<std::int64_t>* positions() const override { return &positions_; }
  using Pass::attend;
  mx::array attend(const mx::array& queries, const mx::array& keys, const mx::array& values,
                   const AttentionOptions& options, int layer) override;

  // One run per segment, from its prefix's state.
  std::vector<SequenceRun> runs(int layer, int rows) const override;
  const RecurrentState* recurrentState(int layer, std::size_t s) const override;
  bool keepsRecurrentState(std::size_t s) const override { return segments_.at(s).kept; }
  void keepRecurrentState(int layer, std::size_t s, int rows, RecurrentState state) override;

  // The prefix that kept segment `s` makes of its own prefix, for segments of
  // a later pass: copies of its rows of this pass's keys and values, taken as
  // each layer attends (so that the pass's arrays can go right after), and
  // the recurrent layers' states after its last row. Call it after the
  // forward pass has been built, and evaluate its arrays() before the pass's
  // other results so that those copies come early.
  std::shared_ptr<const KeyValuePrefix> prefix(std::size_t s) const;

 private:
  std::vector<PackedSegment> segments_;
  std::vector<int> starts_;
  std::vector<std::int64_t> positions_;
  int layers_;
  std::vector<std::shared_ptr<KeyValuePrefix>> kept_;  // per segment; null unless kept
  std::vector<char> ran_;  // per layer: it attended or kept its states
};

}  // namespace velto::runtime

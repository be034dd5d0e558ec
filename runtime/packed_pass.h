#pragma once
// A forward pass over segments of several prompts at once. Each segment
// continues a prefix whose keys and values an earlier pass computed (or starts
// at position 0), and its rows see only that prefix and the segment's own
// earlier rows: a block-diagonal causal mask over the pass. With kernels whose
// rows are independent of the rest of the pass (the CPU kernels), a segment
// row's hidden state has the very bits the same tokens give in a pass of
// their own.

#include <cstdint>
#include <memory>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/pass.h"

namespace velto::runtime {

// Keys and values of positions [0, length()) in every layer, as pieces that
// follow one another along the positions. Immutable; shared by the segments
// and prefixes that continue it.
class KeyValuePrefix {
 public:
  int length() const { return length_; }
  const std::vector<mx::array>& keys(int layer) const { return keys_.at(layer); }
  const std::vector<mx::array>& values(int layer) const { return values_.at(layer); }
  // Every array it holds, for evaluation.
  std::vector<mx::array> arrays() const;

 private:
  friend class PackedPass;
  std::vector<std::vector<mx::array>> keys_, values_;  // [layer][piece]
  int length_ = 0;
};

struct PackedSegment {
  std::shared_ptr<const KeyValuePrefix> prefix;  // null: the segment starts at position 0
  int length = 0;                                // rows of the pass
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
  mx::array attend(const mx::array& queries, const mx::array& keys, const mx::array& values,
                   float scale, int layer) override;

  // The prefix that segment `s`'s first `length` rows make of its own prefix,
  // holding copies of this pass's keys and values (so that the pass's arrays
  // can go), for segments of a later pass. Call it after the forward pass has
  // been built (every layer attended).
  std::shared_ptr<const KeyValuePrefix> extend(std::size_t s, int length) const;

 private:
  std::vector<PackedSegment> segments_;
  std::vector<int> starts_;
  std::vector<std::int64_t> positions_;
  std::vector<std::vector<mx::array>> own_;  // per layer: the pass's keys, values
};

}  // namespace velto::runtime

#pragma once
// Where the rows of one forward pass sit: the position of each row (for the
// rotary embedding) and the keys and values each row's attention sees. A pass
// is fresh (positions from 0, no history), continues a generation's key-value
// cache, or packs several segments of different prompts (PackedPass).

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
  // The same with only a scale: every key up to the query's position, no cap.
  mx::array attend(const mx::array& queries, const mx::array& keys, const mx::array& values,
                   float scale, int layer) {
    return attend(queries, keys, values, AttentionOptions{scale}, layer);
  }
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

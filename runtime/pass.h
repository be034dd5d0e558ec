#pragma once
// Where the rows of one forward pass sit: the position of each row (for the
// rotary embedding) and the keys and values each row's attention sees. A pass
// is fresh (positions from 0, no history), continues a generation's key-value
// cache, or packs several segments of different prompts (PackedPass).

#include <cstdint>
#include <vector>

#include <mlx/mlx.h>

namespace velto::runtime {

namespace mx = mlx::core;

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
                           const mx::array& values, float scale, int layer) = 0;
};

// A pass over a whole prompt: positions from 0, causal, nothing kept.
class FreshPass final : public Pass {
 public:
  int offset(int) const override { return 0; }
  mx::array attend(const mx::array& queries, const mx::array& keys, const mx::array& values,
                   float scale, int layer) override;
};

}  // namespace velto::runtime

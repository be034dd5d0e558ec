#pragma once
// The key-value cache of one generation: per decoder layer, keys and values of
// every position so far, in buffers that grow in steps so that appending a
// token is a slice update rather than a copy of the history; per recurrent
// layer, its state after the last position so far.

#include <optional>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/passes/pass.h"

namespace velto::runtime {

namespace mx = mlx::core;

class KVCache final : public Pass {
 public:
  explicit KVCache(int layers, int step = 256);

  // Positions cached in `layer` before the current update.
  int offset(int layer) const override { return layers_.at(layer).offset; }

  // Appends the pass's keys and values to `layer`, then attends over all of
  // the layer's positions so far.
  using Pass::attend;
  mx::array attend(const mx::array& queries, const mx::array& keys, const mx::array& values,
                   const AttentionOptions& options, int layer) override;

  // Attends over `source`'s keys and values so far (appended in this pass),
  // keeping none for `layer`: only its count of positions.
  mx::array attendShared(const mx::array& queries, const mx::array& keys, const mx::array& values,
                         const AttentionOptions& options, int layer, int source) override;

  // Appends `keys` and `values` (B x H x L x D) to `layer` and returns all the
  // layer's keys and values so far.
  std::pair<mx::array, mx::array> update(int layer, const mx::array& keys,
                                         const mx::array& values);
  // The same, returning the whole buffers (their first offset(layer)
  // positions are the layer's so far).
  std::pair<mx::array, mx::array> append(int layer, const mx::array& keys,
                                         const mx::array& values);

  // A recurrent layer continues the state its last pass left: the cache's
  // rows are one run.
  const RecurrentState* recurrentState(int layer, std::size_t run) const override;
  bool keepsRecurrentState(std::size_t) const override { return true; }
  // Replaces the layer's state and counts the run's positions.
  void keepRecurrentState(int layer, std::size_t run, int rows, RecurrentState state) override;

  // The arrays that hold the cache, for evaluation between prompt chunks.
  std::vector<mx::array> state() const;
  // The positions each attention layer's key and value buffers hold now
  // (layers without keys, recurrent ones, are left out).
  std::vector<int> capacities() const;

  // Buffers grow in steps up to `positions` at most (a generation's prompt
  // and the tokens it can still feed back), so that a request that ends soon
  // holds no positions it never reaches; updates past it still grow as needed.
  // 0 (the default) is no limit.
  void limitCapacity(int positions);
  // The first growth makes room for `positions` at once (a prompt about to be
  // passed in chunks), within the limit: a buffer grown chunk by chunk would be
  // copied at each step, its old and new copies alive together.
  void reserve(int positions);

 private:
  struct Layer {
    std::optional<mx::array> keys;
    std::optional<mx::array> values;
    std::optional<RecurrentState> recurrent;
    int offset = 0;
  };

  std::vector<Layer> layers_;
  int step_;
  int limit_ = 0;
  int reserved_ = 0;
};

}  // namespace velto::runtime

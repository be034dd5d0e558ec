/*
 * Splits the row axis of one forward pass among several segments and lets each continue a stored
 * history. The constructor fixes every segment's first row and the position of each row. While
 * layers run, attend and keepRecurrentState fill the prefixes of kept segments and flag the layer
 * in ran_. prefix() hands such a prefix out only once every layer is flagged, so it comes after
 * the whole pass has been built.
 */
#include "runtime/passes/packed_pass.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/cpu/attention.h"

namespace velto::runtime {

namespace {

// Rows [begin, end) of a B x H x L x D array.
mx::array rowsOf(const mx::array& a, int begin, int end) {
  return mx::slice(a, {0, 0, begin, 0}, {a.shape(0), a.shape(1), end, a.shape(3)});
}

}  // namespace

std::vector<mx::array> KeyValuePrefix::arrays() const {
  std::vector<mx::array> all;
  // The loop indexes all three vectors by the size of keys_; PackedPass resizes them together to
  // one entry per layer.
  for (std::size_t layer = 0; layer < keys_.size(); ++layer) {
    all.insert(all.end(), keys_[layer].begin(), keys_[layer].end());
    all.insert(all.end(), values_[layer].begin(), values_[layer].end());
    if (recurrent_[layer]) all.insert(all.end(), recurrent_[layer]->begin(), recurrent_[layer]->end());
  }
  return all;
}

// The body reads segments_, since the parameter has been moved from. The clamp on layers keeps a
// negative count from turning into a huge size.
PackedPass::PackedPass(std::vector<PackedSegment> segments, int layers)
    : segments_(std::move(segments)), layers_(layers), kept_(segments_.size()),
      ran_(static_cast<std::size_t>(std::max(layers, 0)), 0) {
  if (segments_.empty()) throw std::invalid_argument("[runtime] a packed pass needs segments");
  int row = 0;
  for (const auto& segment : segments_) {
    if (segment.length <= 0)
      throw std::invalid_argument("[runtime] a packed segment needs at least one row");
    if (segment.prefix && static_cast<int>(segment.prefix->keys_.size()) != layers)
      throw std::invalid_argument("[runtime] a packed segment's prefix has " +
                                  std::to_string(segment.prefix->keys_.size()) +
                                  " layers, the model " + std::to_string(layers));
    starts_.push_back(row);
    if (segment.kept) {
      auto& prefix = kept_[starts_.size() - 1];
      prefix = std::make_shared<KeyValuePrefix>();
      // Copies the lists of array handles, not their data, so pieces pushed later extend this
      // prefix and leave the shared one as it was.
      if (segment.prefix) *prefix = *segment.prefix;
      prefix->keys_.resize(static_cast<std::size_t>(layers));
      prefix->values_.resize(static_cast<std::size_t>(layers));
      prefix->recurrent_.resize(static_cast<std::size_t>(layers));
      // With a prefix of 5 positions and a segment of 3 rows, the kept length is 8 and the rows
      // get positions 5, 6 and 7.
      prefix->length_ += segment.length;
    }
    const int first = segment.prefix ? segment.prefix->length() : 0;
    for (int i = 0; i < segment.length; ++i) positions_.push_back(first + i);
    row += segment.length;
  }
}

mx::array PackedPass::attend(const mx::array& queries, const mx::array& keys,
                             const mx::array& values, const AttentionOptions& options,
                             int layer) {
  if (layer < 0 || layer >= layers_)
    throw std::invalid_argument("[runtime] a packed pass has no layer " + std::to_string(layer));
  // Set even when no segment is kept, as prefix() checks layers, not segments.
  ran_[static_cast<std::size_t>(layer)] = 1;
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    if (!kept_[s]) continue;
    const int begin = starts_[s], end = begin + segments_[s].length;
    // A whole-pass segment's rows are the arrays themselves (no copy).
    kept_[s]->keys_[layer].push_back(mx::contiguous(rowsOf(keys, begin, end)));
    kept_[s]->values_[layer].push_back(mx::contiguous(rowsOf(values, begin, end)));
  }
  std::vector<cpu::AttentionSegment> segments;
  segments.reserve(segments_.size());
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const auto& segment = segments_[s];
    cpu::AttentionSegment piece;
    piece.queryBegin = starts_[s];
    piece.queries = segment.length;
    if (segment.prefix) {
      piece.keys = segment.prefix->keys(layer);
      piece.values = segment.prefix->values(layer);
    }
    // The segment's own rows go last, after its history, so the pieces run in position order. They
    // land in a local copy of the prefix's list.
    piece.keys.push_back(rowsOf(keys, starts_[s], starts_[s] + segment.length));
    piece.values.push_back(rowsOf(values, starts_[s], starts_[s] + segment.length));
    segments.push_back(std::move(piece));
  }
  return cpu::packedAttention(queries, segments, options);
}

std::vector<SequenceRun> PackedPass::runs(int layer, int rows) const {
  if (layer < 0 || layer >= layers_)
    throw std::invalid_argument("[runtime] a packed pass has no layer " + std::to_string(layer));
  if (rows != this->rows())
    throw std::invalid_argument("[runtime] a packed pass of " + std::to_string(this->rows()) +
                                " rows is given " + std::to_string(rows));
  std::vector<SequenceRun> all;
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const auto& prefix = segments_[s].prefix;
    // Segments of 3 rows after a 5-position prefix and 2 rows without one give runs {0, 3, 5} and
    // {3, 2, 0}.
    all.push_back({starts_[s], segments_[s].length, prefix ? prefix->length() : 0});
  }
  return all;
}

const RecurrentState* PackedPass::recurrentState(int layer, std::size_t s) const {
  const auto& prefix = segments_.at(s).prefix;
  // Null also when the prefix holds no state for this layer.
  return prefix ? prefix->recurrent(layer) : nullptr;
}

void PackedPass::keepRecurrentState(int layer, std::size_t s, int, RecurrentState state) {
  if (layer < 0 || layer >= layers_)
    throw std::invalid_argument("[runtime] a packed pass has no layer " + std::to_string(layer));
  const auto& prefix = kept_.at(s);
  if (!prefix) throw std::invalid_argument("[runtime] packed segment " + std::to_string(s) +
                                           " does not keep its state");
  // Overwrites the state copied from the segment's own prefix, unlike keys and values, which
  // accumulate.
  prefix->recurrent_[static_cast<std::size_t>(layer)] = std::move(state);
  // A recurrent layer need not go through attend, so it is flagged here.
  ran_[static_cast<std::size_t>(layer)] = 1;
}

std::shared_ptr<const KeyValuePrefix> PackedPass::prefix(std::size_t s) const {
  const auto& prefix = kept_.at(s);
  if (!prefix) throw std::invalid_argument("[runtime] packed segment " + std::to_string(s) +
                                           " does not keep its keys");
  for (int layer = 0; layer < layers_; ++layer)
    if (!ran_[static_cast<std::size_t>(layer)])
      throw std::logic_error("[runtime] a prefix is taken before its pass was built");
  return prefix;
}

}  // namespace velto::runtime

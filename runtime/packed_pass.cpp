/*
 * Lays the segments of several prompts end to end along the row axis and keeps their attention
 * apart. The constructor fixes each segment's first row and each row's position. While the model
 * is built, attend records every layer's keys and values and hands the CPU kernel a separate list
 * of key pieces per segment. Only then can extend cut a segment's rows out of that record to form
 * a prefix for a later pass.
 */
#include "runtime/packed_pass.h"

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
  for (const auto* side : {&keys_, &values_})
    for (const auto& layer : *side) all.insert(all.end(), layer.begin(), layer.end());
  return all;
}

PackedPass::PackedPass(std::vector<PackedSegment> segments, int layers)
    : segments_(std::move(segments)), own_(static_cast<std::size_t>(layers)) {
  if (segments_.empty()) throw std::invalid_argument("[runtime] a packed pass needs segments");
  int row = 0;
  // Reads the member, since the parameter has been moved from.
  for (const auto& segment : segments_) {
    if (segment.length <= 0)
      throw std::invalid_argument("[runtime] a packed segment needs at least one row");
    if (segment.prefix && static_cast<int>(segment.prefix->keys_.size()) != layers)
      throw std::invalid_argument("[runtime] a packed segment's prefix has " +
                                  std::to_string(segment.prefix->keys_.size()) +
                                  " layers, the model " + std::to_string(layers));
    starts_.push_back(row);
    // Positions continue the segment's prefix, while rows count through the pass. A segment of 3
    // rows after a prefix of 10, then one of 2 rows without a prefix, give starts 0, 3 and
    // positions 10, 11, 12, 0, 1.
    const int first = segment.prefix ? segment.prefix->length() : 0;
    for (int i = 0; i < segment.length; ++i) positions_.push_back(first + i);
    row += segment.length;
  }
}

mx::array PackedPass::attend(const mx::array& queries, const mx::array& keys,
                             const mx::array& values, float scale, int layer) {
  own_.at(static_cast<std::size_t>(layer)) = {keys, values};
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
    // The segment's own rows go last, so the pieces follow position order. No other segment's rows
    // are added, which is what keeps prompts from seeing each other.
    piece.keys.push_back(rowsOf(keys, starts_[s], starts_[s] + segment.length));
    piece.values.push_back(rowsOf(values, starts_[s], starts_[s] + segment.length));
    segments.push_back(std::move(piece));
  }
  return cpu::packedAttention(queries, segments, cpu::AttentionOptions{scale});
}

std::shared_ptr<const KeyValuePrefix> PackedPass::extend(std::size_t s, int length) const {
  const auto& segment = segments_.at(s);
  if (length <= 0 || length > segment.length)
    throw std::invalid_argument("[runtime] a prefix extends by 1 to " +
                                std::to_string(segment.length) + " rows, not " +
                                std::to_string(length));
  auto prefix = std::make_shared<KeyValuePrefix>();
  // Copies the lists of pieces, so the old prefix stays unchanged for others that share it.
  if (segment.prefix) *prefix = *segment.prefix;
  // Creates the empty layers when there was no prefix; otherwise the constructor has already
  // checked that the sizes match.
  prefix->keys_.resize(own_.size());
  prefix->values_.resize(own_.size());
  for (std::size_t layer = 0; layer < own_.size(); ++layer) {
    // A layer's entry is empty until attend stores its two arrays.
    if (own_[layer].size() != 2)
      throw std::logic_error("[runtime] a prefix is extended before its pass was built");
    const int begin = starts_[s];
    prefix->keys_[layer].push_back(mx::contiguous(rowsOf(own_[layer][0], begin, begin + length)));
    prefix->values_[layer].push_back(
        mx::contiguous(rowsOf(own_[layer][1], begin, begin + length)));
  }
  prefix->length_ += length;
  return prefix;
}

}  // namespace velto::runtime

/*
 * Stores keys and values per layer in buffers with spare room along the position axis, so that
 * most steps of a generation write into existing space. Each layer's offset counts the positions
 * filled; anything beyond it in a buffer is padding and must not be attended to. append writes new
 * rows and moves the offset, and attend builds on it, either passing the offset to the CPU kernel
 * or slicing the padding off through update. Layers with recurrent state keep that in the same
 * entries and advance the same offset.
 */
#include "runtime/passes/kv_cache.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/cpu/attention.h"
#include "runtime/cpu/elementwise.h"
#include "runtime/cpu/products.h"
#include "runtime/layers/layers.h"

namespace velto::runtime {

KVCache::KVCache(int layers, int step) : layers_(layers), step_(step) {
  if (step <= 0) throw std::invalid_argument("[kv-cache] step must be positive");
}

namespace {

// `buffer` grown along axis 2 to hold at least `needed` positions (a whole
// number of steps, or `limit` when that is less and still enough), keeping its
// first `used` ones; a first buffer holds at least `reserved` positions.
mx::array grow(const std::optional<mx::array>& buffer, const mx::array& like,
               int used, int needed, int step, int limit, int reserved) {
  // The reservation counts only for a first buffer; later growth follows the actual need.
  if (!buffer) needed = std::max(needed, reserved);
  // Rounds up to whole steps: 300 positions with a step of 256 give 555 / 256 = 2 steps, so 512.
  int capacity = (needed + step - 1) / step * step;
  // A limit of 400 would cut that 512 to 400, but a limit of 280 is ignored because 300 positions
  // must fit. A limit of 0 therefore never applies to a non-empty request.
  if (limit >= needed && limit < capacity) capacity = limit;
  auto shape = like.shape();
  shape[2] = capacity;
  auto fresh = mx::zeros(shape, like.dtype());
  if (!buffer || used == 0) return fresh;
  auto start = mx::Shape{0, 0, 0, 0};
  auto stop = buffer->shape();
  stop[2] = used;
  return mx::slice_update(fresh, mx::slice(*buffer, start, stop), start, stop);
}

}  // namespace

std::pair<mx::array, mx::array> KVCache::append(int layer, const mx::array& keys,
                                                const mx::array& values) {
  auto& entry = layers_.at(layer);
  int length = keys.shape(2);
  int end = entry.offset + length;
  // Checking the keys is enough: both buffers grow together with the same arguments and so have
  // the same capacity.
  if (!entry.keys || entry.keys->shape(2) < end) {
    entry.keys = grow(entry.keys, keys, entry.offset, end, step_, limit_, reserved_);
    entry.values = grow(entry.values, values, entry.offset, end, step_, limit_, reserved_);
  }
  auto start = mx::Shape{0, 0, entry.offset, 0};
  auto stopK = keys.shape();
  stopK[2] = end;
  auto stopV = values.shape();
  stopV[2] = end;
  // On the CPU our update: the same positions written, its copies over the team.
  const auto write = [&](const mx::array& buffer, const mx::array& rows, const mx::Shape& stop) {
    if (cpu::onCpu() && cpu::writePositionsSupported(buffer, rows, entry.offset))
      return cpu::writePositions(buffer, rows, entry.offset);
    return mx::slice_update(buffer, rows, start, stop);
  };
  entry.keys = write(*entry.keys, keys, stopK);
  entry.values = write(*entry.values, values, stopV);
  // Moves only after both writes, since write reads the old offset as the place to start.
  entry.offset = end;
  return {*entry.keys, *entry.values};
}

// Returns only the filled positions, for attention code that takes the length from the array's
// shape; append returns whole buffers, padding included.
std::pair<mx::array, mx::array> KVCache::update(int layer, const mx::array& keys,
                                                const mx::array& values) {
  auto [k, v] = append(layer, keys, values);
  auto stopK = k.shape();
  stopK[2] = layers_.at(layer).offset;
  auto stopV = v.shape();
  stopV[2] = stopK[2];
  auto zero = mx::Shape{0, 0, 0, 0};
  return {mx::slice(k, zero, stopK), mx::slice(v, zero, stopV)};
}

mx::array KVCache::attend(const mx::array& queries, const mx::array& keys,
                          const mx::array& values, const AttentionOptions& options, int layer) {
  // On the CPU the attention reads the first positions of the updated buffers
  // as they are: no views of them in the graph (the same bits: the kernel sees
  // the same keys at the same addresses).
  if (cpu::onCpu() && cpu::attentionSupported(queries.dtype(), keys.dtype(), values.dtype())) {
    auto [k, v] = append(layer, keys, values);
    // The buffers' shape gives their capacity, so the filled length is passed separately. It is
    // read after append and thus includes the new rows.
    return cpu::attention(queries, k, v, options, layers_.at(layer).offset);
  }
  auto [k, v] = update(layer, keys, values);
  return runtime::attend(queries, k, v, options);
}

// Attends over another layer's cached keys and values instead of storing its own. The keys
// argument serves only to count the rows by which this layer's offset advances.
mx::array KVCache::attendShared(const mx::array& queries, const mx::array& keys,
                                const mx::array&, const AttentionOptions& options, int layer,
                                int source) {
  auto& own = layers_.at(layer);
  const auto& from = layers_.at(source);
  own.offset += keys.shape(2);
  // Equal offsets show that the source has already taken in this pass's rows. If both stood at 10
  // and the pass has 3 rows, a source that ran first is at 13, as is this layer; one that has not
  // is still at 10 and the call throws.
  if (source >= layer || own.offset != from.offset || !from.keys)
    throw std::logic_error("[kv-cache] a layer shares keys its source has not cached");
  if (cpu::onCpu() && cpu::attentionSupported(queries.dtype(), from.keys->dtype(),
                                              from.values->dtype()))
    return cpu::attention(queries, *from.keys, *from.values, options, from.offset);
  auto stop = from.keys->shape();
  stop[2] = from.offset;
  auto stopV = from.values->shape();
  stopV[2] = from.offset;
  auto zero = mx::Shape{0, 0, 0, 0};
  return runtime::attend(queries, mx::slice(*from.keys, zero, stop),
                         mx::slice(*from.values, zero, stopV), options);
}

mx::array FreshPass::attend(const mx::array& queries, const mx::array& keys,
                            const mx::array& values, const AttentionOptions& options, int) {
  return runtime::attend(queries, keys, values, options);
}

// Null until a state has been kept for the layer. The pointer leads into the cache's own entry, so
// keeping a new state changes what it shows.
const RecurrentState* KVCache::recurrentState(int layer, std::size_t run) const {
  if (run != 0) throw std::invalid_argument("[kv-cache] a cache's pass is one run");
  const auto& entry = layers_.at(layer);
  return entry.recurrent ? &*entry.recurrent : nullptr;
}

void KVCache::keepRecurrentState(int layer, std::size_t run, int rows, RecurrentState state) {
  if (run != 0) throw std::invalid_argument("[kv-cache] a cache's pass is one run");
  auto& entry = layers_.at(layer);
  entry.recurrent = std::move(state);
  // Recurrent layers do not go through append, so their rows are counted here; doing both in one
  // pass would count them twice.
  entry.offset += rows;
}

void KVCache::limitCapacity(int positions) {
  if (positions < 0)
    throw std::invalid_argument("[kv-cache] the capacity limit must not be negative");
  // Takes effect at the next growth; buffers already allocated keep their size.
  limit_ = positions;
}

void KVCache::reserve(int positions) {
  if (positions < 0)
    throw std::invalid_argument("[kv-cache] the reserved positions must not be negative");
  // Has an effect only on layers that have no buffer yet, so it belongs before the first append.
  reserved_ = positions;
}

// Layers contribute only what they hold, so an index in the result does not identify a layer. Key
// and value buffers come whole, with their padding.
std::vector<mx::array> KVCache::state() const {
  std::vector<mx::array> arrays;
  for (const auto& layer : layers_) {
    if (layer.keys) arrays.push_back(*layer.keys);
    if (layer.values) arrays.push_back(*layer.values);
    if (layer.recurrent) arrays.insert(arrays.end(), layer.recurrent->begin(), layer.recurrent->end());
  }
  return arrays;
}

std::vector<int> KVCache::capacities() const {
  std::vector<int> positions;
  for (const auto& layer : layers_)
    if (layer.keys) positions.push_back(layer.keys->shape(2));
  return positions;
}

}  // namespace velto::runtime

#pragma once
// The blocked attention driver shared by every variant: online softmax over
// key blocks within chunks of kAttentionChunk keys, sums in float32. A variant
// supplies a "mode" (its vector type, its score and accumulation kernels and
// how it lays out queries, keys and values) and instantiates the driver in its
// own translation unit (ByType); everything here has internal linkage, so each
// variant keeps its own copy, compiled for its own instruction set.
//
// A mode M provides:
//   Vec, kLanes               the float32 vector and its width
//   kRows                     rows (query, head pairs) of one strip
//   kKeyBlock                 keys per block, a multiple of kLanes
//   kKeyGranule               1, or 2 when values are summed a pair of keys at a
//                             time (pairs start at even positions)
//   set1(f), load(p), store(p, v), add, sub, mul, max, fma(a, b, c) = a·b + c,
//   exp(v), tanh(v), maxOf(v), sumOf(v) (fixed reduction trees),
//   probability(v): the probability as the values will be weighted by it
//   keepVisible(v, first, lo, hi): lanes whose index first + lane lies outside
//     [lo, hi) become -inf
//   roundTo(type, v): v rounded to a 16-bit type (nearest even) and widened back
//   queryFloats(dims), prepareQuery(p, row, dst): the scaled query (scaledQuery)
//     in the score layout
//   keyFloats(dims), prepareKeys(p, first, count, dst): a key block in the score
//     layout, zero past `count`
//   scores(q, qStride, keys, dims, rows, s): s[r][j] for a strip, every element one
//     chain of multiply-adds over the dimension in order, whatever `rows` is
//   prepareValues(p, first, count, buffer) -> Values: the block's value rows, read
//     in place or widened into `buffer`
//   accumulate(prob, values, j0, j1, o, oStride, dims, rows): for j in [j0, j1) in
//     order, o[r][d] = fma(prob[r][j], value[j][d], o[r][d]) (a pair mode takes a
//     pair whose keys are both in [j0, j1) in one step, a key alone otherwise)
//   storeRow(p, start, o, total): o / total into the output from element `start`
// and may provide, to read keys and values where they are stored for tasks of
// few rows (a decoding step's, for which laying a block out first costs more
// than its products):
//   kStoredRows               the most rows of a task read that way
//   readsStored(p)            whether it can for a block's problem
//   storedScores(q, qStride, p, keys, count, rows, s): the scores prepareKeys
//     then scores give, bit for bit, from the block's rows as stored
//   storedValues(p, first) -> Values: what accumulate takes, giving the sums
//     prepareValues gives
//
// Scores follow MLX's own attention where it rounds: for 16-bit inputs the
// query times the scale and each score are rounded to the inputs' type (so
// 16-bit models decode the tokens the reference decodes); everything after
// (soft cap, softmax, the weighted sum of values) stays in float32, except
// that a mode may round the probabilities it weighs values with (probability).
//
// Why a row's bits are independent of everything but its own inputs:
// - blocks start at multiples of kKeyBlock from key 0 and are taken in order,
//   and chunks (the same for every pass) are merged in order by mergeState;
// - a row skips a block it sees no key of (its state is untouched);
// - masked scores are -inf, so they leave the block maximum alone and their
//   probabilities are exactly +0, which leave the lane sums alone;
// - a row's probabilities multiply values only over its own visible keys, in
//   ascending order; strips split that range between a shared kernel and a
//   single-row kernel, but every element sees the same sequence of operations
//   (and pairs of keys stay the same pairs, see kKeyGranule).

#include <cstdint>
#include <limits>

#include "runtime/cpu/attention_kernels.h"
#include "runtime/cpu/numeric.h"

namespace velto::runtime::cpu {
namespace {
namespace attention {

inline std::int64_t roundUp(std::int64_t n, std::int64_t unit) { return (n + unit - 1) / unit * unit; }
inline std::int64_t atLeast(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
inline std::int64_t atMost(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// Scratch floats are handed out in 64-byte units so every buffer stays aligned.
inline std::int64_t aligned(std::int64_t floats) { return roundUp(floats, 16); }

inline float roundTo(ElementType type, float f) {
  switch (type) {
    case ElementType::bf16: return bf16ToFloat(floatToBf16(f));
    case ElementType::f16: return f16ToFloat(floatToF16(f));
    case ElementType::f32: break;
  }
  return f;
}

// Element d of the query row as the scores take it: q · scale, for 16-bit
// inputs with the scale and the product rounded to the inputs' type, as MLX
// computes it.
inline float scaledQueryAt(const AttentionProblem& p, const void* row, std::int64_t d) {
  return roundTo(p.type, loadAsFloat(row, p.type, d * p.qStride[3]) * roundTo(p.type, p.scale));
}

inline void scaledQuery(const AttentionProblem& p, const void* row, float* dst) {
  for (std::int64_t d = 0; d < p.qkDim; ++d) dst[d] = scaledQueryAt(p, row, d);
}

struct ValueRows {
  const float* base;     // row of the block's first key
  std::int64_t stride;   // floats between rows
};

// Where a task's buffers sit in its scratch: the rows' scaled queries, their
// state in the current chunk (output, lane sums, maximum) and over the chunks
// so far, the current key block in the score layout, its values, and one
// strip's scores.
template <class M>
struct Layout {
  std::int64_t rows, queryWidth, valueWidth;
  std::int64_t query, out, sums, maxima, totalOut, totalSums, totalMaxima, keys, values, probs,
      staging, stagedValues, total;

  Layout(const AttentionProblem& p, std::int64_t queries) {
    // Every kernel takes a strip's rows as they are (no padded rows to clear).
    rows = queries * (p.qHeads / p.kvHeads);
    queryWidth = aligned(M::queryFloats(p.qkDim));
    valueWidth = aligned(p.vDim);
    query = 0;
    out = query + rows * queryWidth;
    sums = out + aligned(rows * valueWidth);
    maxima = sums + aligned(rows * M::kLanes);
    totalOut = maxima + aligned(rows);
    totalSums = totalOut + aligned(rows * valueWidth);
    totalMaxima = totalSums + aligned(rows * M::kLanes);
    keys = totalMaxima + aligned(rows);
    values = keys + aligned(M::keyFloats(p.qkDim));
    probs = values + aligned(M::kKeyBlock * valueWidth);
    staging = probs + aligned(M::kRows * M::kKeyBlock);
    // A block whose keys span two pieces is gathered here first (elements of
    // at most four bytes, one float each).
    stagedValues = staging + (p.pieces ? aligned(M::kKeyBlock * p.qkDim) : 0);
    total = stagedValues + (p.pieces ? aligned(M::kKeyBlock * p.vDim) : 0);
  }
};

template <class M>
inline std::int64_t scratchFloats(const AttentionProblem& p, std::int64_t queries) {
  return Layout<M>(p, queries).total;
}

constexpr float kNoKeys = -std::numeric_limits<float>::infinity();

template <class M>
float expOf(float x) {
  alignas(64) float lanes[M::kLanes];
  M::store(lanes, M::exp(M::set1(x)));
  return lanes[0];
}

// Merges a row's state over one chunk (maximum m, lane sums, output o) into its
// state over the chunks before: both scaled to the larger maximum and added.
// A first chunk is taken as it is; a chunk the row saw nothing of changes
// nothing. The split passes merge with this same function, in the same order.
template <class M>
void mergeState(float& totalMax, float* totalSums, float* totalOut, float m, const float* sums,
                const float* o, std::int64_t width) {
  if (!(m > kNoKeys)) return;
  if (!(totalMax > kNoKeys)) {
    totalMax = m;
    for (int l = 0; l < M::kLanes; ++l) totalSums[l] = sums[l];
    for (std::int64_t d = 0; d < width; ++d) totalOut[d] = o[d];
    return;
  }
  const float top = m > totalMax ? m : totalMax;
  const auto a = M::set1(totalMax == top ? 1.0f : expOf<M>(totalMax - top));
  const auto b = M::set1(m == top ? 1.0f : expOf<M>(m - top));
  M::store(totalSums, M::fma(M::load(totalSums), a, M::mul(M::load(sums), b)));
  for (std::int64_t d = 0; d < width; d += M::kLanes)
    M::store(totalOut + d, M::fma(M::load(totalOut + d), a, M::mul(M::load(o + d), b)));
  totalMax = top;
}

// The scores of one row of a strip, in place: rounded, capped, masked to
// [lo, hi) of the block and exponentiated against the row's new maximum. Updates
// the row's maximum and lane sums and sets the factor its earlier output must be
// scaled by; returns false when the row sees nothing here (then nothing changed).
template <class M>
bool softmaxRow(const AttentionProblem& p, float* s, int lo, int hi, float& maximum,
                float* sums, float& factor) {
  using Vec = typename M::Vec;
  constexpr int kVectors = M::kKeyBlock / M::kLanes;
  const bool masked = lo > 0 || hi < M::kKeyBlock;
  Vec v[kVectors];
  for (int c = 0; c < kVectors; ++c) {
    v[c] = M::load(s + c * M::kLanes);
    if (p.type != ElementType::f32) v[c] = M::roundTo(p.type, v[c]);
    if (p.softCap != 0.0f)
      v[c] = M::mul(M::tanh(M::mul(v[c], M::set1(1.0f / p.softCap))), M::set1(p.softCap));
    if (masked) v[c] = M::keepVisible(v[c], c * M::kLanes, lo, hi);
  }
  Vec top = v[0];
  for (int c = 1; c < kVectors; ++c) top = M::max(top, v[c]);
  const float blockMax = M::maxOf(top);
  if (!(blockMax > kNoKeys)) return false;  // all visible scores -inf (or NaN)
  const float updated = blockMax > maximum ? blockMax : maximum;
  factor = updated == maximum ? 1.0f : expOf<M>(maximum - updated);
  const Vec shift = M::set1(updated);
  for (int c = 0; c < kVectors; ++c) {
    v[c] = M::probability(M::exp(M::sub(v[c], shift)));
    M::store(s + c * M::kLanes, v[c]);
  }
  // Pairwise sum of the block's vectors, then into the running lane sums.
  for (int width = kVectors; width > 1; width /= 2)
    for (int c = 0; c < width / 2; ++c) v[c] = M::add(v[c], v[c + width / 2]);
  M::store(sums, M::fma(M::load(sums), M::set1(factor), v[0]));
  maximum = updated;
  return true;
}

// Prefetches the next key block's key and value rows into the cache, a share
// at a time, so that they arrive while the current block is computed (the
// rows stream from memory once per task).
class NextBlock {
 public:
  NextBlock(const AttentionProblem& p, const char* keys, const char* values, std::int64_t count) {
    const std::int64_t size = p.type == ElementType::f32 ? 4 : 2;
    if (count <= 0 || p.kStride[3] != 1 || p.vStride[3] != 1) return;
    keys_ = keys;
    values_ = values;
    kStride_ = size * p.kStride[2];
    vStride_ = size * p.vStride[2];
    kLines_ = (size * p.qkDim + 63) / 64;
    vLines_ = (size * p.vDim + 63) / 64;
    total_ = count * (kLines_ + vLines_);
  }

  std::int64_t lines() const { return total_; }

  void prefetch(std::int64_t from, std::int64_t to) const {
    for (std::int64_t i = from; i < to && i < total_; ++i) {
      const std::int64_t row = i / (kLines_ + vLines_), line = i % (kLines_ + vLines_);
      const char* at = line < kLines_ ? keys_ + row * kStride_ + 64 * line
                                      : values_ + row * vStride_ + 64 * (line - kLines_);
      __builtin_prefetch(at, 0, 2);
    }
  }

 private:
  const char* keys_ = nullptr;
  const char* values_ = nullptr;
  std::int64_t kStride_ = 0, vStride_ = 0, kLines_ = 0, vLines_ = 0, total_ = 0;
};

template <class M>
concept ReadsStored = requires { M::kStoredRows; };

// Whether a task of `rows` rows reads the block of problem `p` as stored.
template <class M>
bool readsStored(const AttentionProblem& p, std::int64_t rows) {
  if constexpr (ReadsStored<M>) return rows <= M::kStoredRows && M::readsStored(p);
  else return false;
}

template <class M>
auto blockValues(bool stored, const AttentionProblem& p, const void* first, std::int64_t count,
                 float* buffer) {
  if constexpr (ReadsStored<M>)
    if (stored) return M::storedValues(p, first);
  return M::prepareValues(p, first, count, buffer);
}

// The strip's scores from the block as stored, or from its laid-out `keys`.
template <class M>
void blockScores(bool stored, const AttentionProblem& p, const void* first, std::int64_t count,
                 const float* q, std::int64_t qStride, const float* keys, int rows, float* s) {
  if constexpr (ReadsStored<M>)
    if (stored) return M::storedScores(q, qStride, p, first, count, rows, s);
  M::scores(q, qStride, keys, p.qkDim, rows, s);
}

template <class M>
void scaleRow(float* o, std::int64_t width, float factor) {
  const auto f = M::set1(factor);
  for (std::int64_t d = 0; d < width; d += M::kLanes) M::store(o + d, M::mul(M::load(o + d), f));
}

// The rows of one task and their work: row r is query t.queryBegin + r / group
// of head kvHead · group + r % group; rows are ordered by position, so their
// key ranges only move forward.
template <class M>
class TaskRows {
 public:
  static constexpr int kRows = M::kRows;
  static constexpr int kBlock = M::kKeyBlock;

  TaskRows(const AttentionProblem& p, const AttentionTask& t, float* scratch)
      : p_(p), t_(t), layout_(p, t.queryEnd - t.queryBegin), group_(p.qHeads / p.kvHeads),
        size_(p.type == ElementType::f32 ? 4 : 2), scratch_(scratch) {}

  std::int64_t rows() const { return layout_.rows; }
  std::int64_t valueWidth() const { return layout_.valueWidth; }
  std::int64_t position(std::int64_t r) const {
    return p_.keys - p_.queries + t_.queryBegin + r / group_;
  }
  std::int64_t firstKey(std::int64_t r) const {
    return p_.window > 0 ? atLeast(0, position(r) - p_.window + 1) : std::int64_t{0};
  }
  std::int64_t endKey(std::int64_t r) const { return position(r) + 1; }
  std::int64_t firstChunk() const { return firstKey(0) / kAttentionChunk; }
  std::int64_t endChunk() const { return (endKey(rows() - 1) - 1) / kAttentionChunk + 1; }

  float* at(std::int64_t offset) const { return scratch_ + offset; }

  void prepareQueries() {
    const char* base = static_cast<const char*>(p_.q);
    for (std::int64_t r = 0; r < rows(); ++r) {
      const std::int64_t head = t_.kvHead * group_ + r % group_;
      const std::int64_t i = t_.queryBegin + r / group_;
      M::prepareQuery(p_, base + size_ * (t_.batch * p_.qStride[0] + head * p_.qStride[1] + i * p_.qStride[2]),
                      at(layout_.query) + r * layout_.queryWidth);
    }
  }

  // Clears the current chunk's state (and with `total` the running one).
  void reset(bool total) {
    const std::int64_t n = rows();
    for (std::int64_t i = 0; i < n * layout_.valueWidth; ++i) at(layout_.out)[i] = 0.0f;
    for (std::int64_t i = 0; i < n * M::kLanes; ++i) at(layout_.sums)[i] = 0.0f;
    for (std::int64_t r = 0; r < n; ++r) at(layout_.maxima)[r] = kNoKeys;
    if (total)
      for (std::int64_t r = 0; r < n; ++r) at(layout_.totalMaxima)[r] = kNoKeys;
  }

  // Every key block of [begin, end) (multiples of the block) any row sees.
  void runBlocks(std::int64_t begin, std::int64_t end);

  // The current chunk's state into the running one.
  void mergeChunk() {
    const std::int64_t vw = layout_.valueWidth;
    for (std::int64_t r = 0; r < rows(); ++r)
      mergeState<M>(at(layout_.totalMaxima)[r], at(layout_.totalSums) + r * M::kLanes,
                    at(layout_.totalOut) + r * vw, at(layout_.maxima)[r],
                    at(layout_.sums) + r * M::kLanes, at(layout_.out) + r * vw, vw);
  }

  // The rows' states over the current chunk as kept between the two passes of
  // a split task: per row kStateHead floats (the maximum, then the lane sums
  // from float 16) and the output.
  void saveChunk(float* states) const {
    const std::int64_t vw = layout_.valueWidth;
    for (std::int64_t r = 0; r < rows(); ++r) {
      float* dst = states + r * (kStateHead + vw);
      dst[0] = at(layout_.maxima)[r];
      for (int l = 0; l < M::kLanes; ++l) dst[16 + l] = at(layout_.sums)[r * M::kLanes + l];
      for (std::int64_t d = 0; d < vw; ++d) dst[kStateHead + d] = at(layout_.out)[r * vw + d];
    }
  }

  void mergeSaved(const float* states) {
    const std::int64_t vw = layout_.valueWidth;
    for (std::int64_t r = 0; r < rows(); ++r) {
      const float* src = states + r * (kStateHead + vw);
      mergeState<M>(at(layout_.totalMaxima)[r], at(layout_.totalSums) + r * M::kLanes,
                    at(layout_.totalOut) + r * vw, src[0], src + 16, src + kStateHead, vw);
    }
  }

  void writeOutput() const {
    const std::int64_t vw = layout_.valueWidth;
    for (std::int64_t r = 0; r < rows(); ++r) {
      const std::int64_t head = t_.kvHead * group_ + r % group_;
      const std::int64_t i = t_.queryBegin + r / group_;
      M::storeRow(p_, t_.batch * p_.outStride[0] + head * p_.outStride[1] + i * p_.outStride[2],
                  at(layout_.totalOut) + r * vw,
                  M::sumOf(M::load(at(layout_.totalSums) + r * M::kLanes)));
    }
  }

 private:
  const AttentionProblem& p_;
  const AttentionTask& t_;
  const Layout<M> layout_;
  const std::int64_t group_, size_;
  float* scratch_;
};

// Where one key block's rows are read from: the piece that holds the whole
// block (the problem's own arrays when it has no pieces), as a problem with
// that piece's strides, or a gathered copy of a block that spans pieces.
class BlockSource {
 public:
  // `keys` and `values` hold a gathered block's rows (a block of floats each).
  BlockSource(const AttentionProblem& p, const AttentionTask& t, float* keys, float* values)
      : p_(p), local_(p), batch_(t.batch), head_(t.kvHead),
        stagedKeys_(reinterpret_cast<char*>(keys)), stagedValues_(reinterpret_cast<char*>(values)),
        size_(p.type == ElementType::f32 ? 4 : 2) {
    if (p.pieces) {
      pieces_ = p.pieces;
      count_ = p.pieceCount;
    } else {
      whole_.k = p.k;
      whole_.v = p.v;
      for (int a = 0; a < 4; ++a) {
        whole_.kStride[a] = p.kStride[a];
        whole_.vStride[a] = p.vStride[a];
      }
    }
  }

  // Points keys() and values() at keys [block, block + count); blocks come in
  // ascending order.
  void select(std::int64_t block, std::int64_t count) {
    while (piece_ + 1 < count_ && pieces_[piece_ + 1].begin <= block) ++piece_;
    if (holds(block, count)) {
      const KeyPiece& piece = pieces_[piece_];
      for (int a = 0; a < 4; ++a) {
        local_.kStride[a] = piece.kStride[a];
        local_.vStride[a] = piece.vStride[a];
      }
      keys_ = keysAt(block);
      values_ = valuesAt(block);
      return;
    }
    // Gathered row by row, the keys then the values, in the elements' type.
    std::int64_t at = piece_;
    for (std::int64_t j = 0; j < count; ++j) {
      while (at + 1 < count_ && pieces_[at + 1].begin <= block + j) ++at;
      const KeyPiece& piece = pieces_[at];
      const char* k = rowOf(piece.k, piece.kStride, block + j - piece.begin);
      const char* v = rowOf(piece.v, piece.vStride, block + j - piece.begin);
      for (std::int64_t d = 0; d < p_.qkDim; ++d)
        copyElement(stagedKeys_ + size_ * (j * p_.qkDim + d), k + size_ * d * piece.kStride[3]);
      for (std::int64_t d = 0; d < p_.vDim; ++d)
        copyElement(stagedValues_ + size_ * (j * p_.vDim + d), v + size_ * d * piece.vStride[3]);
    }
    local_.kStride[0] = local_.kStride[1] = local_.vStride[0] = local_.vStride[1] = 0;
    local_.kStride[2] = p_.qkDim;
    local_.vStride[2] = p_.vDim;
    local_.kStride[3] = local_.vStride[3] = 1;
    keys_ = stagedKeys_;
    values_ = stagedValues_;
  }

  // The problem as the mode reads the selected block (its strides).
  const AttentionProblem& problem() const { return local_; }
  const char* keys() const { return keys_; }
  const char* values() const { return values_; }

  // Whether keys [block, block + count) lie in the current piece, and where
  // their rows start there (for prefetching the next block).
  bool holds(std::int64_t block, std::int64_t count) const {
    const std::int64_t next = piece_ + 1 < count_ ? pieces_[piece_ + 1].begin
                                                  : std::numeric_limits<std::int64_t>::max();
    return block >= pieces_[piece_].begin && block + count <= next;
  }
  const char* keysAt(std::int64_t block) const {
    const KeyPiece& piece = pieces_[piece_];
    return rowOf(piece.k, piece.kStride, block - piece.begin);
  }
  const char* valuesAt(std::int64_t block) const {
    const KeyPiece& piece = pieces_[piece_];
    return rowOf(piece.v, piece.vStride, block - piece.begin);
  }

 private:
  const char* rowOf(const void* base, const std::int64_t (&stride)[4], std::int64_t row) const {
    return static_cast<const char*>(base) +
           size_ * (batch_ * stride[0] + head_ * stride[1] + row * stride[2]);
  }
  void copyElement(char* dst, const char* src) const {
    for (std::int64_t b = 0; b < size_; ++b) dst[b] = src[b];
  }

  const AttentionProblem& p_;
  AttentionProblem local_;
  KeyPiece whole_{};
  const KeyPiece* pieces_ = &whole_;
  std::int64_t count_ = 1;
  const std::int64_t batch_, head_;
  char* stagedKeys_;
  char* stagedValues_;
  const std::int64_t size_;
  std::int64_t piece_ = 0;
  const char* keys_ = nullptr;
  const char* values_ = nullptr;
};

template <class M>
void TaskRows<M>::runBlocks(std::int64_t begin, std::int64_t end) {
  const std::int64_t rows = this->rows();
  const std::int64_t qw = layout_.queryWidth, vw = layout_.valueWidth;
  float* query = at(layout_.query);
  float* out = at(layout_.out);
  float* sums = at(layout_.sums);
  float* maxima = at(layout_.maxima);
  float* keys = at(layout_.keys);
  float* probs = at(layout_.probs);
  BlockSource source(p_, t_, at(layout_.staging), at(layout_.stagedValues));
  const std::int64_t keyEnd = endKey(rows - 1);
  const std::int64_t strips = (rows + kRows - 1) / kRows;
  float factor[kRows];
  bool active[kRows];
  int lo[kRows], hi[kRows];
  begin = atLeast(begin, firstKey(0) / kBlock * kBlock);
  end = atMost(end, keyEnd);
  for (std::int64_t block = begin; block < end; block += kBlock) {
    const std::int64_t count = atMost(kBlock, p_.keys - block);
    source.select(block, count);
    const bool stored = readsStored<M>(source.problem(), rows);
    if (!stored) M::prepareKeys(source.problem(), source.keys(), count, keys);
    const auto values =
        blockValues<M>(stored, source.problem(), source.values(), count, at(layout_.values));
    const std::int64_t next = block + kBlock;
    const std::int64_t nextCount = next < keyEnd ? atMost(kBlock, p_.keys - next) : 0;
    const bool near = nextCount > 0 && source.holds(next, nextCount);
    const NextBlock ahead(source.problem(), near ? source.keysAt(next) : nullptr,
                          near ? source.valuesAt(next) : nullptr, near ? nextCount : 0);
    const std::int64_t share = (ahead.lines() + strips - 1) / strips;
    for (std::int64_t s0 = 0; s0 < rows; s0 += kRows) {
      ahead.prefetch(s0 / kRows * share, (s0 / kRows + 1) * share);
      const int n = static_cast<int>(atMost(kRows, rows - s0));
      if (endKey(s0 + n - 1) <= block || firstKey(s0) >= block + kBlock) continue;
      blockScores<M>(stored, source.problem(), source.keys(), count, query + s0 * qw, qw, keys, n,
                     probs);
      // Rows that see keys here form one run [first, last) of the strip.
      int first = n, last = 0;
      for (int i = 0; i < n; ++i) {
        const std::int64_t r = s0 + i;
        lo[i] = static_cast<int>(atLeast(firstKey(r), block) - block);
        hi[i] = static_cast<int>(atMost(endKey(r), block + kBlock) - block);
        active[i] = lo[i] < hi[i] && softmaxRow<M>(p_, probs + i * kBlock, lo[i], hi[i], maxima[r],
                                                   sums + r * M::kLanes, factor[i]);
        if (!active[i]) continue;
        if (first == n) first = i;
        last = i + 1;
        if (factor[i] != 1.0f) scaleRow<M>(out + r * vw, vw, factor[i]);
      }
      if (first == n) continue;
      // The keys all active rows see go through the shared kernel; each row's
      // keys before and after them through the single-row one, so every row
      // still takes its keys in ascending order.
      bool together = true;
      int commonLo = 0, commonHi = kBlock;
      for (int i = first; i < last; ++i) {
        together = together && active[i];
        commonLo = lo[i] > commonLo ? lo[i] : commonLo;
        commonHi = hi[i] < commonHi ? hi[i] : commonHi;
      }
      // Whole pairs only in the shared part: how a row's keys group into pairs
      // must not depend on the other rows.
      constexpr int kGranule = M::kKeyGranule;
      commonLo = (commonLo + kGranule - 1) / kGranule * kGranule;
      commonHi = commonHi / kGranule * kGranule;
      if (!together || commonLo >= commonHi) {
        commonLo = commonHi = kBlock;  // all through the single-row kernel
      }
      for (int i = first; i < last; ++i)
        if (active[i] && lo[i] < commonLo)
          M::accumulate(probs + i * kBlock, values, lo[i], commonLo < hi[i] ? commonLo : hi[i],
                        out + (s0 + i) * vw, vw, p_.vDim, 1);
      if (commonLo < commonHi)
        M::accumulate(probs + first * kBlock, values, commonLo, commonHi,
                      out + (s0 + first) * vw, vw, p_.vDim, last - first);
      for (int i = first; i < last; ++i)
        if (active[i] && commonHi < hi[i])
          M::accumulate(probs + i * kBlock, values, commonHi, hi[i], out + (s0 + i) * vw, vw,
                        p_.vDim, 1);
    }
  }
}

// One task: its rows against every key they see, chunk after chunk.
template <class M>
void attendTask(const AttentionProblem& p, const AttentionTask& t, float* scratch) {
  TaskRows<M> rows(p, t, scratch);
  rows.prepareQueries();
  rows.reset(true);
  for (std::int64_t c = rows.firstChunk(); c < rows.endChunk(); ++c) {
    if (c > rows.firstChunk()) rows.reset(false);
    rows.runBlocks(c * kAttentionChunk, (c + 1) * kAttentionChunk);
    rows.mergeChunk();
  }
  rows.writeOutput();
}

// The first pass of a split task: its rows against chunk `chunk` only, their
// states saved for combineChunks.
template <class M>
void attendChunk(const AttentionProblem& p, const AttentionTask& t, std::int64_t chunk,
                 float* scratch, float* states) {
  TaskRows<M> rows(p, t, scratch);
  rows.reset(false);
  if (chunk >= rows.firstChunk() && chunk < rows.endChunk()) {
    rows.prepareQueries();
    rows.runBlocks(chunk * kAttentionChunk, (chunk + 1) * kAttentionChunk);
  }
  rows.saveChunk(states);
}

// The second pass: the saved chunks merged in order, then the output.
template <class M>
void combineChunks(const AttentionProblem& p, const AttentionTask& t, std::int64_t chunks,
                   const float* states, float* scratch) {
  TaskRows<M> rows(p, t, scratch);
  rows.reset(true);
  const std::int64_t stride = rows.rows() * (kStateHead + rows.valueWidth());
  for (std::int64_t c = 0; c < chunks; ++c) rows.mergeSaved(states + c * stride);
  rows.writeOutput();
}

// Output row o / total at element `start` of the output, in its type.
inline void storeRowScalar(const AttentionProblem& p, std::int64_t start, const float* o,
                           float total) {
  for (std::int64_t d = 0; d < p.vDim; ++d)
    storeFromFloat(p.out, p.type, start + d * p.outStride[3], o[d] / total);
}

// A variant's table from its mode for bfloat16 and its mode for the others.
template <class Bf16Mode, class Mode>
struct ByType {
  static std::int64_t scratch(const AttentionProblem& p, std::int64_t queries) {
    return p.type == ElementType::bf16 ? scratchFloats<Bf16Mode>(p, queries)
                                       : scratchFloats<Mode>(p, queries);
  }
  static void run(const AttentionProblem& p, const AttentionTask& t, float* s) {
    if (p.type == ElementType::bf16) attendTask<Bf16Mode>(p, t, s);
    else attendTask<Mode>(p, t, s);
  }
  static void runChunk(const AttentionProblem& p, const AttentionTask& t, std::int64_t chunk,
                       float* s, float* states) {
    if (p.type == ElementType::bf16) attendChunk<Bf16Mode>(p, t, chunk, s, states);
    else attendChunk<Mode>(p, t, chunk, s, states);
  }
  static void combine(const AttentionProblem& p, const AttentionTask& t, std::int64_t chunks,
                      const float* states, float* s) {
    if (p.type == ElementType::bf16) combineChunks<Bf16Mode>(p, t, chunks, states, s);
    else combineChunks<Mode>(p, t, chunks, states, s);
  }
  static const AttentionKernelTable& table() {
    static const AttentionKernelTable t{scratch, run, runChunk, combine};
    return t;
  }
};

// Generic pieces modes share: rows of any element type and stride as float32.
inline void loadRow(const AttentionProblem& p, const void* row, std::int64_t stride,
                    std::int64_t count, float* dst) {
  for (std::int64_t d = 0; d < count; ++d) dst[d] = loadAsFloat(row, p.type, d * stride);
}

}  // namespace attention
}  // namespace
}  // namespace velto::runtime::cpu

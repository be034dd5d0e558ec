#pragma once
// bfloat16 products with the BF16 dot-product instruction in the "broadcast"
// form: each lane of an accumulator is one output column, and each step adds
// one pair of inner elements: acc[col] = dot2(x[2p], x[2p+1]; w[col][2p], w[col][2p+1])
// + acc[col], for p = 0, 1, ... in order. Every output element is thus one
// chain of pairs in the order of the inner dimension, whatever the tile:
//
// - many rows: the block's weight columns are first packed, 32 at a time, into
//   a panel that holds each pair of every column side by side, and tiles of up
//   to 12 rows broadcast their x pairs against it;
// - a few rows (decoding): the weight is read as it is stored, 16 columns by
//   32 inner elements at a time, and transposed in registers into the same
//   pair vectors.
//
// A short last chunk is loaded with zeros past the end, and an odd last pair
// takes x's last element with a zero beside it, so both forms see the same
// operands. Internal linkage; included by the avx512bf16 variant only.

#include <immintrin.h>

#include <cstdint>

#include "runtime/cpu/avx512_modes.h"
#include "runtime/cpu/product_blocks.h"

namespace velto::runtime::cpu {
namespace {
namespace packed {

constexpr int kPanel = 32;     // columns per panel: two vectors
constexpr int kTileRows = 12;  // rows per broadcast tile (24 accumulators)
constexpr std::int64_t kPrefetchAhead = 256;  // elements: 8 cache lines

inline __mmask32 firstElements(int n) { return static_cast<__mmask32>((1ull << n) - 1); }

// Transposes 16 vectors of 16 dwords in place: afterwards r[p] holds dword p of
// every input vector (input i in lane i).
inline void transpose16(__m512i r[16]) {
  __m512i t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4g + c]: lane L holds dword 4L + c of inputs 4g .. 4g + 3.
  for (int g = 0; g < 4; ++g) {
    const __m512i* s = t + 4 * g;
    u[4 * g + 0] = _mm512_unpacklo_epi64(s[0], s[2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(s[0], s[2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(s[1], s[3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(s[1], s[3]);
  }
  for (int c = 0; c < 4; ++c) {
    const __m512i p = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x44);
    const __m512i q = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xee);
    const __m512i s = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x44);
    const __m512i v = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xee);
    r[c] = _mm512_shuffle_i32x4(p, s, 0x88);
    r[4 + c] = _mm512_shuffle_i32x4(p, s, 0xdd);
    r[8 + c] = _mm512_shuffle_i32x4(q, v, 0x88);
    r[12 + c] = _mm512_shuffle_i32x4(q, v, 0xdd);
  }
}

// x's pair p of a row with `inner` elements, as a broadcast operand.
inline __m512i xPair(const std::uint16_t* x, std::int64_t p, std::int64_t inner) {
  if (2 * p + 1 < inner) {
    std::int32_t v;
    __builtin_memcpy(&v, x + 2 * p, sizeof v);
    return _mm512_set1_epi32(v);
  }
  return _mm512_set1_epi32(static_cast<std::int32_t>(x[2 * p]));  // odd last element
}

inline __m512 dot(__m512 acc, __m512i x, __m512i w) {
  return _mm512_dpbf16_ps(acc, reinterpret_cast<__m512bh>(x), reinterpret_cast<__m512bh>(w));
}

// Weight rows as 32-element chunks (16 pairs): `load(row, k, n)` gives the n
// elements from k with zeros after them.
struct DenseRows {
  const std::uint16_t* w;
  std::int64_t stride;
  __m512i load(std::int64_t row, std::int64_t k, int n) const {
    const std::uint16_t* p = w + row * stride + k;
    // Decoding reads 16 rows side by side; ask for each row's data a few
    // cache lines ahead, which the hardware does not do for so many streams.
    if (k + kPrefetchAhead < stride) _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
    return n == 32 ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi16(firstElements(n), p);
  }
};

template <class Dq>
struct QuantizedRows {
  const QuantizedProblem* problem;
  __m512i load(std::int64_t row, std::int64_t k, int n) const {
    const QuantizedRow r = quantizedRow(*problem, row);
    const std::int64_t ahead = k + 2 * kPrefetchAhead;  // as many bytes ahead as dense rows
    if (ahead < problem->inner)
      _mm_prefetch(reinterpret_cast<const char*>(r.words + ahead * problem->bits / 32), _MM_HINT_T0);
    if (n == 32) return Dq::chunk(r, k);
    alignas(64) std::uint16_t chunk[32];
    Dq::range(*problem, row, k, k + n, chunk);
    return _mm512_maskz_loadu_epi16(firstElements(n), chunk);
  }
};

// 16 weight columns from `col` (repeating the last of `count`) at chunk k, as
// pair vectors v[0..16).
template <class Rows>
inline void columnPairs(const Rows& rows, std::int64_t col, int count, std::int64_t k, int n,
                        __m512i v[16]) {
  for (int c = 0; c < 16; ++c) v[c] = rows.load(col + (c < count ? c : count - 1), k, n);
  transpose16(v);
}

// Packs columns [col, col + count) (count <= kPanel) into `panel`: for each
// pair p, 32 dwords (one per column, the last repeated past `count`).
template <class Rows>
void packPanel(const Rows& rows, std::int64_t col, int count, std::int64_t inner,
               std::uint32_t* panel) {
  const std::int64_t pairs = (inner + 1) / 2;
  for (int half = 0; half < 2; ++half) {
    const int start = half * 16;
    const int n16 = count - start > 0 ? (count - start < 16 ? count - start : 16) : 0;
    for (std::int64_t k = 0; k < inner; k += 32) {
      const int n = static_cast<int>(minOf(32, inner - k));
      __m512i v[16];
      if (n16 > 0) columnPairs(rows, col + start, n16, k, n, v);
      else for (auto& x : v) x = _mm512_setzero_si512();
      const std::int64_t p0 = k / 2;
      for (int p = 0; p < 16 && p0 + p < pairs; ++p)
        _mm512_store_si512(panel + (p0 + p) * kPanel + start, v[p]);
    }
  }
}

// Rows xr[0..MR) against one packed panel over pairs [p0, p1), continuing the
// sums in state[i][h] (columns 16h .. 16h + 15 of row i). The sums stay in
// local registers meanwhile: vector types may alias anything, so accumulating
// through `state` would store them at every step.
template <int MR>
inline void panelTile(const std::uint16_t* const* xr, const std::uint32_t* panel,
                      std::int64_t p0, std::int64_t p1, std::int64_t inner, __m512* state) {
  __m512 acc[MR][2];
  for (int i = 0; i < MR; ++i)
    for (int h = 0; h < 2; ++h) acc[i][h] = p0 == 0 ? _mm512_setzero_ps() : state[2 * i + h];
  const std::int64_t whole = minOf(p1, inner / 2);
  std::int64_t p = p0;
  for (; p < whole; ++p) {
    const __m512i w0 = _mm512_load_si512(panel + p * kPanel);
    const __m512i w1 = _mm512_load_si512(panel + p * kPanel + 16);
    for (int i = 0; i < MR; ++i) {
      std::int32_t pair;
      __builtin_memcpy(&pair, xr[i] + 2 * p, sizeof pair);
      const __m512i x = _mm512_set1_epi32(pair);
      acc[i][0] = dot(acc[i][0], x, w0);
      acc[i][1] = dot(acc[i][1], x, w1);
    }
  }
  if (p < p1) {  // the odd last element
    const __m512i w0 = _mm512_load_si512(panel + p * kPanel);
    const __m512i w1 = _mm512_load_si512(panel + p * kPanel + 16);
    for (int i = 0; i < MR; ++i) {
      const __m512i x = xPair(xr[i], p, inner);
      acc[i][0] = dot(acc[i][0], x, w0);
      acc[i][1] = dot(acc[i][1], x, w1);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int h = 0; h < 2; ++h) state[2 * i + h] = acc[i][h];
}

// Writes 16 finished sums of `row` from `col` (the first `count`): plus the
// bias, rounded to the output type.
template <class Problem>
inline void storeSums(const Problem& p, std::int64_t row, std::int64_t col, int count,
                      __m512 sums) {
  const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1u);
  if (p.bias) {
    __m512 bias;
    switch (p.biasType) {
      case ElementType::f32:
        bias = _mm512_maskz_loadu_ps(mask, static_cast<const float*>(p.bias) + col);
        break;
      case ElementType::bf16:
        bias = avx512::widenBf16(
            _mm256_maskz_loadu_epi16(mask, static_cast<const std::uint16_t*>(p.bias) + col));
        break;
      case ElementType::f16:
        bias = _mm512_cvtph_ps(
            _mm256_maskz_loadu_epi16(mask, static_cast<const std::uint16_t*>(p.bias) + col));
        break;
    }
    sums = _mm512_add_ps(sums, bias);
  }
  const std::int64_t at = row * p.outStride + col;
  switch (p.outType) {
    case ElementType::f32:
      _mm512_mask_storeu_ps(static_cast<float*>(p.out) + at, mask, sums);
      break;
    case ElementType::bf16:
      _mm256_mask_storeu_epi16(
          static_cast<std::uint16_t*>(p.out) + at, mask,
          _mm512_cvtepi32_epi16(_mm512_srli_epi32(avx512::roundToBf16High(sums), 16)));
      break;
    case ElementType::f16:
      _mm256_mask_storeu_epi16(static_cast<std::uint16_t*>(p.out) + at, mask,
                               _mm512_cvtps_ph(sums, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
      break;
  }
}

template <int MR>
inline void runPanelTile(const std::uint16_t* x, std::int64_t xStride, std::int64_t row,
                         const std::uint32_t* panel, std::int64_t p0, std::int64_t p1,
                         std::int64_t inner, __m512* state) {
  const std::uint16_t* xr[MR];
  for (int i = 0; i < MR; ++i) xr[i] = x + (row + i) * xStride;
  panelTile<MR>(xr, panel, p0, p1, inner, state);
}

constexpr std::int64_t kPairBlock = 128;  // pairs per pass: the panel's slice stays in L1

// Many rows: pack each panel of the block once, then run every row over it,
// kPairBlock pairs at a time.
template <class Rows, class Problem>
void manyRows(const Rows& rows, const Problem& p, const Block& block) {
  const auto* x = static_cast<const std::uint16_t*>(p.x);
  const std::int64_t inner = p.inner;
  const std::int64_t pairs = (inner + 1) / 2;
  auto* panel = static_cast<std::uint32_t*>(
      threadScratch(static_cast<std::size_t>(pairs) * kPanel * sizeof(std::uint32_t)));
  alignas(64) __m512 state[kMaxBlockRows * 2];
  for (std::int64_t col = block.colBegin; col < block.colEnd; col += kPanel) {
    const int count = static_cast<int>(minOf(kPanel, block.colEnd - col));
    packPanel(rows, col, count, inner, panel);
    for (std::int64_t p0 = 0; p0 < pairs || p0 == 0; p0 += kPairBlock) {
      const std::int64_t p1 = minOf(pairs, p0 + kPairBlock);
      std::int64_t row = block.rowBegin;
      for (; row + kTileRows <= block.rowEnd; row += kTileRows)
        runPanelTile<kTileRows>(x, p.xStride, row, panel, p0, p1, inner,
                                state + 2 * (row - block.rowBegin));
      __m512* rest = state + 2 * (row - block.rowBegin);
      switch (block.rowEnd - row) {
        case 11: runPanelTile<11>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        case 10: runPanelTile<10>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        case 9: runPanelTile<9>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        case 8: runPanelTile<8>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        case 7: runPanelTile<7>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        case 6: runPanelTile<6>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        case 5: runPanelTile<5>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        case 4: runPanelTile<4>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        case 3: runPanelTile<3>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        case 2: runPanelTile<2>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        case 1: runPanelTile<1>(x, p.xStride, row, panel, p0, p1, inner, rest); break;
        default: break;
      }
      if (pairs == 0) break;
    }
    for (std::int64_t row = block.rowBegin; row < block.rowEnd; ++row) {
      const __m512* sums = state + 2 * (row - block.rowBegin);
      storeSums(p, row, col, count < 16 ? count : 16, sums[0]);
      if (count > 16) storeSums(p, row, col + 16, count - 16, sums[1]);
    }
  }
}

// A few rows: 16 columns at a time read as stored and transposed in registers.
template <int MR, class Rows, class Problem>
void fewRows(const Rows& rows, const Problem& p, const Block& block) {
  const auto* x = static_cast<const std::uint16_t*>(p.x);
  const std::int64_t inner = p.inner;
  const std::uint16_t* xr[MR];
  for (int i = 0; i < MR; ++i) xr[i] = x + (block.rowBegin + i) * p.xStride;
  for (std::int64_t col = block.colBegin; col < block.colEnd; col += 16) {
    const int count = static_cast<int>(minOf(16, block.colEnd - col));
    __m512 acc[MR];
    for (auto& a : acc) a = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < inner; k += 32) {
      const int n = static_cast<int>(minOf(32, inner - k));
      __m512i v[16];
      columnPairs(rows, col, count, k, n, v);
      const int pairs = (n + 1) / 2;
      for (int q = 0; q < pairs; ++q)
        for (int i = 0; i < MR; ++i) acc[i] = dot(acc[i], xPair(xr[i], k / 2 + q, inner), v[q]);
    }
    for (int i = 0; i < MR; ++i) storeSums(p, block.rowBegin + i, col, count, acc[i]);
  }
}

template <class Rows, class Problem>
void product(const Rows& rows, const Problem& p, const Block& block) {
  switch (block.rowEnd - block.rowBegin) {
    case 1: fewRows<1>(rows, p, block); return;
    case 2: fewRows<2>(rows, p, block); return;
    case 3: fewRows<3>(rows, p, block); return;
    default: manyRows(rows, p, block); return;
  }
}

inline void dense(const DenseProblem& p, const Block& block) {
  product(DenseRows{static_cast<const std::uint16_t*>(p.w), p.wStride}, p, block);
}

template <class Dq>
void quantized(const QuantizedProblem& p, const Block& block) {
  product(QuantizedRows<Dq>{&p}, p, block);
}

}  // namespace packed
}  // namespace
}  // namespace velto::runtime::cpu

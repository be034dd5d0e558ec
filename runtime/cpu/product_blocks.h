#pragma once
// The blocked product driver shared by every variant: a variant supplies a
// "mode" (its vector type and how it loads and multiplies one chunk of the
// inner dimension) and instantiates these templates in its own translation
// unit. Everything here has internal linkage, so each variant keeps its own
// copy, compiled for its own instruction set.
//
// A mode M provides:
//   X, W            element storage of x rows and weight rows
//   Acc, XReg, WReg vector registers
//   kStep           inner elements per chunk
//   zero(), loadX(p), loadXTail(p, n), loadW(p), loadWTail(p, n),
//   madd(acc, xreg, wreg), reduce(acc) -> float
//
// Every output element has one accumulator, which takes the chunks of the
// inner dimension in order from k = 0 (a short chunk only at the very end),
// whatever the block, the tile shape or the inner blocking; its lanes are then
// reduced by the mode's fixed reduction. That is what makes a row's result
// independent of the other rows and of the split of the work.

#include <cstdint>

#include "runtime/cpu/kernels.h"
#include "runtime/cpu/numeric.h"

namespace velto::runtime::cpu {
namespace {

inline constexpr std::int64_t kInnerBlock = 1024;  // inner elements per pass over a tile

inline std::int64_t minOf(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// Accumulates rows xr[0..MR) against weight rows wr[0..NR) over `length` inner
// elements (pointers already at the pass's first element) into state[i*NR+j].
template <class M, int MR, int NR>
inline void tile(const typename M::X* const* xr, const typename M::W* const* wr,
                 std::int64_t length, bool first, typename M::Acc* state) {
  typename M::Acc acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) acc[i][j] = first ? M::zero() : state[i * NR + j];
  std::int64_t k = 0;
  for (; k + M::kStep <= length; k += M::kStep) {
    typename M::WReg w[NR];
    for (int j = 0; j < NR; ++j) w[j] = M::loadW(wr[j] + k);
    for (int i = 0; i < MR; ++i) {
      const typename M::XReg x = M::loadX(xr[i] + k);
      for (int j = 0; j < NR; ++j) acc[i][j] = M::madd(acc[i][j], x, w[j]);
    }
  }
  if (k < length) {
    const int n = static_cast<int>(length - k);
    typename M::WReg w[NR];
    for (int j = 0; j < NR; ++j) w[j] = M::loadWTail(wr[j] + k, n);
    for (int i = 0; i < MR; ++i) {
      const typename M::XReg x = M::loadXTail(xr[i] + k, n);
      for (int j = 0; j < NR; ++j) acc[i][j] = M::madd(acc[i][j], x, w[j]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) state[i * NR + j] = acc[i][j];
}

// The product over one block. `panel(n0, count, k0, k1, wr)` points wr[0..NR)
// at the weight rows n0.. (repeating the last of `count` rows) from inner
// element k0; `store(row, col, sum)` writes one finished element.
template <class M, int MR, int NR, class Panel, class Store>
void productBlock(const typename M::X* x, std::int64_t xStride, std::int64_t inner,
                  const Block& block, Panel&& panel, Store&& store) {
  alignas(64) typename M::Acc state[kMaxBlockRows * NR];
  const std::int64_t rows = block.rowEnd - block.rowBegin;
  const typename M::X* xr[MR];
  const typename M::W* wr[NR];
  for (std::int64_t n0 = block.colBegin; n0 < block.colEnd; n0 += NR) {
    const int count = static_cast<int>(minOf(NR, block.colEnd - n0));
    if (inner == 0)
      for (std::int64_t i = 0; i < rows * NR; ++i) state[i] = M::zero();
    for (std::int64_t k0 = 0; k0 < inner; k0 += kInnerBlock) {
      const std::int64_t k1 = minOf(inner, k0 + kInnerBlock);
      panel(n0, count, k0, k1, wr);
      const bool first = k0 == 0;
      std::int64_t m = 0;
      for (; m + MR <= rows; m += MR) {
        for (int i = 0; i < MR; ++i) xr[i] = x + (block.rowBegin + m + i) * xStride + k0;
        tile<M, MR, NR>(xr, wr, k1 - k0, first, state + m * NR);
      }
      for (; m < rows; ++m) {
        xr[0] = x + (block.rowBegin + m) * xStride + k0;
        tile<M, 1, NR>(xr, wr, k1 - k0, first, state + m * NR);
      }
    }
    for (std::int64_t m = 0; m < rows; ++m)
      for (int j = 0; j < count; ++j) store(block.rowBegin + m, n0 + j, M::reduce(state[m * NR + j]));
  }
}

// Dense weights: the panel is the weight itself.
template <class M, int MR, int NR>
void denseBlock(const DenseProblem& p, const Block& block) {
  const auto* x = static_cast<const typename M::X*>(p.x);
  const auto* w = static_cast<const typename M::W*>(p.w);
  auto panel = [&](std::int64_t n0, int count, std::int64_t k0, std::int64_t,
                   const typename M::W** wr) {
    for (int j = 0; j < NR; ++j) wr[j] = w + (n0 + (j < count ? j : count - 1)) * p.wStride + k0;
  };
  auto store = [&](std::int64_t row, std::int64_t col, float sum) {
    if (p.bias) sum += loadAsFloat(p.bias, p.biasType, col);
    storeFromFloat(p.out, p.outType, row * p.outStride + col, sum);
  };
  productBlock<M, MR, NR>(x, p.xStride, p.inner, block, panel, store);
}

// The unpacked value of weight element k of a row of packed words.
inline std::uint32_t quantizedValue(const std::uint32_t* row, std::int64_t k, int bits) {
  const std::int64_t bit = k * bits;
  return (row[bit >> 5] >> (bit & 31)) & ((1u << bits) - 1u);
}

// Quantized weights: each pass dequantizes NR rows of kInnerBlock elements into
// a panel with `dequantize(p, row, k0, k1, out)`, which must produce exactly
// what dequantizeScalar does (in the compute type W).
template <class M, int MR, int NR, class Dequantize>
void quantizedBlock(const QuantizedProblem& p, const Block& block, Dequantize&& dequantize) {
  alignas(64) typename M::W buffer[NR * kInnerBlock];
  const auto* x = static_cast<const typename M::X*>(p.x);
  auto panel = [&](std::int64_t n0, int count, std::int64_t k0, std::int64_t k1,
                   const typename M::W** wr) {
    for (int j = 0; j < count; ++j) dequantize(p, n0 + j, k0, k1, buffer + j * kInnerBlock);
    for (int j = 0; j < NR; ++j) wr[j] = buffer + (j < count ? j : count - 1) * kInnerBlock;
  };
  auto store = [&](std::int64_t row, std::int64_t col, float sum) {
    if (p.bias) sum += loadAsFloat(p.bias, p.biasType, col);
    storeFromFloat(p.out, p.outType, row * p.outStride + col, sum);
  };
  productBlock<M, MR, NR>(x, p.xStride, p.inner, block, panel, store);
}

// w = scale · q + bias in float32 (one fused multiply-add), for element k of row n.
inline float dequantizeScalar(const QuantizedProblem& p, std::int64_t n, std::int64_t k) {
  const std::int64_t group = n * p.scaleStride + k / p.groupSize;
  const float scale = loadAsFloat(p.scales, p.scaleType, group);
  const float bias = loadAsFloat(p.biases, p.scaleType, group);
  const float q = static_cast<float>(quantizedValue(p.w + n * p.wStride, k, p.bits));
  return __builtin_fmaf(scale, q, bias);
}

}  // namespace
}  // namespace velto::runtime::cpu

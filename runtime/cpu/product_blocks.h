#pragma once
// The blocked product driver shared by every variant: a variant supplies a
// "mode" (its vector type and how it loads and multiplies one chunk of the
// inner dimension) and instantiates these templates in its own translation
// unit. Everything here has internal linkage, so each variant keeps its own
// copy, compiled for its own instruction set.
//
// A mode M provides:
//   X               element storage of x rows
//   WRow            a weight row (a pointer for dense weights)
//   Acc, XReg, WReg vector registers
//   kStep           inner elements per chunk
//   zero(), loadX(p), loadXTail(p, n), loadW(row, k), loadWTail(row, k, n),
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
inline constexpr std::int64_t kSubRows = 16;       // rows whose inputs stay in L1 together

inline std::int64_t minOf(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// Accumulates rows xr[0..MR) against weight rows wr[0..NR) over inner elements
// [k0, k1) (x pointers already at k0) into state[i*NR+j].
template <class M, int MR, int NR>
inline void tile(const typename M::X* const* xr, const typename M::WRow* wr, std::int64_t k0,
                 std::int64_t k1, typename M::Acc* state) {
  typename M::Acc acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) acc[i][j] = k0 == 0 ? M::zero() : state[i * NR + j];
  std::int64_t k = k0;
  for (; k + M::kStep <= k1; k += M::kStep) {
    typename M::WReg w[NR];
    for (int j = 0; j < NR; ++j) w[j] = M::loadW(wr[j], k);
    for (int i = 0; i < MR; ++i) {
      const typename M::XReg x = M::loadX(xr[i] + (k - k0));
      for (int j = 0; j < NR; ++j) acc[i][j] = M::madd(acc[i][j], x, w[j]);
    }
  }
  if (k < k1) {
    const int n = static_cast<int>(k1 - k);
    typename M::WReg w[NR];
    for (int j = 0; j < NR; ++j) w[j] = M::loadWTail(wr[j], k, n);
    for (int i = 0; i < MR; ++i) {
      const typename M::XReg x = M::loadXTail(xr[i] + (k - k0), n);
      for (int j = 0; j < NR; ++j) acc[i][j] = M::madd(acc[i][j], x, w[j]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) state[i * NR + j] = acc[i][j];
}

// The product over one block, kSubRows rows at a time (their inputs stay in L1
// while the block's weight rows, which stay in L2, pass). `rowOf(n)` is weight
// row n; `store(row, col, sum)` writes one finished element.
template <class M, int MR, int NR, class RowOf, class Store>
void productBlock(const typename M::X* x, std::int64_t xStride, std::int64_t inner,
                  const Block& block, RowOf&& rowOf, Store&& store) {
  alignas(64) typename M::Acc state[kSubRows * NR];
  const typename M::X* xr[MR];
  typename M::WRow wr[NR];
  for (std::int64_t r0 = block.rowBegin; r0 < block.rowEnd; r0 += kSubRows) {
    const std::int64_t rows = minOf(kSubRows, block.rowEnd - r0);
    for (std::int64_t n0 = block.colBegin; n0 < block.colEnd; n0 += NR) {
      const int count = static_cast<int>(minOf(NR, block.colEnd - n0));
      for (int j = 0; j < NR; ++j) wr[j] = rowOf(n0 + (j < count ? j : count - 1));
      if (inner == 0)
        for (std::int64_t i = 0; i < rows * NR; ++i) state[i] = M::zero();
      for (std::int64_t k0 = 0; k0 < inner; k0 += kInnerBlock) {
        const std::int64_t k1 = minOf(inner, k0 + kInnerBlock);
        std::int64_t m = 0;
        for (; m + MR <= rows; m += MR) {
          for (int i = 0; i < MR; ++i) xr[i] = x + (r0 + m + i) * xStride + k0;
          tile<M, MR, NR>(xr, wr, k0, k1, state + m * NR);
        }
        for (; m < rows; ++m) {
          xr[0] = x + (r0 + m) * xStride + k0;
          tile<M, 1, NR>(xr, wr, k0, k1, state + m * NR);
        }
      }
      for (std::int64_t m = 0; m < rows; ++m)
        for (int j = 0; j < count; ++j) store(r0 + m, n0 + j, M::reduce(state[m * NR + j]));
    }
  }
}

template <class Problem>
auto storeWithBias(const Problem& p) {
  return [&p](std::int64_t row, std::int64_t col, float sum) {
    if (p.bias) sum += loadAsFloat(p.bias, p.biasType, col);
    storeFromFloat(p.out, p.outType, row * p.outStride + col, sum);
  };
}

// Dense weights (M::WRow is a pointer to W).
template <class M, int MR, int NR>
void denseBlock(const DenseProblem& p, const Block& block) {
  const auto* x = static_cast<const typename M::X*>(p.x);
  const auto* w = static_cast<typename M::WRow>(p.w);
  productBlock<M, MR, NR>(x, p.xStride, p.inner, block,
                          [&](std::int64_t n) { return w + n * p.wStride; }, storeWithBias(p));
}

// Group sizes are powers of two: the group of element k is k >> groupShift.
inline int groupShift(const QuantizedProblem& p) { return __builtin_ctz(static_cast<unsigned>(p.groupSize)); }

// The unpacked value of weight element k of a row of packed words.
inline std::uint32_t quantizedValue(const std::uint32_t* row, std::int64_t k, int bits) {
  const std::int64_t bit = k * bits;
  return (row[bit >> 5] >> (bit & 31)) & ((1u << bits) - 1u);
}

// w = scale · q + bias in float32 (one fused multiply-add), for element k of row n.
inline float dequantizeScalar(const QuantizedProblem& p, std::int64_t n, std::int64_t k) {
  const std::int64_t group = n * p.scaleStride + (k >> groupShift(p));
  const float scale = loadAsFloat(p.scales, p.scaleType, group);
  const float bias = loadAsFloat(p.biases, p.scaleType, group);
  const float q = static_cast<float>(quantizedValue(p.w + n * p.wStride, k, p.bits));
  return __builtin_fmaf(scale, q, bias);
}

// A quantized weight row, for modes that dequantize as they load.
struct QuantizedRow {
  const QuantizedProblem* problem;
  std::int64_t row;
  const std::uint32_t* words;  // the row's packed values
  std::int64_t groups;         // index of the row's first group
  int groupShift;
};

inline QuantizedRow quantizedRow(const QuantizedProblem& p, std::int64_t n) {
  return {&p, n, p.w + n * p.wStride, n * p.scaleStride, groupShift(p)};
}

// Mode D over quantized rows: each chunk is dequantized as it is loaded, into
// registers when the dequantizer offers whole chunks (Dq::chunk, converted by
// D::fromChunk), else through a small buffer (Dq::range).
template <class D, class Dq>
struct Fused : D {
  using WRow = QuantizedRow;
  using W = typename D::W;
  static typename D::WReg loadW(QuantizedRow r, std::int64_t k) {
    if constexpr (Dq::kChunks) {
      return D::fromChunk(Dq::chunk(r, k));
    } else {
      alignas(64) W chunk[D::kStep];
      Dq::range(*r.problem, r.row, k, k + D::kStep, chunk);
      return D::loadW(chunk, 0);
    }
  }
  static typename D::WReg loadWTail(QuantizedRow r, std::int64_t k, int n) {
    alignas(64) W chunk[D::kStep];
    Dq::range(*r.problem, r.row, k, k + n, chunk);
    return D::loadWTail(chunk, 0, n);
  }
};

// Quantized weights through the dense mode D over a panel: the block's weight
// rows are first dequantized by Dq (in D's weight type W) into a per-thread
// panel (cols x inner), so that the dequantization is shared by all the rows.
template <class D, class Dq, int MR, int NR>
void panelBlock(const QuantizedProblem& p, const Block& block) {
  using W = typename D::W;
  const auto* x = static_cast<const typename D::X*>(p.x);
  const std::int64_t cols = block.colEnd - block.colBegin;
  auto* panel = static_cast<W*>(threadScratch(static_cast<std::size_t>(cols * p.inner) * sizeof(W)));
  for (std::int64_t n = 0; n < cols; ++n)
    Dq::range(p, block.colBegin + n, 0, p.inner, panel + n * p.inner);
  productBlock<D, MR, NR>(
      x, p.xStride, p.inner, block,
      [&](std::int64_t n) -> const W* { return panel + (n - block.colBegin) * p.inner; },
      storeWithBias(p));
}

// Quantized weights through the dense mode D, the weight dequantized by Dq (in
// D's weight type W). Blocks of one to three rows (decoding) dequantize each
// chunk as they load it, FNR weight rows at a time; larger blocks go through a
// panel (panelBlock). Both see the same values, so the results agree bit for
// bit.
template <class D, class Dq, int MR, int NR, int FNR>
void quantizedBlock(const QuantizedProblem& p, const Block& block) {
  if (block.rowEnd - block.rowBegin < 4) {
    const auto* x = static_cast<const typename D::X*>(p.x);
    productBlock<Fused<D, Dq>, 1, FNR>(x, p.xStride, p.inner, block,
                                       [&](std::int64_t n) { return quantizedRow(p, n); },
                                       storeWithBias(p));
    return;
  }
  panelBlock<D, Dq, MR, NR>(p, block);
}

// Float32 products by element type: FloatDot<XT, WT> is a variant's float32
// mode over `float` and its own bfloat16 and float16 tag types.
template <template <class, class> class FloatDot, class Bf16, class F16, int MR, int NR>
void denseFloat(const DenseProblem& p, const Block& block) {
  auto withX = [&]<class XT>() {
    switch (p.wType) {
      case ElementType::f32: denseBlock<FloatDot<XT, float>, MR, NR>(p, block); break;
      case ElementType::bf16: denseBlock<FloatDot<XT, Bf16>, MR, NR>(p, block); break;
      case ElementType::f16: denseBlock<FloatDot<XT, F16>, MR, NR>(p, block); break;
    }
  };
  switch (p.xType) {
    case ElementType::f32: withX.template operator()<float>(); break;
    case ElementType::bf16: withX.template operator()<Bf16>(); break;
    case ElementType::f16: withX.template operator()<F16>(); break;
  }
}

// Quantized products in float32 (x of any of the three types, widened; the
// weight dequantized by Dq into float32).
template <template <class, class> class FloatDot, class Bf16, class F16, class Dq, int MR,
          int NR, int FNR>
void quantizedFloat(const QuantizedProblem& p, const Block& block) {
  switch (p.xType) {
    case ElementType::f32: quantizedBlock<FloatDot<float, float>, Dq, MR, NR, FNR>(p, block); break;
    case ElementType::bf16: quantizedBlock<FloatDot<Bf16, float>, Dq, MR, NR, FNR>(p, block); break;
    case ElementType::f16: quantizedBlock<FloatDot<F16, float>, Dq, MR, NR, FNR>(p, block); break;
  }
}

// Scalar dequantization (the reference every vectorised one must equal).
template <class W>
struct ScalarDequantize;
template <>
struct ScalarDequantize<float> {
  static constexpr bool kChunks = false;
  static void range(const QuantizedProblem& p, std::int64_t n, std::int64_t k0, std::int64_t k1,
                    float* out) {
    for (std::int64_t k = k0; k < k1; ++k) out[k - k0] = dequantizeScalar(p, n, k);
  }
};
template <>
struct ScalarDequantize<std::uint16_t> {  // bfloat16
  static constexpr bool kChunks = false;
  static void range(const QuantizedProblem& p, std::int64_t n, std::int64_t k0, std::int64_t k1,
                    std::uint16_t* out) {
    for (std::int64_t k = k0; k < k1; ++k) out[k - k0] = floatToBf16(dequantizeScalar(p, n, k));
  }
};

}  // namespace
}  // namespace velto::runtime::cpu

#pragma once
// The CPU kernels' entry points, one table per instruction-set variant. The
// problems are plain descriptions (pointers, strides, element types) so that
// the variants' translation units need nothing of MLX.
//
// Every output element is computed by one fixed sequence of operations that
// depends only on the element's own inputs: never on how many rows or columns
// the product has, which block or thread computes it, or how the work is
// split. Sums run over the inner dimension in one order, in float32.

#include <cstddef>
#include <cstdint>

#include "runtime/cpu/isa.h"

namespace velto::runtime::cpu {

enum class ElementType : std::uint8_t { f32, bf16, f16 };

// out[m, n] = Σ_k x[m, k] · w[n, k] (+ bias[n]) for m < rows, n < cols, k < inner.
// Strides count elements between consecutive rows. bfloat16 times bfloat16
// multiplies bfloat16 pairs; every other pairing computes in float32.
struct DenseProblem {
  const void* x;
  ElementType xType;
  std::int64_t xStride;
  const void* w;
  ElementType wType;
  std::int64_t wStride;
  const void* bias;  // null when there is none
  ElementType biasType;
  void* out;
  ElementType outType;
  std::int64_t outStride;
  std::int64_t rows, cols, inner;
};

// The same product over an affine group-wise quantized weight, packed as MLX
// packs it: each uint32 holds 32/bits values of a row, lowest bits first;
// w[n, k] = scale[n, k/group] · q[n, k] + bias[n, k/group]. The weight is
// dequantized in float32 and rounded to the compute type (bfloat16 when x is
// bfloat16, float32 otherwise) before it meets x; except in the AVX2 variant
// with bfloat16 x and output, which sums x scaled to integers per group
// against q exactly (see kernels_avx2.cpp and docs/cpu-kernels.md).
struct QuantizedProblem {
  const void* x;
  ElementType xType;
  std::int64_t xStride;
  const std::uint32_t* w;
  std::int64_t wStride;  // uint32 words between rows
  const void* scales;
  const void* biases;
  ElementType scaleType;
  std::int64_t scaleStride;  // groups between rows
  const void* bias;          // the layer's own additive bias, or null
  ElementType biasType;
  void* out;
  ElementType outType;
  std::int64_t outStride;
  std::int64_t rows, cols, inner;
  int groupSize, bits;  // groups of 32, 64 or 128
  // x rows in a variant's own form, made once per product by
  // KernelTable::prepareQuantized (null when the variant takes x as it is).
  const void* prepared = nullptr;
};

// A block of output rows [rowBegin, rowEnd) by columns [colBegin, colEnd): at
// most kMaxBlockRows rows and kMaxBlockCols columns, so that the block's weight
// rows stay in the L2 cache while its rows pass over them. One-row products
// on AVX2 (bfloat16 weights, and one to three bfloat16 rows over quantized
// weights) stream their weight once and take wider blocks of columns
// (streamingPartition in products.cpp; decodeDenseBf16 and decodeIntegerBf16
// handle any width).
inline constexpr std::int64_t kMaxBlockRows = 512;
inline constexpr std::int64_t kMaxBlockCols = 96;
struct Block {
  std::int64_t rowBegin, rowEnd, colBegin, colEnd;
  // Columns up to which a kernel that streams its weights may prefetch: the
  // ones after the block are likely the same thread's next (0: colEnd).
  std::int64_t prefetchEnd = 0;
};

// out = silu(gate) · up elementwise, all three of one type.
struct SwiGluProblem {
  const void* gate;
  const void* up;
  void* out;
  ElementType type;
  std::int64_t count;
};

// RMS normalisation of each row of x (rows x cols) times a weight of cols
// elements; x, weight and out of one type.
struct RmsNormProblem {
  const void* x;
  const void* weight;
  void* out;
  ElementType type;
  std::int64_t rows, cols;
  float eps;
};

struct KernelTable {
  void (*dense)(const DenseProblem&, const Block&);
  // Bits 4 and 8 only.
  void (*quantized)(const QuantizedProblem&, const Block&);
  // Elements [begin, end).
  void (*swiGlu)(const SwiGluProblem&, std::int64_t begin, std::int64_t end);
  // Rows [begin, end).
  void (*rmsNorm)(const RmsNormProblem&, std::int64_t begin, std::int64_t end);
  // Optional (null in variants without it): the bytes per row of x that
  // `quantized` wants prepared once per product (0 when it wants none for
  // this problem), and the preparation of rows [begin, end) into `out`.
  std::size_t (*quantizedPreparedRowBytes)(const QuantizedProblem&) = nullptr;
  void (*prepareQuantized)(const QuantizedProblem&, std::int64_t begin, std::int64_t end, void* out) = nullptr;
};

const KernelTable& kernels(Isa isa);

// A buffer of at least `bytes` bytes owned by the calling thread, valid until
// its next call on that thread (kernels' per-task panels).
void* threadScratch(std::size_t bytes);

// The variants' tables (defined in kernels_<variant>.cpp).
const KernelTable& portableKernels();
const KernelTable& avx2Kernels();
const KernelTable& avx512Kernels();
const KernelTable& avx512Bf16Kernels();

}  // namespace velto::runtime::cpu

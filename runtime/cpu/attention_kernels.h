#pragma once
// The CPU attention kernel's problem description and one entry table per
// instruction-set variant. Like kernels.h, the problem is plain pointers and
// strides so that the variants' translation units need nothing of MLX.
//
// A query's result depends only on its own vector and the keys it sees: key
// blocks are aligned to absolute key positions and taken in order, every score
// is one fixed chain of multiply-adds over the head dimension, and keys a query
// does not see never enter its sums. The softmax restarts at every chunk of
// kAttentionChunk keys (from key 0) and the chunks are merged in order, so a
// pass of few queries can spread one query's chunks over threads. So neither
// the other queries of the pass, the split into tasks, the team size, a cached
// prefix nor how the keys are split into pieces change its bits (within one
// variant).

#include <cstdint>

#include "runtime/cpu/isa.h"
#include "runtime/cpu/kernels.h"

namespace velto::runtime::cpu {

// Keys and values held in several arrays, one after another along the key
// positions: a piece holds keys [begin, the next piece's begin), the last one up
// to the problem's `keys`. Strides as in AttentionProblem.
struct KeyPiece {
  const void* k;
  const void* v;
  std::int64_t begin;
  std::int64_t kStride[4], vStride[4];
};

// out[b, h, i] = softmax_j(cap(scale · q[b, h, i] · k[b, h / group, j])) · v[b, h / group, j]
// over the keys query i sees: it sits at position keys - queries + i and sees
// keys (position - window, position] (all earlier ones when window is 0).
// Strides count elements per step of (batch, head, position, dimension); the
// pointers include any view offset.
struct AttentionProblem {
  const void* q;
  const void* k;
  const void* v;
  void* out;
  ElementType type;  // of q, k, v and out alike
  std::int64_t batch, qHeads, kvHeads, queries, keys, qkDim, vDim;
  std::int64_t qStride[4], kStride[4], vStride[4], outStride[4];
  float scale;
  float softCap;        // logits s become softCap · tanh(s / softCap); 0 for none
  std::int64_t window;  // 0 for no sliding window
  // When not null, the keys and values are these pieces (in order, the first
  // beginning at 0) instead of k, v and their strides.
  const KeyPiece* pieces = nullptr;
  std::int64_t pieceCount = 0;
};

inline constexpr std::int64_t kAttentionChunk = 256;

// One task: queries [queryBegin, queryEnd) of every query head that reads kv
// head `kvHead` of batch entry `batch`.
struct AttentionTask {
  std::int64_t batch, kvHead, queryBegin, queryEnd;
};

// Floats a task's row keeps between the two passes of a split task (its state
// over one chunk): kStateHead, then the output padded to 16 floats.
inline constexpr std::int64_t kStateHead = 32;
inline std::int64_t stateFloats(const AttentionProblem& p) {
  return kStateHead + (p.vDim + 15) / 16 * 16;
}

struct AttentionKernelTable {
  // Floats of scratch one task of `queries` queries needs.
  std::int64_t (*scratchFloats)(const AttentionProblem&, std::int64_t queries);
  // Runs one task; `scratch` is 64-byte aligned and private to the call.
  void (*run)(const AttentionProblem&, const AttentionTask&, float* scratch);
  // A task split by chunks: runChunk saves the rows' states over one chunk
  // (rows x stateFloats, 64-byte aligned); combine then merges chunks
  // [0, chunks) (consecutive, rows x stateFloats apart) into the output with
  // the very bits run gives.
  void (*runChunk)(const AttentionProblem&, const AttentionTask&, std::int64_t chunk,
                   float* scratch, float* states);
  void (*combine)(const AttentionProblem&, const AttentionTask&, std::int64_t chunks,
                  const float* states, float* scratch);
};

const AttentionKernelTable& attentionKernels(Isa isa);

// The variants' tables (defined in attention_<variant>.cpp).
const AttentionKernelTable& portableAttention();
const AttentionKernelTable& avx2Attention();
const AttentionKernelTable& avx512Attention();
const AttentionKernelTable& avx512Bf16Attention();

}  // namespace velto::runtime::cpu

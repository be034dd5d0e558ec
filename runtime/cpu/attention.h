#pragma once
// Scaled dot-product attention on the CPU through our kernel, as an MLX
// primitive (lazy like every other operation; the work runs on the CPU stream
// when the graph is evaluated). Only for the CPU device; callers keep MLX's own
// operation elsewhere.

#include <vector>

#include <mlx/mlx.h>

#include "runtime/cpu/attention_kernels.h"

namespace velto::runtime::cpu {

namespace mx = mlx::core;

struct AttentionOptions {
  float scale = 1.0f;   // logits are scale · q · k
  int window = 0;       // a query at position p sees keys p - window + 1 .. p; 0 for all
  float softCap = 0.0f; // logits s become softCap · tanh(s / softCap); 0 for none
};

// Whether our kernel takes attention over these element types (float32,
// bfloat16 or float16, all three the same).
bool attentionSupported(mx::Dtype queries, mx::Dtype keys, mx::Dtype values);

// softmax(scale · q kᵀ) v for queries B x Hq x L x D and keys and values
// B x Hkv x S x D (any strides), Hq a multiple of Hkv and S >= L. Query i sits at
// position S - L + i and sees the keys up to its own position (with a single
// query, that is every key). The result is B x Hq x L x Dv in the queries' type.
// Throws std::invalid_argument on mismatched shapes or types.
mx::array attention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                    const AttentionOptions& options);

// The same over the first `keyCount` positions of key and value buffers
// (B x Hkv x C x D, C >= keyCount): the bits of attention() over those
// positions' slices, without the slices.
mx::array attention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                    const AttentionOptions& options, int keyCount);

// One segment of a packed pass: `queries` rows of the queries from row
// `queryBegin` (along the position axis) over keys and values given as pieces
// that follow one another along the positions (each B x Hkv x n x D).
struct AttentionSegment {
  int queryBegin = 0, queries = 0;
  std::vector<mx::array> keys, values;
};

// Attention of several segments in one primitive: each segment's rows of the
// result are what attention() gives for its queries over its pieces joined into
// one array, bit for bit. The segments cover the queries in order.
mx::array packedAttention(const mx::array& queries, const std::vector<AttentionSegment>& segments,
                          const AttentionOptions& options);

// Runs one problem at once over the kernel team. Throws std::runtime_error when
// its scratch memory cannot be had.
void runAttention(const AttentionProblem& problem);

}  // namespace velto::runtime::cpu

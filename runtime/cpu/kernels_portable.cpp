// The portable variant: plain C++ over 16 float32 lanes, for processors
// without the x86 vector extensions (arm64 Linux, old x86). Compilers
// vectorise the lane loops where they can.

#include "runtime/cpu/kernels.h"
#include "runtime/cpu/elementwise_kernels.h"
#include "runtime/cpu/product_blocks.h"

namespace velto::runtime::cpu {
namespace {

// reduceLanes writes out its halving for exactly 16 lanes (16, 8, 4, then one sum), so a different
// width needs that function rewritten too.
constexpr int kLanes = 16;

struct Lanes {
  float v[kLanes];
};

// Adds the lanes as a tree: lane l joins l + 8, then l + 4 of the halves. The last line adds the
// even lanes' total to the odd lanes' total. Float addition rounds at each step, so another order
// can change the low bits of the result.
float reduceLanes(const Lanes& a) {
  float h[8];
  for (int l = 0; l < 8; ++l) h[l] = a.v[l] + a.v[l + 8];
  float q[4];
  for (int l = 0; l < 4; ++l) q[l] = h[l] + h[l + 4];
  return (q[0] + q[2]) + (q[1] + q[3]);
}

template <class T>
struct Source;
// Both 16-bit formats are stored as std::uint16_t, so the storage type cannot pick the conversion;
// these empty tags do.
struct Bf16Tag {};
struct F16Tag {};
template <>
struct Source<float> {
  using Storage = float;
  static float at(const float* p, int i) { return p[i]; }
};
template <>
struct Source<Bf16Tag> {
  using Storage = std::uint16_t;
  static float at(const std::uint16_t* p, int i) { return bf16ToFloat(p[i]); }
};
template <>
struct Source<F16Tag> {
  using Storage = std::uint16_t;
  static float at(const std::uint16_t* p, int i) { return f16ToFloat(p[i]); }
};

// Chunks of `Step` elements as float32 (zero past the end of a short chunk).
template <class T, int Step>
struct Chunk {
  float v[Step];
  // Elements at n and beyond are never read, so a tail may end at the edge of its buffer. With
  // Step 16 and n = 5, p[0] to p[4] are converted and v[5] to v[15] are zero.
  static Chunk load(const typename Source<T>::Storage* p, int n = Step) {
    Chunk c;
    for (int i = 0; i < Step; ++i) c.v[i] = i < n ? Source<T>::at(p, i) : 0.0f;
    return c;
  }
};

// Float32 products: lane l takes element l of each chunk of 16.
template <class XT, class WT>
struct FloatDot {
  using X = typename Source<XT>::Storage;
  using W = typename Source<WT>::Storage;
  using WRow = const W*;
  using Acc = Lanes;
  using XReg = Chunk<XT, kLanes>;
  using WReg = Chunk<WT, kLanes>;
  static constexpr int kStep = kLanes;
  static Acc zero() { return Lanes{}; }
  static XReg loadX(const X* p) { return XReg::load(p); }
  static XReg loadXTail(const X* p, int n) { return XReg::load(p, n); }
  static WReg loadW(WRow r, std::int64_t k) { return WReg::load(r + k); }
  // Takes the same n as the matching loadXTail, so that the padded lanes multiply zero by zero and
  // leave the sum alone.
  static WReg loadWTail(WRow r, std::int64_t k, int n) { return WReg::load(r + k, n); }
  static Acc madd(Acc acc, const XReg& x, const WReg& w) {
    for (int l = 0; l < kLanes; ++l) acc.v[l] += x.v[l] * w.v[l];
    return acc;
  }
  static float reduce(const Acc& acc) { return reduceLanes(acc); }
};

// bfloat16 pairs: lane l takes elements 2l and 2l+1 of each chunk of 32.
struct Bf16Pairs {
  using X = std::uint16_t;
  using W = std::uint16_t;
  using WRow = const W*;
  using Acc = Lanes;
  using XReg = Chunk<Bf16Tag, 2 * kLanes>;
  using WReg = XReg;
  static constexpr int kStep = 2 * kLanes;
  static Acc zero() { return Lanes{}; }
  static XReg loadX(const X* p) { return XReg::load(p); }
  static XReg loadXTail(const X* p, int n) { return XReg::load(p, n); }
  static WReg loadW(WRow r, std::int64_t k) { return XReg::load(r + k); }
  static WReg loadWTail(WRow r, std::int64_t k, int n) { return XReg::load(r + k, n); }
  // Each lane makes two separately rounded additions, the even element first: lane 3 adds the
  // product of elements 6, then that of elements 7.
  static Acc madd(Acc acc, const XReg& x, const WReg& w) {
    for (int l = 0; l < kLanes; ++l) {
      acc.v[l] += x.v[2 * l] * w.v[2 * l];
      acc.v[l] += x.v[2 * l + 1] * w.v[2 * l + 1];
    }
    return acc;
  }
  static float reduce(const Acc& acc) { return reduceLanes(acc); }
};

void dense(const DenseProblem& p, const Block& block) {
  if (p.xType == ElementType::bf16 && p.wType == ElementType::bf16) {
    denseBlock<Bf16Pairs, 2, 4>(p, block);
    return;
  }
  // Mixed pairs, such as bf16 inputs with float32 weights, also come here; the tags select the
  // 16-bit conversions.
  denseFloat<FloatDot, Bf16Tag, F16Tag, 2, 4>(p, block);
}

void quantized(const QuantizedProblem& p, const Block& block) {
  // The choice rests on the input and output types; the weights' packed format plays no part in
  // it.
  if (p.xType == ElementType::bf16 && p.outType == ElementType::bf16) {
    quantizedBlock<Bf16Pairs, ScalarDequantize<std::uint16_t>, 2, 4, 4>(p, block);
    return;
  }
  quantizedFloat<FloatDot, Bf16Tag, F16Tag, ScalarDequantize<float>, 2, 4, 4>(p, block);
}

}  // namespace

const KernelTable& portableKernels() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The entries are positional.
  static const KernelTable table{dense, quantized, elementwise::swiGlu, elementwise::rmsNorm};
  return table;
}

// The processor is not checked here, so the caller must pass an Isa it can run.
const KernelTable& kernels(Isa isa) {
  switch (isa) {
    case Isa::avx2: return avx2Kernels();
    case Isa::avx512: return avx512Kernels();
    case Isa::avx512bf16: return avx512Bf16Kernels();
    // Shares the final return with values outside the enumeration.
    case Isa::portable: break;
  }
  return portableKernels();
}

}  // namespace velto::runtime::cpu

#include "runtime/cpu/products.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "runtime/cpu/primitive_support.h"

#include "runtime/cpu/threads.h"

namespace velto::runtime::cpu {

namespace {

ElementType requireType(const mx::array& a) {
  auto type = elementType(a.dtype());
  if (!type) throw std::invalid_argument("[cpu] unsupported element type for a linear product");
  return *type;
}

// Splits `rows` x `cols` into blocks for the team: rows in equal shares of at
// most kMaxBlockRows, columns in whole panels of 32 up to kMaxBlockCols. The
// team takes the blocks in rounds of one per thread, so a job lasts about its
// rounds times a block's work: of the splits into one to four times the
// fewest row shares (each share kept to at least kFewestRows rows, since a
// block of a sliver of rows reads its whole panel for little work), the one
// with the least of that. With 15 threads a product of 1024 outputs over 512
// rows went in 32 blocks of 32 columns, three rounds for 2.1 rounds' work;
// now in 128 blocks of 128 rows x 32 columns, nine rounds for 8.5.
std::vector<Block> partition(std::int64_t rows, std::int64_t cols, std::int64_t threads) {
  constexpr std::int64_t kColumnUnit = 32;
  constexpr std::int64_t kFewestRows = 32;
  const std::int64_t units = (cols + kColumnUnit - 1) / kColumnUnit;
  const std::int64_t fewest = (rows + kMaxBlockRows - 1) / kMaxBlockRows;
  std::int64_t bestShares = fewest, bestWidth = kMaxBlockCols / kColumnUnit;
  std::int64_t bestSpan = -1, bestBlocks = 0;
  for (std::int64_t shares = fewest; shares <= 4 * fewest; ++shares) {
    const std::int64_t share = (rows + shares - 1) / shares;
    if (shares > fewest && share < kFewestRows) break;
    for (std::int64_t width = 1; width * kColumnUnit <= kMaxBlockCols; ++width) {
      const std::int64_t blocks = shares * ((units + width - 1) / width);
      const std::int64_t rounds = (blocks + threads - 1) / threads;
      const std::int64_t span = rounds * share * std::min(width * kColumnUnit, cols);
      // Ties go to the split nearer four blocks per thread, from below: more
      // blocks take up a slowed thread's share, more than that only cost.
      const std::int64_t spread = std::min(blocks, 4 * threads), bestSpread = std::min(bestBlocks, 4 * threads);
      if (bestSpan < 0 || span < bestSpan ||
          (span == bestSpan && (spread > bestSpread || (spread == bestSpread && blocks < bestBlocks)))) {
        bestSpan = span;
        bestBlocks = blocks;
        bestShares = shares;
        bestWidth = width;
      }
    }
  }
  const std::int64_t rowBlock = (rows + bestShares - 1) / bestShares;
  const std::int64_t colBlock = bestWidth * kColumnUnit;
  std::vector<Block> blocks;
  for (std::int64_t r = 0; r < rows; r += rowBlock)
    for (std::int64_t c = 0; c < cols; c += colBlock)
      blocks.push_back({r, std::min(rows, r + rowBlock), c, std::min(cols, c + colBlock)});
  return blocks;
}

// One row on AVX2 streams each block's weight rows with prefetches that stop
// at the block's end (decodeDenseBf16, decodeIntegerBf16): a few blocks per
// thread (`perThread`), in whole `unit`s of columns, keep those stops rare
// while the team stays balanced when a core is slowed by other work. Every
// block takes all the rows.
std::vector<Block> streamingPartition(std::int64_t rows, std::int64_t cols, std::int64_t unit, std::int64_t perThread,
                                      std::int64_t threads) {
  const std::int64_t target = perThread * threads;
  const std::int64_t colBlock =
      std::max<std::int64_t>(1, (cols + target * unit - 1) / (target * unit)) * unit;
  std::vector<Block> blocks;
  for (std::int64_t c = 0; c < cols; c += colBlock) blocks.push_back({0, rows, c, std::min(cols, c + colBlock)});
  return blocks;
}

struct Streaming {
  std::int64_t unit, perThread;
};

// bfloat16 weights: whole kMaxBlockCols, about 16 blocks per thread.
constexpr Streaming kDenseStreaming{kMaxBlockCols, 16};

// One to three rows are a decoding step's products: the step's share of the
// team (decodingThreadCount), those of 4-bit or narrower weights bound by
// their instructions, the others by the memory's read (8-bit products at 4
// cores measured faster with every thread). More rows take the whole team.
StepBound boundOf(const DenseProblem&) { return StepBound::memory; }
StepBound boundOf(const QuantizedProblem& p) { return p.bits <= 4 ? StepBound::instructions : StepBound::memory; }

template <class Problem>
int productThreads(const Problem& problem) {
  return problem.rows < 4 ? decodingThreadCount(boundOf(problem)) : threadCount();
}

template <class Problem, class Kernel>
void runBlocks(const Problem& problem, Kernel kernel, std::optional<Streaming> streaming = std::nullopt) {
  if (problem.rows <= 0 || problem.cols <= 0) return;
  const int threads = productThreads(problem);
  const auto blocks = streaming
                          ? streamingPartition(problem.rows, problem.cols, streaming->unit, streaming->perThread, threads)
                          : partition(problem.rows, problem.cols, threads);
  parallelFor(static_cast<std::int64_t>(blocks.size()), threads,
              [&](std::int64_t task) { kernel(problem, blocks[static_cast<std::size_t>(task)]); });
}

std::int64_t innerOf(const mx::array& x) { return x.ndim() ? x.shape(-1) : 1; }

std::int64_t rowsOf(const mx::array& x) {
  const std::int64_t inner = innerOf(x);
  return inner ? static_cast<std::int64_t>(x.size()) / inner : 0;
}

void requireContiguous(const mx::array& a, const char* what) {
  if (!a.flags().row_contiguous)
    throw std::invalid_argument(std::string("[cpu] the ") + what + " of a product must be contiguous");
}

// What a dense and a quantized problem share: x, the layer's bias and the
// output (w's rows are the output's columns).
template <class Problem>
void setInputAndOutput(Problem& p, const mx::array& x, const mx::array& w, const mx::array* bias,
                       mx::array& out) {
  p.x = x.data<void>();
  p.xType = requireType(x);
  p.xStride = innerOf(x);
  if (bias) {
    requireContiguous(*bias, "bias");
    p.bias = bias->data<void>();
    p.biasType = requireType(*bias);
  }
  p.out = out.data<void>();
  p.outType = requireType(out);
  p.outStride = w.shape(0);
  p.rows = rowsOf(x);
  p.cols = w.shape(0);
}

// The problem x · wᵀ (+ bias) into `out` (allocated), its inputs checked.
DenseProblem denseProblem(const mx::array& x, const mx::array& w, const mx::array* bias, mx::array& out) {
  requireContiguous(x, "input");
  requireContiguous(w, "weight");
  DenseProblem p{};
  setInputAndOutput(p, x, w, bias, out);
  p.w = w.data<void>();
  p.wType = requireType(w);
  p.wStride = w.shape(1);
  p.inner = w.shape(1);
  return p;
}

// The same over affine-quantized weights with their scales and biases.
QuantizedProblem quantizedProblem(const mx::array& x, const mx::array& w, const mx::array& scales,
                                  const mx::array& biases, const mx::array* bias, mx::array& out,
                                  int groupSize, int bits) {
  requireContiguous(x, "input");
  requireContiguous(w, "weight");
  requireContiguous(scales, "scales");
  requireContiguous(biases, "biases");
  QuantizedProblem p{};
  setInputAndOutput(p, x, w, bias, out);
  p.w = w.data<std::uint32_t>();
  p.wStride = w.shape(1);
  p.scales = scales.data<void>();
  p.biases = biases.data<void>();
  p.scaleType = requireType(scales);
  p.scaleStride = scales.shape(1);
  p.inner = innerOf(x);
  p.groupSize = groupSize;
  p.bits = bits;
  return p;
}

class DenseLinear final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  explicit DenseLinear(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    allocateOutput(out, "a linear product");
    const DenseProblem p = denseProblem(inputs[0], inputs[1], inputs.size() > 2 ? &inputs[2] : nullptr, out);
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    encoder.dispatch([p] { runDense(p); });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[cpu] the CPU linear product has no GPU implementation");
  }
  const char* name() const override { return "CpuDenseLinear"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

class QuantizedLinear final : public mx::UnaryPrimitive, public WholeOutputs {
 public:
  QuantizedLinear(mx::Stream stream, int groupSize, int bits)
      : mx::UnaryPrimitive(stream), groupSize_(groupSize), bits_(bits) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    allocateOutput(out, "a quantized product");
    const QuantizedProblem p = quantizedProblem(inputs[0], inputs[1], inputs[2], inputs[3],
                                                inputs.size() > 4 ? &inputs[4] : nullptr, out, groupSize_, bits_);
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    encoder.dispatch([p] { runQuantized(p); });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[cpu] the CPU quantized product has no GPU implementation");
  }
  const char* name() const override { return "CpuQuantizedLinear"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const QuantizedLinear&>(other);
    return o.groupSize_ == groupSize_ && o.bits_ == bits_;
  }

 private:
  int groupSize_;
  int bits_;
};

// Several products of one input as one primitive with an output each: their
// blocks go to the team as one job. Inputs: x, then per product its weight
// (dense) or weight, scales and biases (quantized), and its bias if it has one.
class LinearGroup final : public mx::Primitive, public WholeOutputs {
 public:
  // groupSize 0: dense products.
  LinearGroup(mx::Stream stream, std::vector<bool> biased, int groupSize, int bits)
      : mx::Primitive(stream), biased_(std::move(biased)), groupSize_(groupSize), bits_(bits) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const auto& x = inputs[0];
    requireContiguous(x, "input");
    for (auto& out : outputs) allocateOutput(out, "a linear product");
    std::vector<DenseProblem> dense;
    std::vector<QuantizedProblem> quantized;
    std::size_t next = 1;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const auto& w = inputs[next++];
      if (groupSize_ == 0) {
        const mx::array* bias = biased_[i] ? &inputs[next++] : nullptr;
        dense.push_back(denseProblem(x, w, bias, outputs[i]));
      } else {
        const auto& scales = inputs[next++];
        const auto& biases = inputs[next++];
        const mx::array* bias = biased_[i] ? &inputs[next++] : nullptr;
        quantized.push_back(quantizedProblem(x, w, scales, biases, bias, outputs[i], groupSize_, bits_));
      }
    }
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    for (auto& out : outputs) encoder.set_output_array(out);
    if (groupSize_ == 0)
      encoder.dispatch([dense = std::move(dense)] { runDenseGroup(dense); });
    else
      encoder.dispatch([quantized = std::move(quantized)] { runQuantizedGroup(quantized); });
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[cpu] the CPU linear products have no GPU implementation");
  }
  const char* name() const override { return "CpuLinearGroup"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const LinearGroup&>(other);
    return o.biased_ == biased_ && o.groupSize_ == groupSize_ && o.bits_ == bits_;
  }

 private:
  std::vector<bool> biased_;
  int groupSize_;
  int bits_;
};

mx::Shape outputShape(const mx::array& x, int outputs) {
  auto shape = x.shape();
  if (shape.empty()) shape.push_back(outputs);
  else shape.back() = outputs;
  return shape;
}

}  // namespace

bool onCpu() { return mx::default_device() == mx::Device::cpu; }

bool denseSupported(mx::Dtype x, mx::Dtype weight) {
  return elementType(x).has_value() && elementType(weight).has_value();
}

namespace {

// A layer's bias checked and appended to `inputs`; the output's type with it.
mx::Dtype addBias(const std::optional<mx::array>& bias, int outputs, mx::Dtype dtype,
                  std::vector<mx::array>& inputs) {
  if (!bias) return dtype;
  if (bias->ndim() != 1 || bias->shape(0) != outputs)
    throw std::invalid_argument("[cpu] linear bias of mismatched shape");
  inputs.push_back(contiguousInput(*bias));
  return mx::promote_types(dtype, bias->dtype());
}

// A dense layer's arrays checked against x and appended to `inputs`; the
// output's type.
mx::Dtype addDenseInputs(const mx::array& x, const mx::array& weight,
                         const std::optional<mx::array>& bias, std::vector<mx::array>& inputs) {
  if (weight.ndim() != 2 || x.ndim() < 1 || x.shape(-1) != weight.shape(1))
    throw std::invalid_argument("[cpu] linear product of mismatched shapes");
  inputs.push_back(contiguousInput(weight));
  return addBias(bias, weight.shape(0), mx::promote_types(x.dtype(), weight.dtype()), inputs);
}

// The same for an affine-quantized layer.
mx::Dtype addQuantizedInputs(const mx::array& x, const mx::array& weight, const mx::array& scales,
                             const mx::array& biases, const std::optional<mx::array>& bias,
                             int groupSize, int bits, std::vector<mx::array>& inputs) {
  const int outputs = weight.ndim() == 2 ? weight.shape(0) : 0;
  const std::int64_t inner =
      weight.ndim() == 2 ? static_cast<std::int64_t>(weight.shape(1)) * 32 / bits : -1;
  if (weight.ndim() != 2 || x.ndim() < 1 || x.shape(-1) != inner ||
      scales.ndim() != 2 || scales.shape(0) != outputs ||
      static_cast<std::int64_t>(scales.shape(1)) * groupSize != inner ||
      biases.shape() != scales.shape() || weight.dtype() != mx::uint32)
    throw std::invalid_argument("[cpu] quantized product of mismatched shapes");
  inputs.push_back(contiguousInput(weight));
  inputs.push_back(contiguousInput(scales));
  inputs.push_back(contiguousInput(biases));
  return addBias(bias, outputs, mx::promote_types(x.dtype(), scales.dtype()), inputs);
}

}  // namespace

mx::array denseLinear(const mx::array& x, const mx::array& weight,
                      const std::optional<mx::array>& bias) {
  std::vector<mx::array> inputs{contiguousInput(x)};
  const auto dtype = addDenseInputs(x, weight, bias, inputs);
  const auto stream = mx::default_stream(mx::Device::cpu);
  return mx::array(outputShape(x, weight.shape(0)), dtype,
                   std::make_shared<DenseLinear>(stream), std::move(inputs));
}

bool quantizedSupported(mx::Dtype x, mx::Dtype scales, int groupSize, int bits) {
  return elementType(x).has_value() && elementType(scales).has_value() &&
         (bits == 4 || bits == 8) && (groupSize == 32 || groupSize == 64 || groupSize == 128);
}

mx::array quantizedLinear(const mx::array& x, const mx::array& weight,
                          const mx::array& scales, const mx::array& biases,
                          const std::optional<mx::array>& bias, int groupSize, int bits) {
  std::vector<mx::array> inputs{contiguousInput(x)};
  const auto dtype =
      addQuantizedInputs(x, weight, scales, biases, bias, groupSize, bits, inputs);
  const auto stream = mx::default_stream(mx::Device::cpu);
  return mx::array(outputShape(x, weight.shape(0)), dtype,
                   std::make_shared<QuantizedLinear>(stream, groupSize, bits), std::move(inputs));
}

std::vector<mx::array> linearGroup(const mx::array& x, const std::vector<LinearArrays>& layers,
                                   int groupSize, int bits) {
  if (layers.empty()) return {};
  const bool quantized = groupSize != 0;
  std::vector<mx::array> inputs{contiguousInput(x)};
  std::vector<mx::Shape> shapes;
  std::vector<mx::Dtype> types;
  std::vector<bool> biased;
  for (const auto& layer : layers) {
    mx::Dtype dtype = x.dtype();
    if (quantized) {
      if (!layer.scales || !layer.biases)
        throw std::invalid_argument("[cpu] a quantized product without scales and biases");
      dtype = addQuantizedInputs(x, layer.weight, *layer.scales, *layer.biases, layer.bias,
                                 groupSize, bits, inputs);
    } else {
      dtype = addDenseInputs(x, layer.weight, layer.bias, inputs);
    }
    shapes.push_back(outputShape(x, layer.weight.shape(0)));
    types.push_back(dtype);
    biased.push_back(layer.bias.has_value());
  }
  const auto stream = mx::default_stream(mx::Device::cpu);
  return mx::array::make_arrays(std::move(shapes), std::move(types),
                                std::make_shared<LinearGroup>(stream, std::move(biased), groupSize, bits),
                                std::move(inputs));
}

namespace {

bool denseStreams(const DenseProblem& problem, Isa isa) {
  return isa == Isa::avx2 && problem.rows == 1 && problem.xType == ElementType::bf16 &&
         problem.wType == ElementType::bf16;
}

// One to three rows on AVX2 (decodeIntegerBf16) stream their weights:
// about 4 blocks per thread, in whole steps of eight weight rows (measured
// on a decoding step of the 0.6B shape at 2 and 4 cores: 16 blocks per
// thread lose a fifth, 2 lose a little).
std::optional<Streaming> quantizedStreaming(const QuantizedProblem& problem, Isa isa) {
  if (isa == Isa::avx2 && problem.rows < 4) return Streaming{8, 4};
  return std::nullopt;
}

// Bytes of packed weights, scales and biases per output column.
std::int64_t quantizedColumnBytes(const QuantizedProblem& p) {
  return p.wStride * 4 + 2 * p.scaleStride * (p.scaleType == ElementType::f32 ? 4 : 2);
}

struct FreeBytes {
  void operator()(std::byte* b) const { std::free(b); }
};

// x prepared for each of `problems` that wants it (rows in tasks of 16), into
// one buffer; sets each problem's `prepared`.
std::unique_ptr<std::byte[], FreeBytes> prepareAll(const KernelTable& table,
                                                   QuantizedProblem* problems, std::size_t count) {
  std::vector<std::size_t> offsets(count, 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& p = problems[i];
    const std::size_t rowBytes =
        table.quantizedPreparedRowBytes && p.rows > 0 && p.cols > 0 ? table.quantizedPreparedRowBytes(p) : 0;
    offsets[i] = rowBytes ? total : SIZE_MAX;
    total += (rowBytes * static_cast<std::size_t>(std::max<std::int64_t>(p.rows, 0)) + 63) / 64 * 64;
  }
  std::unique_ptr<std::byte[], FreeBytes> prepared;
  if (total == 0) return prepared;
  prepared.reset(static_cast<std::byte*>(std::aligned_alloc(64, total)));
  if (!prepared) throw std::bad_alloc();
  constexpr std::int64_t kRowsPerTask = 16;
  for (std::size_t i = 0; i < count; ++i) {
    if (offsets[i] == SIZE_MAX) continue;
    auto& problem = problems[i];
    std::byte* out = prepared.get() + offsets[i];
    const std::size_t rowBytes = table.quantizedPreparedRowBytes(problem);
    parallelFor((problem.rows + kRowsPerTask - 1) / kRowsPerTask, [&](std::int64_t task) {
      const std::int64_t begin = task * kRowsPerTask;
      table.prepareQuantized(problem, begin, std::min(problem.rows, begin + kRowsPerTask),
                             out + static_cast<std::size_t>(begin) * rowBytes);
    });
    problem.prepared = out;
  }
  return prepared;
}

// Products of one to three rows that stream their weights (every block
// takes all the rows): the columns of every problem, in whole `unit`s, as one
// range spread over the team by parallelRanges, so that each thread reads a
// contiguous run, in pieces of at least about kPieceBytes of weights (larger
// while its share is long), and a product ends within a piece of the last
// thread's.
template <class Problem, class Kernel, class Bytes>
void runStreaming(const std::vector<const Problem*>& problems, Kernel kernel, std::int64_t unit,
                  Bytes bytesPerColumn) {
  constexpr std::int64_t kPieceBytes = 16 * 1024;
  std::vector<std::int64_t> first(problems.size() + 1, 0);  // each problem's first unit
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const std::int64_t cols = problems[i]->rows > 0 ? problems[i]->cols : 0;
    first[i + 1] = first[i] + (cols + unit - 1) / unit;
    bytes += cols * bytesPerColumn(*problems[i]);
  }
  const std::int64_t units = first.back();
  if (units == 0) return;
  const std::int64_t grain = std::max<std::int64_t>(1, kPieceBytes * units / std::max<std::int64_t>(bytes, 1));
  const int threads = decodingThreadCount(boundOf(*problems.front()));
  parallelRanges(units, grain, threads, [&](std::int64_t begin, std::int64_t end, std::int64_t reach) {
    std::size_t i = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), begin) - first.begin()) - 1;
    for (; i < problems.size() && first[i] < end; ++i) {
      const Problem& p = *problems[i];
      const auto column = [&](std::int64_t u) {
        return std::min(p.cols, (std::clamp(u, first[i], first[i + 1]) - first[i]) * unit);
      };
      if (column(begin) < column(end))
        kernel(p, Block{0, p.rows, column(begin), column(end), column(reach)});
    }
  });
}

// Every block of every problem, as one job (blocksOf(problem, threads)).
template <class Problem, class Kernel, class Blocks>
void runGroup(const std::vector<Problem>& problems, Kernel kernel, Blocks blocksOf) {
  struct Task {
    const Problem* problem;
    Block block;
  };
  int threads = 1;
  for (const auto& problem : problems) threads = std::max(threads, productThreads(problem));
  std::vector<Task> tasks;
  for (const auto& problem : problems) {
    if (problem.rows <= 0 || problem.cols <= 0) continue;
    for (const auto& block : blocksOf(problem, threads)) tasks.push_back({&problem, block});
  }
  parallelFor(static_cast<std::int64_t>(tasks.size()), threads, [&](std::int64_t t) {
    const auto& task = tasks[static_cast<std::size_t>(t)];
    kernel(*task.problem, task.block);
  });
}

}  // namespace

void runDense(const DenseProblem& problem) {
  const Isa isa = activeIsa();
  runBlocks(problem, kernels(isa).dense,
            denseStreams(problem, isa) ? std::optional<Streaming>(kDenseStreaming) : std::nullopt);
}

void runQuantized(const QuantizedProblem& problem) {
  const Isa isa = activeIsa();
  const KernelTable& table = kernels(isa);
  QuantizedProblem p = problem;
  const auto prepared = prepareAll(table, &p, 1);
  if (!prepared) {
    runBlocks(problem, table.quantized);
    return;
  }
  if (const auto streaming = quantizedStreaming(p, isa)) {
    runStreaming<QuantizedProblem>({&p}, table.quantized, streaming->unit, quantizedColumnBytes);
    return;
  }
  runBlocks(p, table.quantized);
}

void runDenseGroup(const std::vector<DenseProblem>& problems) {
  const Isa isa = activeIsa();
  runGroup(problems, kernels(isa).dense, [isa](const DenseProblem& p, int threads) {
    return denseStreams(p, isa)
               ? streamingPartition(p.rows, p.cols, kDenseStreaming.unit, kDenseStreaming.perThread, threads)
               : partition(p.rows, p.cols, threads);
  });
}

void runQuantizedGroup(std::vector<QuantizedProblem> problems) {
  const Isa isa = activeIsa();
  const KernelTable& table = kernels(isa);
  const auto prepared = prepareAll(table, problems.data(), problems.size());
  std::vector<const QuantizedProblem*> streams;
  std::int64_t unit = 0;
  for (const auto& p : problems) {
    const auto streaming = p.prepared ? quantizedStreaming(p, isa) : std::nullopt;
    if (!streaming || (unit && streaming->unit != unit)) break;
    unit = streaming->unit;
    streams.push_back(&p);
  }
  if (streams.size() == problems.size() && unit) {
    runStreaming(streams, table.quantized, unit, quantizedColumnBytes);
    return;
  }
  runGroup(problems, table.quantized, [isa](const QuantizedProblem& p, int threads) {
    // Unprepared products take the plain partition, as runQuantized does.
    const auto streaming = p.prepared ? quantizedStreaming(p, isa) : std::nullopt;
    return streaming ? streamingPartition(p.rows, p.cols, streaming->unit, streaming->perThread, threads)
                     : partition(p.rows, p.cols, threads);
  });
}

}  // namespace velto::runtime::cpu

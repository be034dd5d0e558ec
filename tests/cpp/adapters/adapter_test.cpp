/*
 * Applies adapters to a small fake model and removes them again, checking which layers are
 * replaced, what the adapted layers compute, and that the original layers come back. The
 * model-level tests take a snapshot of the slots, and some also of the output for fixed tokens,
 * then compare after each step. Slots are compared as pointers, so an equal copy of a layer would
 * not count as restored. Adapters are built in memory, and the layer formulas are checked
 * separately against a calculation written out by hand.
 */
#include <gtest/gtest.h>

#include "runtime/adapters/adapter.h"
#include "runtime/adapters/lora.h"
#include "tests/cpp/adapters/fakes.h"

namespace velto::testing {
namespace {

using runtime::Adapter;
using runtime::FineTuneType;

// The failure table below spells shapes out as text, such as "[4, 64]" for kRank x kHidden, so a
// change to either constant must be carried over to those strings.
constexpr int kRank = 4;
// makeAdapter gives every path the same shapes, so each of these layers must have kHidden inputs
// and kHidden outputs.
const std::vector<std::string> kPaths{"self_attn.q_proj", "self_attn.o_proj", "mlp.down_proj"};

mx::array tokens() { return mx::array({0, 3, 1, 5, 2}, {1, 5}); }

// Full weights for `paths` in `blocks`, distinct per tensor.
Adapter makeAdapter(FineTuneType type, std::int64_t numLayers, std::vector<int> blocks,
                    std::vector<std::string> paths = kPaths) {
  // `numLayers` and `blocks` are independent, so a test can select blocks that have no weights or
  // supply weights for blocks that are not selected. The keys stay unset, which places no limit on
  // the paths.
  Adapter adapter;
  adapter.fineTuneType = type;
  adapter.numLayers = numLayers;
  adapter.rank = kRank;
  adapter.scale = 2.0f;
  std::uint64_t seed = 100;
  for (int b : blocks) {
    for (const auto& p : paths) {
      auto prefix = "model.layers." + std::to_string(b) + "." + p;
      // Every tensor takes the next seed. For LoRA the first path gets 100 and 101 and the second
      // starts at 102; for DoRA the first path's m takes 102 and the second path starts at 103.
      adapter.weights.emplace(prefix + ".lora_a", randomMatrix(kHidden, kRank, seed++));
      adapter.weights.emplace(prefix + ".lora_b", randomMatrix(kRank, kHidden, seed++));
      if (type == FineTuneType::dora) {
        // m is a flat vector with one magnitude per output, hence the reshape from 1 x kHidden.
        adapter.weights.emplace(
            prefix + ".m", mx::add(mx::reshape(randomMatrix(1, kHidden, seed++, 0.1f), {kHidden}),
                                   mx::array(1.0f)));
      }
    }
  }
  return adapter;
}

// Which of the model's slots hold adapted layers, in FakeModel::slots() order.
std::vector<bool> adaptedSlots(const FakeModel& model) {
  // The cast gives null for an ordinary layer, so a slot counts as adapted only when its object
  // derives from AdaptedLinear.
  std::vector<bool> adapted;
  for (const auto& slot : model.slots()) {
    adapted.push_back(dynamic_cast<const runtime::AdaptedLinear*>(slot.get()) != nullptr);
  }
  return adapted;
}

// Allows no tolerance. array_equal converts differing element types to a common one before
// comparing, so the dtype is checked on its own.
bool same(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() && mx::array_equal(a, b).item<bool>();
}

// Blocks are counted from the end: of three, numLayers 1 adapts only block 2, and 7 is capped at
// all three. Keys then filter within the selected blocks and must equal a whole path, so "q_proj"
// does not match "self_attn.q_proj". A key that matches nothing is not an error.
TEST(Adapter, SelectsTheLastBlocksAndTheKeys) {
  struct Case {
    const char* name;
    std::int64_t numLayers;
    std::optional<std::vector<std::string>> keys;
    std::vector<bool> adapted;  // q, o, down of blocks 0, 1, 2
  };
  const Case cases[] = {
      {"last block", 1, std::nullopt, {0, 0, 0, 0, 0, 0, 1, 1, 1}},
      {"two blocks", 2, std::nullopt, {0, 0, 0, 1, 1, 1, 1, 1, 1}},
      {"more than the blocks", 7, std::nullopt, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"none", 0, std::nullopt, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"keys", 3, std::vector<std::string>{"mlp.down_proj", "self_attn.q_proj", "nothing.here"},
       {1, 0, 1, 1, 0, 1, 1, 0, 1}},
      {"no key matches", 3, std::vector<std::string>{"q_proj"}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    FakeModel model;
    const auto before = model.slots();
    // Carries no weights, so the selection alone decides which slots are replaced, and the adapted
    // layers run on their initial parameters.
    Adapter adapter = makeAdapter(FineTuneType::lora, c.numLayers, {});
    adapter.keys = c.keys;
    runtime::applyAdapter(adapter, model);
    std::vector<bool> expected(c.adapted.begin(), c.adapted.end());
    EXPECT_EQ(adaptedSlots(model), expected) << c.name;
    // Adapted layers keep the very base object they replaced.
    const auto during = model.slots();
    for (size_t i = 0; i < during.size(); ++i) {
      if (auto* layer = dynamic_cast<const runtime::AdaptedLinear*>(during[i].get())) {
        EXPECT_EQ(layer->base(), before[i]) << c.name << " slot " << i;
      }
    }
    runtime::removeAdapter(adapter, model);
    EXPECT_EQ(model.slots(), before) << c.name;
  }
}

TEST(Adapter, ApplyChangesOutputsAndRemoveRestoresThemBitForBit) {
  for (auto type : {FineTuneType::lora, FineTuneType::dora}) {
    FakeModel model;
    const auto before = model.slots();
    // MLX may evaluate this only when it is compared below. The result does not change by then,
    // because the graph holds the arrays it was built from, not the slots.
    const auto base = model(tokens(), nullptr);
    // The weights name exactly the selected blocks, as the last two of three are 1 and 2. Tensors
    // for block 0 would make the application fail.
    auto adapter = makeAdapter(type, 2, {1, 2});
    runtime::applyAdapter(adapter, model);
    const auto adapted = model(tokens(), nullptr);
    // Without a visible effect here, the check that removal restores the output would prove
    // nothing.
    EXPECT_GT(mx::max(mx::abs(mx::subtract(adapted, base))).item<float>(), 1e-3f);
    runtime::removeAdapter(adapter, model);
    EXPECT_EQ(model.slots(), before);
    EXPECT_TRUE(same(model(tokens(), nullptr), base));
    // A second round gives the same adapted outputs: nothing carried over.
    runtime::applyAdapter(adapter, model);
    EXPECT_TRUE(same(model(tokens(), nullptr), adapted));
    runtime::removeAdapter(adapter, model);
  }
}

TEST(Adapter, LowRankTermOnPlainAndQuantizedLayers) {
  const auto x = randomMatrix(5, kHidden, 3, 1.0f);
  const auto a = randomMatrix(kHidden, kRank, 4);
  const auto b = randomMatrix(kRank, kHidden, 5);
  for (bool quantized : {false, true}) {
    auto base = quantized ? quantizedLinear(kHidden, kHidden, 6, true)
                          : plainLinear(kHidden, kHidden, 6, true);
    runtime::LoRALinear lora(base, 0.5f, a, b);
    // Inputs are rows, so 5 x 64 times 64 x 4 times 4 x 64 gives 5 x 64. The base output already
    // includes the bias, and the low-rank term is added without touching the base weight, which is
    // why one formula serves plain and quantized layers.
    auto expected = mx::add((*base)(x), mx::multiply(mx::array(0.5f), mx::matmul(mx::matmul(x, a), b)));
    EXPECT_TRUE(mx::allclose(lora(x), expected, 1e-5, 1e-5).item<bool>()) << quantized;

    // DoRA: the adapted weight's rows rescaled to the magnitude m, then the bias.
    auto m = mx::reshape(mx::add(randomMatrix(1, kHidden, 7), mx::array(2.0f)), {kHidden});
    runtime::DoRALinear dora(base, 0.5f, a, b, m);
    // Row norms need the real weight values, so a quantized weight is unpacked first. The casts
    // are to references and throw std::bad_cast if a base is not of the expected kind.
    auto weight = quantized ? dynamic_cast<const runtime::QuantizedLinear&>(*base).dequantizedWeight()
                            : dynamic_cast<const runtime::Linear&>(*base).weight;
    auto bias = quantized ? *dynamic_cast<const runtime::QuantizedLinear&>(*base).bias
                          : *dynamic_cast<const runtime::Linear&>(*base).bias;
    // Weights are stored output x input, but a times b is input x output, hence the transpose.
    // Both are 64 x 64 here, so the shapes alone would not reveal a missing one.
    auto merged = mx::add(weight, mx::multiply(mx::array(0.5f), mx::transpose(mx::matmul(a, b))));
    // Summing over axis 1 gives one norm per output row. expand_dims turns the 64 norms into 64 x
    // 1, so they divide rows; left flat, they would broadcast across columns.
    auto rows = mx::divide(merged, mx::expand_dims(mx::sqrt(mx::sum(mx::square(merged), 1)), 1));
    auto doraExpected = mx::add(mx::matmul(x, mx::transpose(mx::multiply(rows, mx::expand_dims(m, 1)))), bias);
    EXPECT_TRUE(mx::allclose(dora(x), doraExpected, 1e-4, 1e-4).item<bool>()) << quantized;
  }
}

// A partly filled adapter is accepted, unlike one with tensors that match nothing. Keeping the
// random lora_a shows that the zero lora_b alone cancels the LoRA term.
TEST(Adapter, ParametersTheFileLacksKeepTheirInitialValues) {
  for (auto type : {FineTuneType::lora, FineTuneType::dora}) {
    FakeModel model;
    const auto base = model(tokens(), nullptr);
    auto adapter = makeAdapter(type, 3, {0, 1, 2});
    for (auto it = adapter.weights.begin(); it != adapter.weights.end();) {
      bool keep = it->first.ends_with(".lora_a");
      // erase returns the iterator after the removed entry; advancing the erased one would be
      // invalid.
      it = keep ? std::next(it) : adapter.weights.erase(it);
    }
    runtime::applyAdapter(adapter, model);
    // lora_b starts at zero and m at the base rows' norms: the base output
    // (DoRA up to rounding of the norm ratio).
    auto out = model(tokens(), nullptr);
    if (type == FineTuneType::lora) {
      EXPECT_TRUE(same(out, base));
    } else {
      EXPECT_TRUE(mx::allclose(out, base, 1e-4, 1e-4).item<bool>());
    }
    runtime::removeAdapter(adapter, model);
  }
}

TEST(Adapter, FailedApplicationLeavesTheModelUnchanged) {
  struct Case {
    const char* name;
    std::function<void(Adapter&)> change;
    std::vector<std::string> message;
  };
  const std::string q2 = "model.layers.2.self_attn.q_proj";
  // Every row starts from valid LoRA weights for block 2, the only block selected. emplace adds a
  // name the adapter lacks, while insert_or_assign replaces a tensor it already has; emplace would
  // keep the old tensor there and leave the adapter valid. In the shape rows, the first shape is
  // the one supplied and the second the one required.
  const Case cases[] = {
      {"tensor naming nothing",
       [](Adapter& a) { a.weights.emplace("model.layers.2.self_attn.x_proj.lora_a", randomMatrix(kHidden, kRank, 1)); },
       {"model.layers.2.self_attn.x_proj.lora_a", "names no parameter"}},
      {"tensor of an unselected block",
       [](Adapter& a) { a.weights.emplace("model.layers.0.self_attn.q_proj.lora_a", randomMatrix(kHidden, kRank, 1)); },
       {"model.layers.0.self_attn.q_proj.lora_a"}},
      {"m for lora",
       [&](Adapter& a) { a.weights.emplace(q2 + ".m", mx::ones({kHidden})); },
       {q2 + ".m"}},
      {"wrong shape",
       [&](Adapter& a) { a.weights.insert_or_assign(q2 + ".lora_b", randomMatrix(kRank, kHidden + 1, 1)); },
       {q2 + ".lora_b", "[4, 65]", "[4, 64]"}},
      {"transposed",
       [&](Adapter& a) { a.weights.insert_or_assign(q2 + ".lora_a", randomMatrix(kRank, kHidden, 1)); },
       {q2 + ".lora_a", "[4, 64]", "[64, 4]"}},
      {"integer tensor",
       [&](Adapter& a) { a.weights.insert_or_assign(q2 + ".lora_a", mx::zeros({kHidden, kRank}, mx::int32)); },
       {q2 + ".lora_a", "floating-point"}},
      {"base weight",
       [&](Adapter& a) { a.weights.emplace(q2 + ".weight", randomMatrix(kHidden, kHidden, 1)); },
       {q2 + ".weight", "base parameter"}},
      {"base bias",
       [&](Adapter& a) { a.weights.emplace(q2 + ".bias", mx::ones({kHidden})); },
       {"base parameter"}},
      {"quantization scales",
       [](Adapter& a) { a.weights.emplace("model.layers.2.mlp.down_proj.scales", mx::ones({kHidden, 2})); },
       {"base parameter"}},
      {"other base weight",
       [](Adapter& a) { a.weights.emplace("model.norm.weight", mx::ones({kHidden})); },
       {"model.norm.weight", "base parameter"}},
  };
  for (const auto& c : cases) {
    FakeModel model;
    const auto before = model.slots();
    const auto base = model(tokens(), nullptr);
    auto adapter = makeAdapter(FineTuneType::lora, 1, {2});
    c.change(adapter);
    try {
      runtime::applyAdapter(adapter, model);
      ADD_FAILURE() << c.name << ": applied without error";
    } catch (const std::exception& e) {
      for (const auto& part : c.message) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << c.name << ": " << e.what();
      }
    }
    // Catches an application that replaced some slots before it failed; the output check below
    // also covers changes inside the layers themselves.
    EXPECT_EQ(model.slots(), before) << c.name;
    EXPECT_TRUE(same(model(tokens(), nullptr), base)) << c.name;
  }
}

// Zero selects no block, so the weights for block 2 belong to nothing. The "none" row above
// applies without error only because its adapter has no weights.
TEST(Adapter, NumLayersZeroWithWeightsFails) {
  FakeModel model;
  const auto before = model.slots();
  auto adapter = makeAdapter(FineTuneType::lora, 0, {2});
  EXPECT_THROW(runtime::applyAdapter(adapter, model), std::invalid_argument);
  EXPECT_EQ(model.slots(), before);
}

// Applying must fail with the slots untouched, while removing is tolerated, so a caller can clean
// up without asking first whether the model takes adapters.
TEST(Adapter, ModelWithoutAdapterSupport) {
  FakeModel model(3, /*supportsAdapters=*/false);
  const auto before = model.slots();
  auto adapter = makeAdapter(FineTuneType::lora, 1, {2});
  try {
    runtime::applyAdapter(adapter, model);
    FAIL() << "applied without error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("does not support adapters"), std::string::npos) << e.what();
  }
  runtime::removeAdapter(adapter, model);  // left as is, no error
  EXPECT_EQ(model.slots(), before);
}

TEST(Adapter, RefusesToStackOnAnAppliedAdapter) {
  FakeModel model;
  const auto before = model.slots();
  auto first = makeAdapter(FineTuneType::lora, 1, {2});
  runtime::applyAdapter(first, model);
  const auto during = model.slots();
  // The second adapter is valid by itself and targets the same block, so only the one already
  // applied can cause the refusal. The slots must then still hold the first adapter's layers, not
  // the base ones.
  EXPECT_THROW(runtime::applyAdapter(makeAdapter(FineTuneType::dora, 1, {2}), model), std::logic_error);
  EXPECT_EQ(model.slots(), during);
  runtime::removeAdapter(first, model);
  EXPECT_EQ(model.slots(), before);
}

TEST(Adapter, AppliedAdapterRemovesOnScopeExit) {
  FakeModel model;
  const auto before = model.slots();
  auto adapter = makeAdapter(FineTuneType::dora, 2, {1, 2});
  try {
    // The adapter and the model are declared outside the try block, so both outlive this guard,
    // whose destructor takes the adapter off.
    runtime::AppliedAdapter applied(adapter, model);
    EXPECT_NE(model.slots(), before);
    // Leaves the scope by an exception: unwinding destroys the guard before the handler runs, so
    // the slots are already restored when they are compared below.
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(model.slots(), before);
}

}  // namespace
}  // namespace velto::testing

#pragma once
// The decoder every family is built from, described by a table the family
// fills in: the sizes, where a block's norms sit and what their weights hold,
// how the attention projects and transforms queries and keys, which
// feed-forward a block runs (dense, gated by SiLU or GELU, or the sparse
// mixture of experts), what differs from layer to layer (attention or a
// recurrent layer, rotary positions, sliding window, which rotation) and the
// scalars some families add to the embedding, the residual sums and the
// logits. `buildDecoder` takes the arrays
// the description names from the checkpoint, in one order for every family,
// and returns the model.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "runtime/families/gated_delta.h"
#include "runtime/families/moe.h"
#include "runtime/families/short_convolution.h"
#include "runtime/layers/layers.h"
#include "runtime/weights/weights.h"

namespace velto::runtime {

// The sizes of a decoder, with the head size the family's rule gives.
struct DecoderShape {
  int hidden, layers, intermediate, heads, kvHeads, vocab, headDim;
  float eps;
};

// How a family finds its head size and the defaults of its sizes.
struct ShapeRules {
  enum class HeadDim {
    // "head_dim", else hidden_size / num_attention_heads (at least 1)
    readOrQuotient,
    // "head_dim", else `headDim`
    readOrFixed,
    // hidden_size / num_attention_heads, which must divide evenly into an even
    // size; "head_dim" is not read
    quotientOnly,
    // "head_dim", else hidden_size / num_attention_heads, which must then
    // divide evenly; the family checks the size itself
    readOrExactQuotient,
  };
  HeadDim headDim = HeadDim::readOrQuotient;
  int fixedHeadDim = 128;
  double eps = 1e-6;
  // Defaults of sizes a checkpoint may leave out (Gemma's configuration
  // classes); none: the field is required (num_key_value_heads defaults to
  // the number of heads).
  std::optional<int> heads = std::nullopt, kvHeads = std::nullopt, vocab = std::nullopt;
};

// Reads the sizes in one order: hidden_size, num_hidden_layers,
// intermediate_size, num_attention_heads, num_key_value_heads, vocab_size,
// rms_norm_eps; refuses heads that the key-value heads do not divide; then
// the head size by `rules` (even, and heads x head_dim at most 2^24, unless
// the family checks it itself).
DecoderShape readDecoderShape(const ConfigFields& fields, const ShapeRules& rules = {});

// Refuses a head count that the key-value heads do not divide.
void checkHeadGrouping(int heads, int kvHeads);

// Refuses an odd head dimension (RoPE rotates pairs) and query projections
// wider than 2^24.
void checkHeadDim(int heads, int headDim);

// Where a block's RMS norms sit, by their checkpoint names under the block
// ("input_layernorm", ...); empty where the block has none.
struct BlockNorms {
  std::string beforeAttention, afterAttention, beforeFeedForward, afterFeedForward;
};
// Llama's pre-norm block: a norm before the attention and one before the
// feed-forward.
BlockNorms preNormBlock();

enum class NormWeight {
  plain,          // x normalised, times weight
  offsetFromOne,  // Gemma: times (1 + weight), the sum taken once in the weight's type
  // Qwen3.5: offsets from 1 as the original checkpoints store them, plain in
  // MLX's conversions (which store the sums; their gated delta layers'
  // convolutions are channels x width x 1)
  offsetFromOneUnlessConverted
};

// An RMS norm over queries and keys before the rotation.
enum class QueryKeyNorm {
  none,
  perHead,     // over each head's head_dim features (Qwen3, Gemma 3)
  acrossHeads  // over the whole projection, every head at once (OLMo 2)
};

struct AttentionDescription {
  // One "qkv_proj" whose output is the queries, the keys, then the values
  // (Phi-3), instead of q_proj, k_proj and v_proj.
  bool fusedQkv = false;
  bool qkvBias = false, oBias = false;
  QueryKeyNorm queryKeyNorm = QueryKeyNorm::none;
  // The logits' scale; 1/sqrt(head_dim) when absent.
  std::optional<float> scale;
  // Soft cap of the attention logits (0: none).
  float softCap = 0.0f;
  // Names under "self_attn.": the output projection and the query/key norms.
  std::string outputName = "o_proj", queryNormName = "q_norm", keyNormName = "k_norm";
  // Llama 4's attention temperature (Ministral 3): after the rotation, the
  // queries at position p are multiplied by 1 + beta · ln(1 + floor(p /
  // length)), computed in float32 and rounded to the activations' type.
  struct PositionScale {
    float beta;
    int length;
  };
  std::optional<PositionScale> queryPositionScale;
  // q_proj gives each head's queries followed by as many gate features
  // (Qwen3.5): the attention's output is multiplied by their sigmoid before
  // the output projection.
  bool outputGate = false;
  // An RMS norm without a weight over each value head (Gemma 4).
  bool valueNorm = false;
};

// The router and experts of a sparse feed-forward (see moe.h).
struct SparseDescription {
  int experts, topK, intermediate;
  ExpertNames names;
  SparseMoe::Routing routing;
  bool normalise = false;
};

enum class Activation {
  silu,     // down(silu(gate) * up)
  geluTanh  // down(gelu(gate) * up), GELU's tanh form in float32
};

struct FeedForwardDescription {
  Activation activation = Activation::silu;
  // One "gate_up_proj" whose output is the gate, then the up half (Phi-3).
  bool fusedGateUp = false;
  bool bias = false;
  // The module's name under the block ("mlp", Mixtral's "block_sparse_moe").
  std::string module = "mlp";
  // The dense projections' names under the module (LFM2: w1, w3, w2).
  std::string gateName = "gate_proj", upName = "up_proj", downName = "down_proj";
  // The experts of the layers that LayerDescription::sparse marks.
  std::optional<SparseDescription> sparse;
};

// How a layer mixes positions.
enum class Mixer {
  attention,
  // LFM2's gated short convolution (short_convolution.h), a recurrent layer
  shortConvolution,
  // Qwen3.5's linear attention, the gated delta rule (gated_delta.h), a
  // recurrent layer
  gatedDelta
};

// The gated delta layers of the layers whose mixer is one.
struct GatedDeltaDescription {
  std::string module = "linear_attn";  // under the block
  GatedDeltaShape shape;
};

// The short convolutions of the layers whose mixer is one.
struct ShortConvolutionDescription {
  std::string module = "conv";  // under the block
  int width = 3;                // positions it sees, its own included
  bool bias = false;            // on in_proj, the convolution and out_proj
};

// What one layer does differently from the others.
struct LayerDescription {
  bool rotates = true;  // RoPE on queries and keys
  int window = 0;       // sliding window of the attention (0: every position)
  int rope = 0;         // which of DecoderDescription::ropes rotates it
  bool sparse = false;  // the sparse feed-forward instead of the dense one
  Mixer mixer = Mixer::attention;
  // The layer's own sizes where they differ from the shape's (0: the shape's).
  int headDim = 0, kvHeads = 0, intermediate = 0;
  // The earlier layer whose keys and values (normed and rotated, the very
  // arrays it attends over) this layer attends over, computing none of its
  // own: it has no key or value projections (-1: its own).
  int keysFrom = -1;
  // The values are the key projection's output (before the keys' norm and
  // rotation): the layer has no value projection.
  bool valuesFromKeys = false;
};

// Gemma 4's per-layer inputs: a second embedding table of `layers x size`
// features per token (scaled by sqrt(size)) and a projection of the scaled
// embedding (times hidden^-1/2, RMS-normed per layer), summed and scaled by
// 2^-1/2; after its feed-forward each block adds
// norm(projection(gelu(gate(h)) * its input)) to the residual stream.
struct PerLayerInputs {
  int size;   // features per layer
  int vocab;  // rows of the table
};

// The embedding's rows enter the first block multiplied by `value`, a scalar
// in the activations' type (rounded to bfloat16 first where `viaBfloat16`).
struct EmbeddingScale {
  float value;
  bool viaBfloat16 = false;
};

struct DecoderDescription {
  // The text model's configuration (read for tie_word_embeddings).
  Json config;
  // Of every array name ("language_model." in a multimodal checkpoint).
  std::string prefix;
  // Array names of another layout of the same checkpoint, renamed (from, to)
  // before anything is taken: transformers 5's "model.language_model." for
  // "language_model.model.".
  std::vector<std::pair<std::string, std::string>> renamedPrefixes;
  // Arrays of the checkpoint that are not the decoder's (a vision tower).
  std::vector<std::string> droppedPrefixes;
  DecoderShape shape;
  BlockNorms norms = preNormBlock();
  NormWeight normWeight = NormWeight::plain;
  AttentionDescription attention;
  FeedForwardDescription feedForward;
  std::vector<Rope> ropes;
  // One entry per layer; empty: every layer as LayerDescription{}.
  std::vector<LayerDescription> layers;
  std::optional<EmbeddingScale> embeddingScale;
  // Each sublayer's output is multiplied before it joins the residual stream.
  std::optional<float> residualScale;
  // The logits are divided by this (Granite's logits_scaling), ...
  std::optional<float> logitsDivisor;
  // ... or capped: cap · tanh(logits / cap) (0: none).
  float finalSoftCap = 0.0f;
  std::optional<ShortConvolutionDescription> shortConvolution;
  std::optional<GatedDeltaDescription> gatedDelta;
  std::optional<PerLayerInputs> perLayerInputs;
  // Each block's output is multiplied by its "layer_scalar" (one element).
  bool layerScalars = false;
  // The final norm's name under the prefix (LFM2: "model.embedding_norm").
  std::string finalNorm = "model.norm";
  // Whether the output projection is the embedding; absent: tiedEmbeddings's
  // rule.
  std::optional<bool> tied;
};

// A description's start: the configuration and its sizes by `rules`.
DecoderDescription describeShape(const Json& config, const ShapeRules& rules = {});

// Which layers slide: "layer_types" (one entry per layer, sliding_attention or
// full_attention) when given, else `fallback` of the layer's index.
std::vector<bool> readSlidingLayers(const ConfigFields& fields, int layers,
                                    const std::function<bool(int)>& fallback);

// The rotations of a family whose layers rotate by their type (Gemma 3,
// OLMo 3), as transformers reads them: "rope_parameters" with an entry per
// layer type, or else the older settings, where "rope_scaling" scales the
// full-attention layers only. `fullBase` and `slidingBase` are the types' bases
// where their entries give none.
struct LayerTypeRopes {
  Rope full, sliding;
};
LayerTypeRopes readLayerTypeRopes(const ConfigFields& fields, int dims, double fullBase,
                                  double slidingBase);

// The multimodal checkpoints' layouts of the text model (Gemma 3, Mistral 3):
// MLX's and the older one under "language_model." (language_model.model.*,
// language_model.lm_head), transformers 5's renamed to it (model.language_model.*,
// lm_head), and both layouts' vision tower and projector dropped.
void multimodalLayout(DecoderDescription& description);

// Refuses "use_sliding_window" with a "sliding_window" (Qwen's and SmolLM3's
// configurations, whose published definitions would then narrow the attention
// of some or all layers; their published models do not).
void refuseSlidingWindow(const ConfigFields& fields);

// "attention_bias" (on all four projections of the attention) and, for the
// families that read it, "mlp_bias" (on the feed-forward's).
void readBiases(const ConfigFields& fields, DecoderDescription& description, bool mlpBias);

// Loads the model the description gives: the embedding; per block the
// attention's projections and query/key norms (or the short convolution), the
// feed-forward, the block's norms in the order above; the final norm and the
// output projection unless tied to the embedding. Checkpoint leftovers (rotary
// tables, a stored lm_head of a tied model) are dropped. Adapters address the
// layers as mlx-lm does: "<prefix>model.layers.N" with self_attn.{q,k,v,o}_proj
// (or qkv_proj; the output by its name) or a short convolution's
// <module>.{in,out}_proj or a gated delta layer's
// <module>.{in_proj_qkv,in_proj_z,in_proj_b,in_proj_a,out_proj}, and <module>.{gate,up,down}_proj by their names (or
// gate_up_proj), or a sparse layer's router <module>.gate and experts
// <module>.switch_mlp.{gate,up,down}_proj.
std::shared_ptr<LanguageModel> buildDecoder(WeightStore& weights,
                                            const DecoderDescription& description);

// Builds the model from the checkpoint's arrays (after the family's renames
// and drops), taking every parameter through the store.
using ModelBuilder = std::function<std::shared_ptr<LanguageModel>(WeightStore&)>;

// A family's configuration reader: decodes and checks the configuration and
// returns the model's description (throws std::invalid_argument naming the
// field).
using DescribeDecoder = DecoderDescription (*)(const Json& config);

// The builder of the described decoder: the configuration is decoded (and
// refused) now, the weights are taken when the builder runs.
ModelBuilder describedDecoder(const Json& config, DescribeDecoder describe);

}  // namespace velto::runtime

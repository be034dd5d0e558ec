#pragma once
// Test support for the runtime: a scripted tokenizer, a tiny Llama-shaped
// model directory written with MLX itself, and running work on a ModelThread.

#include <atomic>
#include <cmath>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>

#include <mlx/mlx.h>

#include "runtime/container.h"

namespace velto::runtime::testing {

namespace mx = mlx::core;
namespace fs = std::filesystem;

// Bytes become ids (byte value + 10); ids decode as "<id>". Chat templates
// render "role:content|" per message, or throw when `hasTemplate` is false.
class ScriptedTokenizer : public Tokenizer {
 public:
  bool hasTemplate = true;
  std::optional<std::string> eos, unknown;
  std::map<std::string, TokenId> named;  // tokenToId answers
  mutable std::vector<std::pair<std::string, bool>> encoded;  // (text, special)
  mutable TemplateValue lastMessages, lastContext;

  std::vector<TokenId> encode(const std::string& text, bool special) const override {
    encoded.emplace_back(text, special);
    std::vector<TokenId> ids;
    if (special) ids.push_back(1);  // a BOS of sorts
    for (unsigned char c : text) ids.push_back(c % 200 + 10);
    return ids;
  }
  std::string decode(const std::vector<TokenId>& ids, bool) const override {
    std::string out;
    for (auto id : ids) out += "<" + std::to_string(id) + ">";
    return out;
  }
  std::optional<TokenId> tokenToId(const std::string& token) const override {
    auto it = named.find(token);
    if (it == named.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> idToToken(TokenId) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos; }
  std::optional<std::string> unknownToken() const override { return unknown; }
  std::vector<TokenId> applyChatTemplate(const TemplateValue& messages, const TemplateValue&,
                                         const TemplateValue& context) const override {
    lastMessages = messages;
    lastContext = context;
    if (!hasTemplate) throw MissingChatTemplateError();
    std::string text;
    for (const auto& m : messages)
      text += m["role"].get<std::string>() + ":" + m["content"].get<std::string>() + "|";
    return encode(text, false);
  }
};

class ScriptedLoader : public TokenizerLoader {
 public:
  std::shared_ptr<ScriptedTokenizer> tokenizer = std::make_shared<ScriptedTokenizer>();
  std::function<void()> failure;  // thrown from load when set
  mutable std::thread::id loadedOn;
  std::shared_ptr<Tokenizer> load(const fs::path&) const override {
    loadedOn = std::this_thread::get_id();
    if (failure) failure();
    return tokenizer;
  }
};

inline constexpr int kVocab = 256, kHidden = 32, kLayers = 2, kHeads = 4, kKvHeads = 2,
                     kHeadDim = 8, kIntermediate = 64;

// Normal draws of a fixture's weights, each from the next key after `firstKey`,
// so that a fixture's arrays depend only on its seed and their order.
struct RandomNormal {
  int firstKey;
  int counter = 0;
  mx::array operator()(mx::Shape shape, float scale) {
    return mx::random::normal(shape, mx::float32, 0.0f, scale, nextKey());
  }
  mx::array nextKey() { return mx::random::key(firstKey + counter++); }
  // A norm's weight: 1 plus a draw of deviation 0.1.
  mx::array nearOne(int n) { return mx::add(mx::ones({n}), (*this)({n}, 0.1f)); }
};

// The weights of a tiny Llama model, deterministic for a seed.
inline std::unordered_map<std::string, mx::array> tinyWeights(int seed = 3) {
  std::unordered_map<std::string, mx::array> w;
  RandomNormal normal{seed * 1000};
  w.insert({"model.embed_tokens.weight", normal({kVocab, kHidden}, 1.0f)});
  for (int i = 0; i < kLayers; ++i) {
    auto p = "model.layers." + std::to_string(i) + ".";
    auto lin = [&](const std::string& name, int out, int in) {
      w.insert({p + name + ".weight", normal({out, in}, 1.0f / std::sqrt(float(in)))});
    };
    lin("self_attn.q_proj", kHeads * kHeadDim, kHidden);
    lin("self_attn.k_proj", kKvHeads * kHeadDim, kHidden);
    lin("self_attn.v_proj", kKvHeads * kHeadDim, kHidden);
    lin("self_attn.o_proj", kHidden, kHeads * kHeadDim);
    lin("mlp.gate_proj", kIntermediate, kHidden);
    lin("mlp.up_proj", kIntermediate, kHidden);
    lin("mlp.down_proj", kHidden, kIntermediate);
    w.insert({p + "input_layernorm.weight", mx::ones({kHidden})});
    w.insert({p + "post_attention_layernorm.weight", mx::ones({kHidden})});
  }
  w.insert({"model.norm.weight", mx::ones({kHidden})});
  w.insert({"lm_head.weight", normal({kVocab, kHidden}, 1.0f / std::sqrt(float(kHidden)))});
  return w;
}

// A JSON5 config.json for the tiny model, with comments and trailing commas.
inline std::string tinyConfig(const std::string& extra = "") {
  return "// tiny test model\n{\n  model_type: 'llama', /* unquoted keys */\n"
         "  hidden_size: " + std::to_string(kHidden) +
         ", intermediate_size: " + std::to_string(kIntermediate) +
         ",\n  num_hidden_layers: " + std::to_string(kLayers) +
         ", num_attention_heads: " + std::to_string(kHeads) +
         ", num_key_value_heads: " + std::to_string(kKvHeads) +
         ",\n  vocab_size: 0x100, rms_norm_eps: 1e-5, rope_theta: 10000.,\n"
         "  tie_word_embeddings: false, eos_token_id: [2,],\n" + extra + "}\n";
}

// Writes the tiny model under a fresh temporary "<parent>/<name>".
inline fs::path writeTinyModel(const std::string& name, const std::string& extraConfig = "",
                               int seed = 3) {
  static std::atomic<int> serial{0};
  auto dir = fs::temp_directory_path() /
             ("velto-runtime-test-" + std::to_string(::getpid()) + "-" +
              std::to_string(serial++)) /
             name;
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << tinyConfig(extraConfig);
  mx::save_safetensors((dir / "model.safetensors").string(), tinyWeights(seed));
  return dir;
}

using Weights = std::unordered_map<std::string, mx::array>;

// `weights` in `kind`: "float32" as they are, "bfloat16", or "q4" (every
// matrix or stack of matrices but the embedding, unless `quantizeEmbedding`,
// in 4 bits with groups of 32 and bfloat16 scales). Returns the configuration
// entries that say so.
inline std::string convertWeights(Weights& weights, const std::string& kind,
                                  bool quantizeEmbedding = false) {
  if (kind == "bfloat16") {
    for (auto& [name, w] : weights) w = mx::astype(w, mx::bfloat16);
    return "torch_dtype: 'bfloat16',\n";
  }
  if (kind != "q4") return "";
  Weights quantized;
  for (auto& [name, w] : weights) {
    auto b = mx::astype(w, mx::bfloat16);
    const bool embedding = name.ends_with("embed_tokens.weight");
    // LFM2's convolution weights stay float, as MLX quantizes linear layers only.
    const bool convolution =
        name.ends_with(".conv.conv.weight") || name.ends_with(".conv1d.weight");
    if (w.ndim() >= 2 && (quantizeEmbedding || !embedding) && !convolution) {
      auto q = mx::quantize(b, 32, 4);
      auto base = name.substr(0, name.size() - std::string(".weight").size());
      quantized.insert({name, q[0]});
      quantized.insert({base + ".scales", q[1]});
      quantized.insert({base + ".biases", q[2]});
    } else {
      quantized.insert({name, b});
    }
  }
  weights = std::move(quantized);
  return "quantization: {group_size: 32, bits: 4},\n";
}

// Writes `config` and `weights` as a model directory under a fresh temporary
// folder.
inline fs::path writeModelDirectory(const std::string& config, const Weights& weights) {
  static std::atomic<int> serial{0};
  auto dir = fs::temp_directory_path() /
             ("velto-model-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << config;
  mx::save_safetensors((dir / "model.safetensors").string(), weights);
  return dir;
}

// The tiny model in "float32", "bfloat16", or "q4" (see convertWeights).
inline fs::path writeTinyModelOfKind(const std::string& kind) {
  auto weights = tinyWeights();
  const auto extra = convertWeights(weights, kind);
  return writeModelDirectory(tinyConfig(extra), weights);
}

// A tiny LFM2 model: short-convolution layers around an attention layer
// ("conv", "full_attention", "conv"), of the sizes above (the feed-forward
// kIntermediate wide through LFM2's sizing rule), its output projection the
// embedding. The convolution weights are stored hidden x 1 x width as the
// original checkpoints hold them, or hidden x width x 1 (MLX) where `mlxLayout`.
inline constexpr int kLfm2Layers = 3;

inline Weights tinyLfm2Weights(int seed = 7, int width = 3, bool mlxLayout = false) {
  Weights w;
  RandomNormal normal{seed * 1000};
  auto nearOne = [&](int n) { return normal.nearOne(n); };
  w.insert({"model.embed_tokens.weight", normal({kVocab, kHidden}, 1.0f)});
  for (int i = 0; i < kLfm2Layers; ++i) {
    auto p = "model.layers." + std::to_string(i) + ".";
    auto lin = [&](const std::string& name, int out, int in) {
      w.insert({p + name + ".weight", normal({out, in}, 1.0f / std::sqrt(float(in)))});
    };
    if (i == 1) {
      lin("self_attn.q_proj", kHeads * kHeadDim, kHidden);
      lin("self_attn.k_proj", kKvHeads * kHeadDim, kHidden);
      lin("self_attn.v_proj", kKvHeads * kHeadDim, kHidden);
      lin("self_attn.out_proj", kHidden, kHeads * kHeadDim);
      w.insert({p + "self_attn.q_layernorm.weight", nearOne(kHeadDim)});
      w.insert({p + "self_attn.k_layernorm.weight", nearOne(kHeadDim)});
    } else {
      lin("conv.in_proj", 3 * kHidden, kHidden);
      lin("conv.out_proj", kHidden, kHidden);
      auto taps = normal({kHidden, 1, width}, 1.0f / std::sqrt(float(width)));
      if (mlxLayout) taps = mx::transpose(taps, {0, 2, 1});
      w.insert({p + "conv.conv.weight", taps});
    }
    lin("feed_forward.w1", kIntermediate, kHidden);
    lin("feed_forward.w3", kIntermediate, kHidden);
    lin("feed_forward.w2", kHidden, kIntermediate);
    w.insert({p + "operator_norm.weight", nearOne(kHidden)});
    w.insert({p + "ffn_norm.weight", nearOne(kHidden)});
  }
  w.insert({"model.embedding_norm.weight", nearOne(kHidden)});
  return w;
}

// Its config.json: block_ff_dim 90 is two thirds 60, rounded up to 64.
inline std::string tinyLfm2Config(const std::string& extra = "", int width = 3) {
  return "{model_type: 'lfm2', hidden_size: " + std::to_string(kHidden) +
         ", num_hidden_layers: " + std::to_string(kLfm2Layers) +
         ", num_attention_heads: " + std::to_string(kHeads) +
         ", num_key_value_heads: " + std::to_string(kKvHeads) +
         ", vocab_size: " + std::to_string(kVocab) +
         ",\n block_ff_dim: 90, block_multiple_of: 32, block_ffn_dim_multiplier: 1.0,"
         " block_auto_adjust_ff_dim: true,\n conv_L_cache: " + std::to_string(width) +
         ", conv_bias: false, norm_eps: 1e-5, rope_theta: 1000000.0,\n"
         " layer_types: ['conv', 'full_attention', 'conv'], eos_token_id: 2,\n" + extra + "}\n";
}

// The tiny LFM2 model in "float32", "bfloat16" or "q4" (see convertWeights).
inline fs::path writeTinyLfm2OfKind(const std::string& kind, int width = 3) {
  auto weights = tinyLfm2Weights(7, width);
  const auto extra = convertWeights(weights, kind);
  return writeModelDirectory(tinyLfm2Config(extra, width), weights);
}

// A tiny Qwen3.5 text model: gated delta rule layers around a gated attention
// layer ("linear_attention", "full_attention", "linear_attention"), of the
// sizes above (value heads kHeads and key heads kKvHeads of kHeadDim features,
// a convolution over 4 positions), its norms stored as offsets from 1 and its
// output projection the embedding.
inline Weights tinyQwen3_5Weights(int seed = 7) {
  Weights w;
  RandomNormal normal{seed * 1000};
  auto nearOne = [&](int n) { return normal.nearOne(n); };
  const int channels = 2 * kKvHeads * kHeadDim + kHeads * kHeadDim;
  w.insert({"model.embed_tokens.weight", normal({kVocab, kHidden}, 1.0f)});
  for (int i = 0; i < kLfm2Layers; ++i) {
    auto p = "model.layers." + std::to_string(i) + ".";
    auto lin = [&](const std::string& name, int out, int in) {
      w.insert({p + name + ".weight", normal({out, in}, 1.0f / std::sqrt(float(in)))});
    };
    if (i == 1) {
      lin("self_attn.q_proj", 2 * kHeads * kHeadDim, kHidden);
      lin("self_attn.k_proj", kKvHeads * kHeadDim, kHidden);
      lin("self_attn.v_proj", kKvHeads * kHeadDim, kHidden);
      lin("self_attn.o_proj", kHidden, kHeads * kHeadDim);
      w.insert({p + "self_attn.q_norm.weight", normal({kHeadDim}, 0.1f)});
      w.insert({p + "self_attn.k_norm.weight", normal({kHeadDim}, 0.1f)});
    } else {
      lin("linear_attn.in_proj_qkv", channels, kHidden);
      lin("linear_attn.in_proj_z", kHeads * kHeadDim, kHidden);
      lin("linear_attn.in_proj_b", kHeads, kHidden);
      lin("linear_attn.in_proj_a", kHeads, kHidden);
      lin("linear_attn.out_proj", kHidden, kHeads * kHeadDim);
      w.insert({p + "linear_attn.conv1d.weight", normal({channels, 1, 4}, 0.5f)});
      w.insert({p + "linear_attn.dt_bias", nearOne(kHeads)});
      w.insert({p + "linear_attn.A_log",
                mx::log(mx::random::uniform(0.02f, 1.0f, {kHeads}, mx::float32,
                                            normal.nextKey()))});
      w.insert({p + "linear_attn.norm.weight", nearOne(kHeadDim)});
    }
    lin("mlp.gate_proj", kIntermediate, kHidden);
    lin("mlp.up_proj", kIntermediate, kHidden);
    lin("mlp.down_proj", kHidden, kIntermediate);
    w.insert({p + "input_layernorm.weight", normal({kHidden}, 0.1f)});
    w.insert({p + "post_attention_layernorm.weight", normal({kHidden}, 0.1f)});
  }
  w.insert({"model.norm.weight", normal({kHidden}, 0.1f)});
  return w;
}

inline std::string tinyQwen3_5Config(const std::string& extra = "") {
  return "{model_type: 'qwen3_5_text', hidden_size: " + std::to_string(kHidden) +
         ", num_hidden_layers: " + std::to_string(kLfm2Layers) +
         ", num_attention_heads: " + std::to_string(kHeads) +
         ", num_key_value_heads: " + std::to_string(kKvHeads) +
         ", head_dim: " + std::to_string(kHeadDim) +
         ", intermediate_size: " + std::to_string(kIntermediate) +
         ", vocab_size: " + std::to_string(kVocab) +
         ",\n linear_num_key_heads: " + std::to_string(kKvHeads) +
         ", linear_num_value_heads: " + std::to_string(kHeads) +
         ", linear_key_head_dim: " + std::to_string(kHeadDim) +
         ", linear_value_head_dim: " + std::to_string(kHeadDim) +
         ", linear_conv_kernel_dim: 4, rms_norm_eps: 1e-6, tie_word_embeddings: true,\n"
         " rope_parameters: {rope_type: 'default', rope_theta: 1000000.0, "
         "partial_rotary_factor: 0.5},\n"
         " layer_types: ['linear_attention', 'full_attention', 'linear_attention'], "
         "eos_token_id: 2,\n" + extra + "}\n";
}

// The tiny Qwen3.5 model in "float32", "bfloat16" or "q4" (see convertWeights).
inline fs::path writeTinyQwen3_5OfKind(const std::string& kind) {
  auto weights = tinyQwen3_5Weights();
  const auto extra = convertWeights(weights, kind);
  return writeModelDirectory(tinyQwen3_5Config(extra), weights);
}

// Runs `work` on `thread` and returns its result, rethrowing its error here.
template <typename F>
auto onThread(ModelThread& thread, F work) -> decltype(work()) {
  using Result = decltype(work());
  std::promise<Result> done;
  thread.post([&] {
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
        done.set_value();
      } else {
        done.set_value(work());
      }
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  return done.get_future().get();
}

// A copy of a loaded container's context (its members are shared), read in
// the container's section. Call it from any thread but the model thread.
inline ModelContext contextOf(ModelContainer& container) {
  std::promise<ModelContext> done;
  container.perform([&](ModelContext& context) { done.set_value(context); });
  return done.get_future().get();
}

}  // namespace velto::runtime::testing

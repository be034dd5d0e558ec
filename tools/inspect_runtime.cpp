// velto-inspect prompt / generate / logits: the runtime exactly as the server
// drives it. All MLX work (loading included) runs on one ModelThread.
//
//   prompt DIR      {"messages": [...], "enable_thinking": bool} on stdin ->
//                   {"text": decode(ids) with special tokens kept, "ids": [...]}
//   generate DIR [--max-tokens N] [--thinking] [--isa NAME]
//                   {"messages": [...]} on stdin -> {"text": ..., "ids": [generated]}
//   logits DIR [--isa NAME]
//                   [prompt ids] on stdin -> {"shape": [1, L, V], "last": [V floats]}
//                   from one forward pass without cache, as float32
//
// --isa runs the CPU kernels' variant NAME (portable, avx2, avx512, avx512bf16)
// instead of the best one the processor supports, to compare variants' results.

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "model/chat.h"
#include "model/tokenizer_bridge.h"
#include "runtime/container.h"
#include "runtime/cpu/isa.h"
#include "tools/inspect.h"

namespace velto::inspect {

namespace {

using Json = nlohmann::json;
namespace mx = mlx::core;

Json parseStdin() {
  try {
    return Json::parse(readStdin());
  } catch (const Json::parse_error& e) {
    throw std::invalid_argument(std::string("[inspect] standard input is not JSON: ") +
                                e.what());
  }
}

void writeJson(const Json& value) {
  auto text = value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The chat as the chat-completion endpoint reads it: only string "role" and
// "content" members count, and one non-object element empties the chat.
model::Chat chatFrom(const Json& body) {
  model::Chat chat;
  if (!body.is_object()) return chat;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return chat;
  for (const auto& m : *messages)
    if (!m.is_object()) return {};
  for (const auto& m : *messages) {
    auto role = m.find("role");
    auto content = m.find("content");
    chat.push_back({{"role", role != m.end() && role->is_string() ? role->get<std::string>()
                                                                  : "user"},
                    {"content", content != m.end() && content->is_string()
                                    ? content->get<std::string>()
                                    : ""}});
  }
  return chat;
}

struct Options {
  std::string directory;
  std::int64_t maxTokens = 3000;
  bool thinking = false;
  bool timing = false;
  std::optional<runtime::cpu::Isa> isa;
};

runtime::cpu::Isa isaNamed(const std::string& name) {
  for (auto isa : runtime::cpu::kAllIsas)
    if (name == runtime::cpu::isaName(isa)) return isa;
  throw std::invalid_argument("[inspect] --isa takes portable, avx2, avx512 or avx512bf16, not '" +
                              name + "'");
}

// `isa` names an instruction-set variant the command may take (--isa).
Options parseOptions(const Args& args, const char* command, bool generation, bool isa) {
  Options options;
  const std::string usage = std::string("usage: velto-inspect ") + command +
                            (generation ? " DIR [--max-tokens N] [--thinking] [--timing]" : " DIR") +
                            (isa ? " [--isa NAME]" : "");
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (isa && arg == "--isa" && i + 1 < args.size()) {
      options.isa = isaNamed(args[++i]);
    } else if (generation && arg == "--thinking") {
      options.thinking = true;
    } else if (generation && arg == "--timing") {
      options.timing = true;
    } else if (generation && arg == "--max-tokens" && i + 1 < args.size()) {
      try {
        std::size_t used = 0;
        options.maxTokens = std::stoll(args[++i], &used);
        if (used != args[i].size()) throw std::invalid_argument("trailing text");
      } catch (const std::exception&) {
        throw std::invalid_argument("[inspect] --max-tokens needs an integer; " + usage);
      }
    } else if (options.directory.empty() && arg.rfind("--", 0) != 0) {
      options.directory = arg;
    } else {
      throw std::invalid_argument("[inspect] unexpected argument '" + arg + "'; " + usage);
    }
  }
  if (options.directory.empty()) throw std::invalid_argument("[inspect] " + usage);
  return options;
}

// Loads the model on the model thread, runs `procedure` in the container's
// section there and returns its result (or rethrows its error) on this thread.
template <typename Result>
Result withModel(const std::string& directory,
                 std::function<Result(runtime::ModelContext&)> procedure) {
  runtime::ModelThread thread;
  model::TransformersLoader loader;
  std::promise<std::shared_ptr<runtime::ModelContainer>> loaded;
  thread.post([&] {
    try {
      loaded.set_value(runtime::loadModelContainer(directory, loader, thread));
    } catch (...) {
      loaded.set_exception(std::current_exception());
    }
  });
  auto container = loaded.get_future().get();
  std::promise<Result> done;
  container->perform([&](runtime::ModelContext& context) {
    try {
      done.set_value(procedure(context));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  return done.get_future().get();
}

Json idList(const std::vector<runtime::TokenId>& ids) {
  auto list = Json::array();
  for (auto id : ids) list.push_back(id);
  return list;
}

std::vector<runtime::TokenId> idsOf(const mx::array& prompt) {
  auto flat = mx::astype(prompt, mx::int64);
  mx::eval(flat);
  const auto* data = flat.data<std::int64_t>();
  return {data, data + flat.size()};
}

}  // namespace

int prompt(const Args& args) {
  auto options = parseOptions(args, "prompt", false, false);
  auto body = parseStdin();
  bool thinking = false;
  if (body.is_object()) {
    auto flag = body.find("enable_thinking");
    thinking = flag != body.end() && flag->is_boolean() && flag->get<bool>();
  }
  auto input = model::makeUserInput(chatFrom(body), thinking);
  auto result = withModel<Json>(options.directory, [&](runtime::ModelContext& context) {
    auto ids = idsOf(context.processor->prepare(input));
    return Json{{"text", context.tokenizer->decode(ids, false)}, {"ids", idList(ids)}};
  });
  writeJson(result);
  return 0;
}

int generate(const Args& args) {
  auto options = parseOptions(args, "generate", true, true);
  std::optional<runtime::cpu::IsaOverride> variant;
  if (options.isa) variant.emplace(*options.isa);
  auto input = model::makeUserInput(chatFrom(parseStdin()), options.thinking);
  auto result = withModel<Json>(options.directory, [&](runtime::ModelContext& context) {
    runtime::GenerateParameters parameters;
    parameters.maxTokens = options.maxTokens;
    // --timing: seconds to the first token (prefill and its step), and the
    // decoding rate over the tokens after it.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::time_point first, last;
    auto generated = runtime::generate(context.processor->prepare(input), parameters, context,
                                       [&](const auto& kept) {
                                         last = Clock::now();
                                         if (kept.size() == 1) first = last;
                                         return true;
                                       });
    Json out{{"text", generated.output}, {"ids", idList(generated.tokens)}};
    if (options.timing && !generated.tokens.empty()) {
      out["first_token_seconds"] = std::chrono::duration<double>(first - start).count();
      const double decoding = std::chrono::duration<double>(last - first).count();
      if (generated.tokens.size() > 1 && decoding > 0)
        out["decode_tokens_per_second"] =
            static_cast<double>(generated.tokens.size() - 1) / decoding;
    }
    return out;
  });
  writeJson(result);
  return 0;
}

int logits(const Args& args) {
  auto options = parseOptions(args, "logits", false, true);
  std::optional<runtime::cpu::IsaOverride> variant;
  if (options.isa) variant.emplace(*options.isa);
  auto body = parseStdin();
  if (!body.is_array() || body.empty())
    throw std::invalid_argument("[inspect] standard input must be a non-empty JSON array of token ids");
  std::vector<std::int32_t> ids;
  for (const auto& id : body) {
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
        id.get<std::int64_t>() > INT32_MAX)
      throw std::invalid_argument("[inspect] token ids must be non-negative integers, found " +
                                  id.dump());
    ids.push_back(static_cast<std::int32_t>(id.get<std::int64_t>()));
  }
  auto result = withModel<Json>(options.directory, [&](runtime::ModelContext& context) {
    mx::array tokens(ids.begin(), {1, static_cast<int>(ids.size())}, mx::int32);
    auto logits = (*context.model)(tokens, nullptr);
    int length = logits.shape(1), vocab = logits.shape(2);
    auto last = mx::astype(
        mx::reshape(mx::slice(logits, {0, length - 1, 0}, {1, length, vocab}), {vocab}),
        mx::float32);
    mx::eval(last);
    auto shape = Json::array();
    for (auto d : logits.shape()) shape.push_back(d);
    auto values = Json::array();
    const float* data = last.data<float>();
    for (int i = 0; i < vocab; ++i) values.push_back(static_cast<double>(data[i]));
    return Json{{"shape", shape}, {"last", values}};
  });
  writeJson(result);
  return 0;
}

}  // namespace velto::inspect

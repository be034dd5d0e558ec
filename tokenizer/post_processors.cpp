/*
 * Turns the post-processor node of the configuration into an object that puts fixed special-token
 * ids around an encoded sequence. makePostProcessor picks a builder by the node's type, and the
 * template and cls/sep builders both reduce their settings to two id lists held by a Surround.
 * Malformed settings throw std::invalid_argument while the object is built, so adding tokens later
 * is plain insertion. A Sequence owns its steps and runs them in order on the same vector, each
 * one working on what the earlier ones left.
 */
#include <stdexcept>
#include <unordered_map>

#include "tokenizer/components.h"

namespace velto::tokenizer {

namespace {

const std::string kComponent = "post_processor";

// Adds fixed ids before and after the sequence.
class Surround : public PostProcessor {
 public:
  Surround(std::vector<TokenId> before, std::vector<TokenId> after)
      : before_(std::move(before)), after_(std::move(after)) {}
  // Edits the caller's vector in place. With before {1} and after {2}, {7, 8} becomes {1, 7, 8,
  // 2}, and an empty sequence still becomes {1, 2}.
  void addSpecialTokens(std::vector<TokenId>& ids) const override {
    ids.insert(ids.begin(), before_.begin(), before_.end());
    ids.insert(ids.end(), after_.begin(), after_.end());
  }
  // Appends without clearing or dropping duplicates, which lets a Sequence gather the ids of
  // several steps into one vector.
  void collectIds(std::vector<TokenId>& out) const override {
    out.insert(out.end(), before_.begin(), before_.end());
    out.insert(out.end(), after_.begin(), after_.end());
  }

 private:
  std::vector<TokenId> before_, after_;
};

class NoChange : public PostProcessor {
 public:
  void addSpecialTokens(std::vector<TokenId>&) const override {}
  void collectIds(std::vector<TokenId>&) const override {}
};

class Sequence : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> steps)
      : steps_(std::move(steps)) {}
  // Later steps end up outermost: if the first step puts 1 in front and the second puts 2, {7}
  // becomes {1, 7} and then {2, 1, 7}.
  void addSpecialTokens(std::vector<TokenId>& ids) const override {
    for (const auto& step : steps_) step->addSpecialTokens(ids);
  }
  void collectIds(std::vector<TokenId>& out) const override {
    for (const auto& step : steps_) step->collectIds(out);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

// The "single" template of TemplateProcessing: special tokens around the
// sequence "A" (written as objects or as "$A" / "<s>" texts).
std::unique_ptr<PostProcessor> templateProcessing(const nlohmann::json& node) {
  const std::string c = kComponent + " TemplateProcessing";
  std::unordered_map<std::string, std::vector<TokenId>> special;
  // Without this table the map stays empty, and a template that names a special token is rejected
  // below.
  if (node.contains("special_tokens") && node["special_tokens"].is_object()) {
    for (auto it = node["special_tokens"].begin(); it != node["special_tokens"].end(); ++it) {
      const auto ids = it.value().find("ids");
      if (ids == it.value().end() || !ids->is_array())
        throw std::invalid_argument("[" + c + "] special token '" + it.key() +
                                    "' has no \"ids\" list");
      std::vector<TokenId> list;
      for (const auto& id : *ids) {
        if (!id.is_number_integer())
          throw std::invalid_argument("[" + c + "] ids of special token '" + it.key() +
                                      "' must be integers");
        list.push_back(id.get<TokenId>());
      }
      special.emplace(it.key(), std::move(list));
    }
  }
  std::vector<TokenId> before, after;
  bool seenSequence = false;
  for (const auto& item : field::array(node, "single", c)) {
    std::string tokenName;
    bool isSequence = false;
    if (item.is_object() && item.contains("SpecialToken")) {
      tokenName = field::string(item["SpecialToken"], "id", c, "");
    } else if (item.is_object() && item.contains("Sequence")) {
      isSequence = true;
    } else if (item.is_string()) {
      // Cutting at the colon turns "$A:1" into "$A" and "<s>:0" into "<s>". Without a colon, find
      // returns npos and substr keeps the whole text.
      const std::string text = item.get<std::string>();
      // "$A", "$B", "$0", "$A:1": a sequence; anything else names a token.
      std::string name = text.substr(0, text.find(':'));
      if (!name.empty() && name[0] == '$') isSequence = true;
      else tokenName = name;
    } else {
      throw std::invalid_argument("[" + c + "] template item must be a SpecialToken or "
                                  "Sequence, got " + item.dump());
    }
    if (isSequence) {
      // The sequence itself adds no ids; it marks where tokens switch from before to after. With
      // "<s>" as 0 and "</s>" as 2, the template "<s>", "$A", "</s>" gives before {0} and after
      // {2}.
      seenSequence = true;
      continue;
    }
    const auto found = special.find(tokenName);
    if (found == special.end())
      throw std::invalid_argument("[" + c + "] template names special token '" + tokenName +
                                  "' missing from \"special_tokens\"");
    auto& target = seenSequence ? after : before;
    // One token name may stand for several ids, so its whole list is added in order.
    target.insert(target.end(), found->second.begin(), found->second.end());
  }
  return std::make_unique<Surround>(std::move(before), std::move(after));
}

// RobertaProcessing / BertProcessing: cls before, sep after.
std::unique_ptr<PostProcessor> clsSep(const nlohmann::json& node, const std::string& type) {
  const std::string c = kComponent + " " + type;
  const auto idOf = [&](const char* key) {
    const auto it = node.find(key);
    // The test order matters: the iterator must be valid and the value a two-element array before
    // element 1 is read. The token text in element 0 is not checked.
    if (it == node.end() || !it->is_array() || it->size() != 2 || !(*it)[1].is_number_integer())
      throw std::invalid_argument("[" + c + "] \"" + key + "\" must be [token, id]");
    return (*it)[1].get<TokenId>();
  };
  return std::make_unique<Surround>(std::vector<TokenId>{idOf("cls")},
                                    std::vector<TokenId>{idOf("sep")});
}

}  // namespace

std::unique_ptr<PostProcessor> makePostProcessor(const nlohmann::json& node,
                                                 const BuildOptions& options) {
  // A null node means there is no such stage, and callers must expect a null pointer.
  if (node.is_null()) return nullptr;
  const std::string type = field::type(node, kComponent);
  if (type == "TemplateProcessing") return templateProcessing(node);
  // ByteLevel contributes no ids, and ids are what both methods handle, so it becomes a step that
  // does nothing.
  if (type == "ByteLevel") return std::make_unique<NoChange>();
  if (type == "RobertaProcessing" || type == "BertProcessing") return clsSep(node, type);
  if (type == "Sequence") {
    const field::NestingGuard guard(kComponent + " Sequence");
    std::vector<std::unique_ptr<PostProcessor>> steps;
    // Null entries are skipped here, so Sequence can call its steps without testing the pointers.
    for (const auto& step : field::array(node, "processors", kComponent + " Sequence"))
      if (auto made = makePostProcessor(step, options)) steps.push_back(std::move(made));
    return std::make_unique<Sequence>(std::move(steps));
  }
  throw std::invalid_argument("[" + kComponent + "] unsupported post-processor type '" +
                              type + "'");
}

}  // namespace velto::tokenizer

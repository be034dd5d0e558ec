/*
 * Parses chat templates at construction and renders a conversation with the one that fits. render
 * picks an entry through choose, gathers the template's variables in one JSON object, where later
 * sources overwrite earlier ones, and hands it to the parsed template. A parse error stays in its
 * entry until that entry is rendered.
 */
#include "tokenizer/chat_template.h"

#include <stdexcept>

#include "jinja/jinja.h"

namespace velto::tokenizer {

struct ChatTemplates::Entry {
  std::string name;
  std::string source;
  // After construction either this is set or parseError is, so parseError must be checked before
  // this is used.
  std::unique_ptr<const jinja::Template> parsed;
  std::exception_ptr parseError;

  Entry(std::string entryName, std::string text)
      : name(std::move(entryName)), source(std::move(text)) {
    // A template that does not parse must not fail the load; its error is
    // raised when the template is used.
    try {
      parsed = std::make_unique<const jinja::Template>(source);
    } catch (...) {
      parseError = std::current_exception();
    }
  }
};

ChatTemplates::ChatTemplates(const Json& source) {
  if (source.is_string()) {
    entries_.push_back(std::make_unique<Entry>("default", source.get<std::string>()));
  } else if (source.is_array()) {
    // Set even if no usable item follows; choose then finds no "default" and returns null.
    named_ = true;
    for (const auto& item : source) {
      if (!item.is_object()) continue;
      const auto name = item.find("name"), text = item.find("template");
      if (name == item.end() || text == item.end() || !name->is_string() || !text->is_string())
        continue;
      entries_.push_back(std::make_unique<Entry>(name->get<std::string>(), text->get<std::string>()));
    }
  }
}

// Defined here because destroying the unique_ptrs needs the complete Entry type, which the header
// only declares.
ChatTemplates::~ChatTemplates() = default;

// A single template serves with or without tools. In a named list "tool_use" is tried first when
// tools are given, then "default"; of two entries with the same name the first is taken.
const ChatTemplates::Entry* ChatTemplates::choose(bool toolsGiven) const {
  if (!named_) return entries_.empty() ? nullptr : entries_.front().get();
  const auto find = [&](const std::string& name) -> const Entry* {
    for (const auto& entry : entries_)
      if (entry->name == name) return entry.get();
    return nullptr;
  };
  if (toolsGiven)
    if (const Entry* toolUse = find("tool_use")) return toolUse;
  return find("default");
}

std::string ChatTemplates::render(const Json& messages, const Json& tools,
                                  const Json& additionalContext,
                                  const Json& tokenizerConfig) const {
  // Only a null `tools` counts as not given; an empty list still selects "tool_use".
  const Entry* entry = choose(!tools.is_null());
  if (!entry) throw MissingChatTemplateError();
  if (!additionalContext.is_null() && !additionalContext.is_object())
    throw std::invalid_argument("[tokenizer] the additional template context must be an "
                                "object, got " + std::string(additionalContext.type_name()));

  Json variables = Json::object();
  variables["messages"] = messages;
  variables["add_generation_prompt"] = true;
  // "tools" and "documents" are always defined, none when not given, as
  // transformers renders them: templates test `tools is not none`.
  variables["tools"] = tools;
  variables["documents"] = nullptr;
  // Runs after the defaults, so a context of {"add_generation_prompt": false} turns the prompt
  // off. The tokenizer's special tokens are set later still and win over context members of the
  // same name.
  if (additionalContext.is_object())
    for (auto it = additionalContext.begin(); it != additionalContext.end(); ++it)
      variables[it.key()] = it.value();
  if (tokenizerConfig.is_object()) {
    for (const char* key : {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token",
                            "cls_token", "mask_token", "additional_special_tokens"}) {
      const auto found = tokenizerConfig.find(key);
      if (found == tokenizerConfig.end() || found->is_null()) continue;
      // A token described by an object is reduced to its text, so {"content": "<s>"} reaches the
      // template as "<s>".
      if (found->is_object() && found->contains("content")) {
        variables[key] = (*found)["content"];
      } else if (found->is_array()) {
        Json list = Json::array();
        for (const auto& item : *found)
          list.push_back(item.is_object() && item.contains("content") ? item["content"] : item);
        variables[key] = std::move(list);
      } else {
        variables[key] = *found;
      }
    }
  }
  if (entry->parseError) std::rethrow_exception(entry->parseError);
  return entry->parsed->render(variables);
}

}  // namespace velto::tokenizer

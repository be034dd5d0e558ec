/*
 * Turns a chat into the one-dimensional int32 token array that generation takes as its prompt. The
 * message generator builds a list of entries, which the tokenizer's chat template renders to ids.
 * Only a missing template diverts to plain text; any other exception reaches the caller. Both
 * routes end in the same range check and narrowing.
 */
#include "runtime/generation/input_processor.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace velto::runtime {

const char* const kMissingChatTemplateNotice =
    "No chat template was included or provided, so converting messages to simple "
    "text format. This is not optimal for model performance, so applications should "
    "provide a chat template if none is included with the model.";

namespace {

const char* roleName(ChatMessage::Role role) {
  switch (role) {
    case ChatMessage::Role::system: return "system";
    case ChatMessage::Role::assistant: return "assistant";
    // Leaves the switch for the shared return, so a value outside the enum also yields "user".
    case ChatMessage::Role::user: break;
  }
  return "user";
}

}  // namespace

TemplateValue defaultMessageGenerator(const std::vector<ChatMessage>& messages) {
  auto list = TemplateValue::array();
  for (const auto& message : messages) {
    TemplateValue entry = TemplateValue::object();
    entry["role"] = roleName(message.role);
    entry["content"] = message.content;
    list.push_back(std::move(entry));
  }
  return list;
}

mx::array ChatInputProcessor::prepare(const UserInput& input) const {
  auto messages = messages_(input.messages);
  std::vector<TokenId> ids;
  try {
    ids = tokenizer_->applyChatTemplate(messages, input.tools, input.additionalContext);
  } catch (const MissingChatTemplateError&) {
    std::fputs(kMissingChatTemplateNotice, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::string text;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // Added even when a content is not a string: "a", a non-string and "c" give two separators
      // between a and c.
      if (i) text += "\n\n";
      const auto& content = messages[i]["content"];
      if (content.is_string()) text += content.get<std::string>();
    }
    ids = tokenizer_->encode(text, true);
  }
  std::vector<std::int32_t> narrow;
  narrow.reserve(ids.size());
  for (auto id : ids) {
    // Checked before the cast, which could otherwise turn an oversized id into a different,
    // valid-looking one.
    if (id < 0 || id > std::numeric_limits<std::int32_t>::max())
      throw std::runtime_error("[runtime] the tokenizer produced the token id " +
                               std::to_string(id) + ", outside the model's id range");
    narrow.push_back(static_cast<std::int32_t>(id));
  }
  // With no ids the shape is {0}, which generate refuses.
  return mx::array(narrow.begin(), {static_cast<int>(narrow.size())}, mx::int32);
}

}  // namespace velto::runtime

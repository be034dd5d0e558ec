#pragma once
// The input processor of a loaded model: chat messages to prompt tokens
// through the tokenizer's chat template.

#include <memory>
#include <vector>

#include "runtime/container.h"

namespace velto::runtime {

// The template messages for a chat.
using MessageGenerator = TemplateValue (*)(const std::vector<ChatMessage>& messages);

// {"role": ..., "content": ...} per message, keys in that order.
TemplateValue defaultMessageGenerator(const std::vector<ChatMessage>& messages);

// The line printed on standard output when a model has no chat template.
extern const char* const kMissingChatTemplateNotice;

class ChatInputProcessor final : public InputProcessor {
 public:
  ChatInputProcessor(std::shared_ptr<Tokenizer> tokenizer, MessageGenerator messages)
      : tokenizer_(std::move(tokenizer)), messages_(messages) {}

  // Renders the chat template; without one, prints the notice and encodes the
  // messages' contents joined by blank lines, with special tokens added.
  mx::array prepare(const UserInput& input) const override;

 private:
  std::shared_ptr<Tokenizer> tokenizer_;
  MessageGenerator messages_;
};

}  // namespace velto::runtime

/*
 * Maps loosely typed chats onto the runtime's messages and wraps them, with the thinking switch,
 * as input for the processor.
 */
#include "model/chat.h"

namespace velto::model {

std::vector<runtime::ChatMessage> convertChat(const Chat& chat) {
  std::vector<runtime::ChatMessage> messages;
  messages.reserve(chat.size());
  for (const auto& message : chat) {
    auto content = message.find("content");
    std::string text = content == message.end() ? std::string() : content->second;
    auto role = message.find("role");
    // Null stands for a missing role and falls through to the user branch. The comparison is
    // case-sensitive, so "System" also becomes a user message.
    const std::string* name = role == message.end() ? nullptr : &role->second;
    if (name && *name == "system") {
      messages.push_back(runtime::ChatMessage::system(std::move(text)));
    } else if (name && *name == "assistant") {
      messages.push_back(runtime::ChatMessage::assistant(std::move(text)));
    } else {
      messages.push_back(runtime::ChatMessage::user(std::move(text)));
    }
  }
  return messages;
}

runtime::UserInput makeUserInput(const Chat& chat, bool thinking) {
  runtime::UserInput input;
  input.messages = convertChat(chat);
  input.tools = nullptr;
  // Passed even when false, so the template sees an explicit value.
  input.additionalContext = {{"enable_thinking", thinking}};
  return input;
}

}  // namespace velto::model
